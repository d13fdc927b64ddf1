// Upload temporaries that a host process which died mid-upload left in the user's folders: the
// next start removes them, and nothing else: not a live upload's, not a file of another name,
// not a symlink of that name or what it points to, not a folder reached through a symlink. And
// those a stop cut short leaves open: removed before the process ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "channels/FileTransferHost.h"
#include "channels/MemoryFileChannel.h"
#include "channels/UploadFolders.h"

namespace quendix::channels {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> partsIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".part") names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(UploadLeftovers, NamesAndJournalLinesAreTakenOnlyExactly) {
  struct NameCase {
    const char* name;
    bool temporary;
  };
  for (const NameCase& c : std::vector<NameCase>{
           {".quendix-0123456789abcdef.part", true},
           {".quendix-0123456789ABCDEF.part", false},
           {".quendix-0123456789abcde.part", false},
           {".quendix-0123456789abcdef0.part", false},
           {"quendix-0123456789abcdef.part", false},
           {".quendix-0123456789abcdef.part2", false},
           {".quendix-0123456789abcdeg.part", false},
       }) {
    EXPECT_EQ(UploadFolders::isUploadTemporary(c.name), c.temporary) << c.name;
  }
  EXPECT_EQ(
      UploadFolders::parseJournal(".\nDocuments/a\r\n/etc\n../up\na/../b\na//b\n\nDocuments/a\n"),
      (std::vector<std::string>{".", "Documents/a"}));
}

class Leftovers : public ::testing::Test {
 protected:
  fs::path root() const { return dir / "home"; }
  std::string journal() const { return (dir / "state" / "upload-folders").string(); }
  quendix::test::TempDir dir;
};

// What the sweep removes and what it leaves, in folders a journal names.
TEST_F(Leftovers, OnlyUnheldTemporariesOfOursGo) {
  const std::string stale = ".quendix-00000000deadbeef.part";
  const std::string live = ".quendix-00000000feedface.part";
  const std::string link = ".quendix-0000000012345678.part";
  fs::create_directories(root() / "Documents");
  fs::create_directories(dir / "elsewhere");
  writeFile(root() / stale, "a");
  writeFile(root() / "Documents" / stale, "b");
  writeFile(root() / "Documents" / live, "c");
  writeFile(root() / "Documents" / ".quendix-abc.part", "d");
  writeFile(root() / "Documents" / "report.part", "e");
  writeFile(dir / "elsewhere" / stale, "f");
  writeFile(dir / "target", "g");
  fs::create_symlink(dir / "target", root() / "Documents" / link);
  fs::create_directory_symlink(dir / "elsewhere", root() / "linked");
  // A living upload holds its temporary.
  const int held = ::open((root() / "Documents" / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  {
    UploadFolders folders(root().string(), journal());
    for (const char* f : {".", "Documents", "linked", "missing"}) ASSERT_TRUE(folders.remember(f));
  }
  writeFile(journal(), ".\nDocuments\nlinked\nmissing\n../elsewhere\n");

  UploadFolders folders(root().string(), journal());
  EXPECT_EQ(folders.removeLeftovers(), 2u);
  EXPECT_FALSE(fs::exists(root() / stale));
  EXPECT_FALSE(fs::exists(root() / "Documents" / stale));
  EXPECT_TRUE(fs::exists(root() / "Documents" / live));
  EXPECT_TRUE(fs::exists(root() / "Documents" / ".quendix-abc.part"));
  EXPECT_TRUE(fs::exists(root() / "Documents" / "report.part"));
  EXPECT_TRUE(fs::is_symlink(root() / "Documents" / link));
  EXPECT_TRUE(fs::exists(dir / "target"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / stale)) << "swept through a symlinked folder";
  // Only the folder with a held temporary is still remembered.
  EXPECT_EQ(folders.folders(), std::vector<std::string>{"Documents"});
  EXPECT_EQ(UploadFolders(root().string(), journal()).folders(),
            std::vector<std::string>{"Documents"});
  ::close(held);
  EXPECT_EQ(folders.removeLeftovers(), 1u);
  EXPECT_FALSE(fs::exists(journal()));
}

// A host process that dies mid-upload leaves its temporary; the next start's sweep removes it.
// While an upload lives, the sweep leaves its temporary alone.
TEST_F(Leftovers, AnUploadCutByACrashIsRemovedAtTheNextStart) {
  fs::create_directories(root() / "Downloads" / "in");
  auto upload = [&](FileTransferHost& host, const std::string& id) {
    host.onMessage({{"type", "file-offer"},
                    {"transferId", id},
                    {"name", id + ".bin"},
                    {"size", 3},
                    {"totalChunks", 1},
                    {"savePath", (root() / "Downloads" / "in").string()}});
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MemoryFileChannelPair pair;
    FileTransferHost::Options options;
    options.uploadFolders = std::make_shared<UploadFolders>(root().string(), journal());
    auto host = new FileTransferHost(pair.b, root().string(), true, options);
    upload(*host, "cut");
    // Dies without a word: no destructor removes the temporary.
    ::_exit(partsIn(root() / "Downloads" / "in").size() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no temporary was made";
  ASSERT_EQ(partsIn(root() / "Downloads" / "in").size(), 1u);

  auto folders = std::make_shared<UploadFolders>(root().string(), journal());
  EXPECT_EQ(folders->folders(), std::vector<std::string>{"Downloads/in"});
  {
    // The next run: a new upload goes on while the sweep runs.
    MemoryFileChannelPair pair;
    FileTransferHost::Options options;
    options.uploadFolders = folders;
    FileTransferHost host(pair.b, root().string(), true, options);
    upload(host, "live");
    ASSERT_EQ(partsIn(root() / "Downloads" / "in").size(), 2u);
    EXPECT_EQ(UploadFolders(root().string(), journal()).removeLeftovers(), 1u);
    EXPECT_EQ(partsIn(root() / "Downloads" / "in").size(), 1u) << "the live upload's went";
    host.close();
    pair.close();
  }
  EXPECT_TRUE(partsIn(root() / "Downloads" / "in").empty());
}

// The process stops before its sessions' teardown (the service's stop bound ran out): the
// uploads still open lose their temporaries all the same, and nothing else goes: not a
// finished upload, not a temporary this process did not make, not the user's files. No upload
// is made after that.
TEST_F(Leftovers, AStopCutShortRemovesTheOpenUploadsTemporaries) {
  fs::create_directories(root() / "Documents");
  const std::string foreign = ".quendix-00000000deadbeef.part";
  writeFile(root() / foreign, "x");
  writeFile(root() / "Documents" / "notes.txt", "y");
  auto folders = std::make_shared<UploadFolders>(root().string(), journal());
  MemoryFileChannelPair pair;
  FileTransferHost::Options options;
  options.uploadFolders = folders;
  auto host = std::make_unique<FileTransferHost>(pair.b, root().string(), true, options);
  const auto offer = [&](const std::string& id, const fs::path& folder) {
    host->onMessage({{"type", "file-offer"},
                     {"transferId", id},
                     {"name", id + ".bin"},
                     {"size", 3},
                     {"totalChunks", 1},
                     {"savePath", folder.string()}});
  };
  offer("done", root() / "Documents");
  const std::vector<uint8_t> bytes{'a', 'b', 'c'};
  host->onMessage({{"type", "file-chunk-header"}, {"transferId", "done"}, {"chunkIndex", 0}});
  host->onBinary(bytes);
  host->onMessage({{"type", "file-complete"}, {"transferId", "done"}});
  ASSERT_TRUE(fs::exists(root() / "Documents" / "done.bin"));
  for (int i = 0; i < 8; ++i) {
    offer("open" + std::to_string(i), i % 2 ? root() / "Documents" : root());
  }
  ASSERT_EQ(partsIn(root()).size() + partsIn(root() / "Documents").size(), 9u);

  // The host's teardown is never reached before the check: only the stop's last step runs.
  EXPECT_EQ(folders->removeOpen(), 8u);
  EXPECT_EQ(partsIn(root()), std::vector<std::string>{foreign});
  EXPECT_TRUE(partsIn(root() / "Documents").empty());
  EXPECT_TRUE(fs::exists(root() / "Documents" / "done.bin"));
  EXPECT_TRUE(fs::exists(root() / "Documents" / "notes.txt"));

  // A slot freed, a new offer is refused only because the stop came.
  host->onMessage({{"type", "file-cancel"}, {"transferId", "open0"}});
  offer("late", root());
  EXPECT_EQ(partsIn(root()), std::vector<std::string>{foreign}) << "an upload made after the stop";
  const std::vector<std::string> sent = pair.b->sentTexts();
  EXPECT_NE(std::find_if(sent.begin(), sent.end(),
                         [](const std::string& t) {
                           const json m = json::parse(t);
                           return m["type"] == "file-reject" && m["transferId"] == "late";
                         }),
            sent.end());
  host.reset();
  pair.close();
  EXPECT_TRUE(fs::exists(root() / foreign));
}

}  // namespace
}  // namespace quendix::channels
