// The file-transfer window's model: formats, sort order, both panes' navigation and the rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TempDir.h"
#include "channels/FileTransferWindowModel.h"

namespace quendix::channels {
namespace {

namespace fs = std::filesystem;

// The tests drive the window model through its calls and check the text, entries and rows it hands
// back. The model reaches the outside through three callbacks (a millisecond clock, a check that
// the channel is open, and a sender of folder requests), which the tests replace with lambdas over
// local variables. Remote listings and chunk progress are fed in by hand, so remote navigation and
// transfers run without a channel. Only the local pane touches a real disk, in a temporary folder.
TEST(FileTransferWindowModel, Formats) {
  // The unit is chosen from the raw byte count, before rounding: 1048575 is still below 1048576,
  // so it prints as 1024.00 KiB and not as 1.00 MiB.
  const struct {
    uint64_t n;
    const char* text;
  } sizes[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.00 KiB"},
               {1048575, "1024.00 KiB"},
               {1048576, "1.00 MiB"},
               {1073741823, "1024.00 MiB"},
               {1073741824, "1.00 GiB"}};
  for (const auto& s : sizes) EXPECT_EQ(formatByteSize(s.n), s.text) << s.n;
  EXPECT_EQ(formatSpeed(1023), "1023 B/s");
  EXPECT_EQ(formatSpeed(2048), "2.00 KiB/s");
  EXPECT_EQ(formatSpeed(3 * 1048576.0), "3.00 MiB/s");
  EXPECT_EQ(formatModified(0), "");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The time is shown in the local zone, so TZ has to be pinned first or the expected hour would
  // depend on the machine.
  EXPECT_EQ(formatModified(1741356309), "03/07/2025 02:05:09 PM");
  // The flag picks English or Turkish. A reason that is no known code comes back unchanged, and an
  // empty one gets a general text.
  EXPECT_EQ(transferReasonText("timed_out", true), "Timed out waiting for remote accept");
  EXPECT_EQ(transferReasonText("busy", false), "Başka bir transfer sürüyor");
  EXPECT_EQ(transferReasonText("", true), "Transfer failed");
  EXPECT_EQ(transferReasonText("Not found", false), "Not found");
}

TEST(FileTransferWindowModel, SortFoldersFirstAsciiFolding) {
  // Folder "z" must come before file "A". The last file name is a two-byte UTF-8 letter, whose
  // bytes must rank above ASCII.
  std::vector<DirEntry> e = {
      {"b", false}, {"A", false}, {"z", true}, {"\xC3\x87", false}, {"B", true}};
  std::sort(e.begin(), e.end(), compareDirEntries);
  std::vector<std::string> names;
  for (const auto& d : e) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "z", "A", "b", "\xC3\x87"}));
}

TEST(FileTransferWindowModel, LocalPosixNavigation) {
  const quendix::test::TempDir temp("qx-model");
  ASSERT_FALSE(temp.path().empty()) << "no temporary folder";
  const fs::path base = temp.path();
  fs::create_directories(base / "sub");
  std::ofstream(base / "file.txt") << "abc";
  std::ofstream(base / ".hidden") << "";
  FileTransferWindowModel model({}, true);
  model.listLocalFolder(base.string(), true);
  // The three are "..", "sub" and "file.txt"; ".hidden" is left out.
  ASSERT_EQ(model.localEntries().size(), 3u);
  EXPECT_EQ(model.localEntries()[0].name, "..");
  EXPECT_EQ(model.localEntries()[1].name, "sub");
  EXPECT_EQ(model.cellText(model.localEntries()[2], 2), "3 B");
  EXPECT_EQ(model.cellText(model.localEntries()[0], 1), "");
  // The index counts the ".." entry, so 1 is "sub".
  model.openLocal(1);
  EXPECT_EQ(model.localFolder(), (base / "sub").string());
  model.localBack();
  EXPECT_EQ(model.localFolder(), base.string());
  model.listLocalFolder("/a", false);
  model.localFolderUp();
  EXPECT_EQ(model.localFolder(), "/");
  // The root has no parent and so no ".." entry; an empty listing is accepted too.
  EXPECT_TRUE(model.localEntries().empty() || model.localEntries()[0].name != "..");
  model.localFolderUp();
  EXPECT_EQ(model.localFolder(), "/");
}

TEST(FileTransferWindowModel, RemoteNavigationAndListings) {
  bool open = false;
  std::vector<std::pair<std::string, std::string>> requests;
  FileTransferWindowModel model(
      {nullptr, [&] { return open; },
       [&](const std::string& p, const std::string& id) { requests.emplace_back(p, id); }});
  // While the channel is closed nothing is sent and no id is used up: the first request that goes
  // out is still req_1.
  model.requestRemoteFolder("", true);
  EXPECT_EQ(model.status(), "File channel not ready");
  open = true;
  model.requestRemoteFolder("", true);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second, "req_1");
  model.onDirListing("req_1", "/home/u", {{"f", false, 5, 0}, {"d", true, 0, 0}}, "");
  EXPECT_EQ(model.status(), "2 items");
  // The model adds ".." and sorts folder "d" ahead of "f", while the status counts only the two
  // entries received.
  ASSERT_EQ(model.remoteEntries().size(), 3u);
  EXPECT_EQ(model.remoteEntries()[1].name, "d");
  model.openRemote(1);
  EXPECT_EQ(requests.back().first, "/home/u/d");
  model.onDirListing("req_2", "", {}, "Not found");
  EXPECT_EQ(model.status(), "Error: Not found");
  // A failed listing leaves the pane where it was, so going up next asks for "/home", not
  // "/home/u".
  EXPECT_EQ(model.remoteFolder(), "/home/u");
  model.remoteFolderUp();
  EXPECT_EQ(requests.back().first, "/home");
  model.onDirListing("x", "C:\\data", {}, "");
  // The separator follows the form of the remote folder, here a Windows path.
  EXPECT_EQ(model.remoteChild("a.txt"), "C:\\data\\a.txt");
  model.onDirListing("y", "/one", {{"only", false, 1, 0}}, "");
  EXPECT_EQ(model.status(), "1 item");
}

TEST(FileTransferWindowModel, RowsProgressSpeedAndStates) {
  int64_t now = 1000;
  FileTransferWindowModel model({[&] { return now; }, nullptr, nullptr});
  model.addTransferRow("u", "a.bin", 40000, true);
  model.updateRowProgress("u", 1, 3 * 16384);
  // The pointer holds only while no row is added or removed; it is not used after closeRow.
  const TransferRow* row = &model.rows()[0];
  EXPECT_EQ(row->size, 40000u);  // the file's own size, not the whole chunks
  EXPECT_EQ(row->speed, 0);      // under half a second: no sample yet
  now += 500;
  model.updateRowProgress("u", 2, 3 * 16384);
  // Both chunks count, 2 * 16384 = 32768 bytes, since the sample runs from when the row was added.
  EXPECT_DOUBLE_EQ(row->speed, 32768 / 0.5);
  // 32768 of 40000 is 81.92 percent, cut down to 81.
  EXPECT_EQ(model.rowDetail(*row), "32.00 KiB / 39.06 KiB (81%)");
  EXPECT_EQ(model.rowStateLine(*row), "Uploading (64.00 KiB/s)");
  model.markRowComplete("u");
  EXPECT_EQ(model.rowStateLine(*row), "Finished (Upload)");
  // A finished row that gets an error turns failed; completion keeps it failed.
  model.markRowFailed("u", "incomplete");
  model.markRowComplete("u");
  EXPECT_EQ(model.rowStateLine(*row), "Error: Transfer incomplete");
  model.closeRow(0);
  EXPECT_TRUE(model.rows().empty());

  FileTransferWindowModel turkish({[&] { return now; }, nullptr, nullptr}, false);
  turkish.addTransferRow("d", "a", 1, false);
  // Without a speed sample the line carries no speed in brackets.
  EXPECT_EQ(turkish.rowStateLine(turkish.rows()[0]), "İndiriliyor");
  turkish.markRowComplete("d");
  EXPECT_EQ(turkish.rowStateLine(turkish.rows()[0]), "Tamamlandı (İndirme)");
  EXPECT_EQ(turkish.status(), "Transfer tamamlandı");
}

// A card states the file's size, not its chunks rounded up; the chunk estimate stands in only
// for a size that is unknown or that the chunks cannot come from.
TEST(FileTransferWindowModel, CardsStateTheFilesTrueSize) {
  struct Case {
    uint64_t listed;
    int totalChunks, doneChunks;
    const char* detail;
  };
  // A listed size is believed when it needs exactly the announced chunks: 20000 bytes need two of
  // 16384, so it stands, while 90000 would need six and gives way to 2 * 16384. Bytes done are
  // capped at the size, so two chunks of a 20000-byte file show 19.53 KiB.
  const Case cases[] = {
      {2000, 1, 1, "1.95 KiB / 1.95 KiB (100%)"},
      {20000, 2, 1, "16.00 KiB / 19.53 KiB (81%)"},
      {20000, 2, 2, "19.53 KiB / 19.53 KiB (100%)"},
      {30000, 2, 2, "29.30 KiB / 29.30 KiB (100%)"},
      {32768, 2, 1, "16.00 KiB / 32.00 KiB (50%)"},
      {0, 2, 1, "16.00 KiB / 32.00 KiB (50%)"},      // size unknown: the estimate
      {2000, 3, 1, "16.00 KiB / 48.00 KiB (33%)"},   // the file grew since it was listed
      {90000, 2, 1, "16.00 KiB / 32.00 KiB (50%)"},  // it shrank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    FileTransferWindowModel model({[] { return int64_t{0}; }, nullptr, nullptr});
    model.addTransferRow("d", "f.bin", c.listed, false);
    model.updateRowProgress("d", c.doneChunks, uint64_t(c.totalChunks) * 16384);
    EXPECT_EQ(model.rowDetail(model.rows()[0]), c.detail);
  }
  FileTransferWindowModel model({[] { return int64_t{0}; }, nullptr, nullptr});
  model.addTransferRow("d", "f.bin", 0, false);
  model.updateRowProgress("d", 1, 16384);
  // This replaces the 16384-byte estimate; a finished row then shows the size alone.
  model.setRowSize("d", 2000);  // the whole file is in
  model.markRowComplete("d");
  EXPECT_EQ(model.rowDetail(model.rows()[0]), "1.95 KiB");
}

}  // namespace
}  // namespace quendix::channels
