// The file-transfer window on a private display, driving a real FileTransferClient against a
// FileTransferHost rooted in a temporary folder over the in-memory channel pair.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/LoopUntil.h"
#include "PrivateXvfb.h"
#include "TempDir.h"
#include "app/FileTransferWindow.h"
#include "channels/FileTransferClient.h"
#include "channels/FileTransferHost.h"
#include "channels/FileTransferWindowModel.h"
#include "channels/MemoryFileChannel.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/Window.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
using channels::FileTransferClient;
using channels::FileTransferHost;
using channels::MemoryFileChannelPair;
using json = nlohmann::json;

// A mask that tells the user's ordinary mode from both 0600 and the common 0644.
constexpr mode_t kTestUmask = 027;

// RTLD_NODELETE keeps each library mapped even after a later dlclose, so closing one test's window
// can't unload the GL driver before the next test. The result of dlopen is ignored, so a library
// that isn't installed is simply skipped.
void keepGlDriverLoaded() {
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

// std::mt19937 gives the same sequence for the same seed everywhere, so a failing test can be
// repeated with identical bytes. The cast keeps the low eight bits of each draw, so zeros and line
// ends can occur too.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete on return. An existing file is truncated.
void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string, which lets a wait poll this before the
// file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Answers every conflict question with `answer` and counts the questions; with `hold` the
// answers wait in `held` until the test gives them.
class ScriptedDialogs final : public FileTransferDialogs {
 public:
  int answer = kCancel;
  bool hold = false;
  std::vector<ConflictQuestion> asked;
  std::vector<Answer> held;
  void askConflict(const ConflictQuestion& q, Answer reply) override {
    // Recorded before the reply runs, so anything the reply sets off already finds this question
    // counted.
    asked.push_back(q);
    if (hold) {
      held.push_back(std::move(reply));
    } else {
      reply(answer);
    }
  }
};

class FileTransferWindowTest : public ::testing::Test {
 protected:
  // A skip or failed assertion returns from here early, yet GoogleTest still calls TearDown, which
  // therefore has to cope with members that were never created.
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    local_ = root_ / "local";
    hostRoot_ = root_ / "host";
    fs::create_directories(local_);
    fs::create_directories(hostRoot_ / "docs");
    fs::create_directories(root_ / "home");
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "home").c_str(), 1);
    keepGlDriverLoaded();
    // Created only after DISPLAY and the home variables are set, so that nothing it or the window
    // looks up from them leads to the real display or the user's own folders.
    loop_ = platform::gui::EventLoop::create();
    ASSERT_NE(loop_, nullptr);

    FileTransferClient::Options clientOptions;
    clientOptions.peerConnected = [] { return true; };
    clientOptions.sessionRunning = [] { return true; };
    client_ = std::make_unique<FileTransferClient>(clientOptions);
    client_->setChannel(pair_.a);
    // The handlers look up client_ and host_ through `this` at each call, so both objects must
    // exist before anything is delivered.
    pair_.a->onText = [this](const json& m) { client_->onMessage(m); };
    pair_.a->onBinary = [this](std::span<const uint8_t> b) { client_->onBinary(b); };
    host_ = std::make_unique<FileTransferHost>(pair_.b, hostRoot_.string(), true);
    pair_.b->onText = [this](const json& m) { host_->onMessage(m); };
    pair_.b->onBinary = [this](std::span<const uint8_t> b) { host_->onBinary(b); };
    // Last on purpose: both ends are wired by now, so whatever the client sends on opening finds
    // the host's handlers in place.
    client_->onChannelOpen();
  }

  // The window goes first because it was given references to the loop and the client. The channel
  // closes before the client goes, since its handlers call into client_; leaving this to the
  // members' own destruction order would destroy client_ before pair_.
  void TearDown() override {
    window_.reset();
    host_.reset();
    pair_.close();
    client_.reset();
    loop_.reset();
  }

  // Returns once the host's first listing has arrived and a frame has been drawn, so a test can
  // use row indexes and pixels straight away. Put files that a test wants listed in place before
  // calling it.
  void openWindow(bool english = true) {
    FileTransferWindow::Options options;
    options.english = english;
    options.localFolder = local_.string();
    options.dialogs = &dialogs_;
    window_ = std::make_unique<FileTransferWindow>(*loop_, *client_, options);
    ASSERT_TRUE(window_->show());
    ASSERT_TRUE(runUntil([&] {
      return !window_->model().remoteFolder().empty() && window_->renderCount() > 0;
    })) << "no remote listing: "
        << window_->model().status();
  }

  // Turns the GUI loop instead of sleeping, because the window's work is handled on it. The limit
  // is 20 seconds, and a false result means `done` never held.
  bool runUntil(const std::function<bool()>& done) {
    return quendix::testing::runLoopUntil(*loop_, done, std::chrono::seconds(20), std::chrono::milliseconds(20));
  }

  // Gives -1 for a missing name. Passed on to clickRow, that would click half a row above the
  // first row's top edge, so no entry would be hit.
  int indexOf(const std::vector<channels::DirEntry>& entries, const std::string& name) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }

  // A click (press and release) at the centre of row `index` of a list, then of a button.
  void clickRow(bool remote, int index) {
    const auto l =
        FileTransferWindow::layoutFor(FileTransferWindow::kWidth, FileTransferWindow::kHeight);
    const auto& list = remote ? l.remoteList : l.localList;
    const int x = list.x + 40;
    // One pixel of border, the header, the rows above, then half a row: index 2 lands two and a
    // half rows below the header. Scrolling isn't counted, so the row must be visible in an
    // unscrolled list.
    const int y = list.y + 1 + FileTransferWindow::kHeaderHeight +
                  index * FileTransferWindow::kRowHeight + FileTransferWindow::kRowHeight / 2;
    // The window's handler is called directly, without going through the X server, so the click
    // has been handled on return. The last argument is the click count; a double click passes 2.
    window_->onButton(0, true, x, y, 1);
    window_->onButton(0, false, x, y, 1);
  }
  void clickButton(const FileTransferWindow::Rect& r) {
    window_->onButton(0, true, r.x + r.width / 2, r.y + r.height / 2, 1);
    window_->onButton(0, false, r.x + r.width / 2, r.y + r.height / 2, 1);
  }
  FileTransferWindow::Layout layout() const {
    return FileTransferWindow::layoutFor(FileTransferWindow::kWidth, FileTransferWindow::kHeight);
  }
  // New transfers are put at the front, so this is the latest one. It is looked up afresh on each
  // call and needs at least one row.
  const channels::TransferRow& topRow() const { return window_->model().rows().front(); }

  // The frame's pixel at x, y as 0xRRGGBB.
  uint32_t pixel(int x, int y) {
    int w = 0, h = 0;
    const std::vector<uint8_t>& f = window_->lastFrame(w, h);
    // Four bytes per pixel in blue, green, red order, with no padding between rows. In a frame
    // 1100 wide, (300, 5) starts at byte (5 * 1100 + 300) * 4 = 23200.
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
    return (uint32_t{f[i + 2]} << 16) | (uint32_t{f[i + 1]} << 8) | f[i];
  }

  testing::PrivateXvfb xvfb_;
  quendix::test::TempDir temp_{"qx-ftwindow"};
  fs::path root_, local_, hostRoot_;
  std::unique_ptr<platform::gui::EventLoop> loop_;
  MemoryFileChannelPair pair_;
  std::unique_ptr<FileTransferClient> client_;
  std::unique_ptr<FileTransferHost> host_;
  // Declared before window_, which holds a pointer to it, so it is destroyed later.
  ScriptedDialogs dialogs_;
  std::unique_ptr<FileTransferWindow> window_;
};

TEST(FileTransferWindowGeometryTest, CardsAndCloseBands) {
  // Only whole cards: at 400 pixels cards 0-3 fit (the fourth ends at 379), the fifth not.
  EXPECT_TRUE(FileTransferWindow::cardRect(3, 1100, 400).has_value());
  // Cards are 66 high and start every 74 pixels from 91, so card 4 would run from 387 to 453, past
  // 400.
  EXPECT_FALSE(FileTransferWindow::cardRect(4, 1100, 400).has_value());
  // Card 0 ends at 91 + 66 = 157, one pixel more than this height offers.
  EXPECT_FALSE(FileTransferWindow::cardRect(0, 1100, 156).has_value());
  const auto card = FileTransferWindow::cardRect(1, 1100, 600);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->x, 868);
  EXPECT_EQ(card->y, 165);
  EXPECT_EQ(card->width, 224);
  EXPECT_EQ(card->height, 66);
  const struct {
    int x, y;
    size_t rows;
    int row;
  } cases[] = {
      {1066, 91, 3, 0},
      {1099, 164, 3, 0},  // the gap under card 0 closes row 0
      {1066, 91 + 74 * 2 + 70, 3, 2},
      {1065, 100, 3, -1},  // left of the strip
      {1070, 90, 3, -1},
      {1070, 91 + 74 * 3, 3, -1},  // no row 3
  };
  // The strip starts at x = 1066 and the row is (y - 91) / 74. For the third case that is 218 / 74
  // = 2; the last case gives 3, which is refused because only rows 0 to 2 exist.
  for (const auto& c : cases) {
    EXPECT_EQ(FileTransferWindow::closeMarkRow(c.x, c.y, 1100, c.rows), c.row) << c.x << "," << c.y;
  }
  const auto l = FileTransferWindow::layoutFor(1100, 600);
  EXPECT_EQ(l.upload.x, 319);  // a = (1100 - 241) / 2 = 429
  EXPECT_EQ(l.download.x, 439);
  // This is a + 4. With the width of 422 the list ends at 855, four pixels short of the panel line
  // at 859.
  EXPECT_EQ(l.remoteList.x, 433);
  EXPECT_EQ(l.remoteList.width, 422);
  EXPECT_EQ(l.localList.height, 481);
}

TEST_F(FileTransferWindowTest, OpensWithBothListingsAndTheColours) {
  writeFile(hostRoot_ / "b.txt", "b");
  writeFile(hostRoot_ / "A.txt", "a");
  writeFile(local_ / "mine.txt", "m");
  openWindow();
  const auto& model = window_->model();
  EXPECT_EQ(model.remoteFolder(), hostRoot_.string());
  std::vector<std::string> names;
  for (const auto& e : model.remoteEntries()) names.push_back(e.name);
  // The parent entry comes first, then folders, then files: "docs" precedes "A.txt" although its
  // name sorts later.
  EXPECT_EQ(names, (std::vector<std::string>{"..", "docs", "A.txt", "b.txt"}));
  // The ".." entry isn't counted.
  EXPECT_EQ(model.status(), "3 items");
  EXPECT_GE(indexOf(model.localEntries(), "mine.txt"), 0);
  EXPECT_EQ(window_->window()->title(), "File Transfer");
  EXPECT_EQ(window_->window()->clientSize(), (platform::gui::Size{1100, 600}));

  // pixel() reads whatever frame came last, so wait for one of the full size before testing fixed
  // coordinates.
  ASSERT_TRUE(runUntil([&] {
    int w = 0, h = 0;
    (void)window_->lastFrame(w, h);
    return w == 1100 && h == 600;
  }));
  EXPECT_EQ(pixel(300, 5), 0x1E1E2Eu);     // top band
  EXPECT_EQ(pixel(300, 54), 0x47475Cu);    // its line
  EXPECT_EQ(pixel(1000, 590), 0x16161Fu);  // transfer panel
  EXPECT_EQ(pixel(859, 300), 0x47475Cu);   // panel line at r - 241
  EXPECT_EQ(pixel(857, 300), 0x2B2B3Cu);   // client between the remote list and the panel
  EXPECT_EQ(pixel(200, 500), 0x262636u);   // list background below the rows

  // A folder opens on a double click; ".." comes back up.
  const int docs = indexOf(model.remoteEntries(), "docs");
  clickRow(true, docs);
  // The second press of a double click, sent with count 2. The folder opens on the press, so no
  // release follows.
  window_->onButton(0, true, layout().remoteList.x + 40,
                    layout().remoteList.y + 1 + FileTransferWindow::kHeaderHeight +
                        docs * FileTransferWindow::kRowHeight + 5,
                    2);
  ASSERT_TRUE(runUntil([&] { return model.remoteFolder() == (hostRoot_ / "docs").string(); }));
  EXPECT_EQ(model.status(), "0 items");
}

TEST_F(FileTransferWindowTest, TurkishTexts) {
  openWindow(false);
  EXPECT_EQ(window_->window()->title(), "Dosya Transferi");
  // Nothing is selected, so this only sets the status, and does so before returning.
  window_->downloadSelected();
  EXPECT_EQ(window_->model().status(), "İndirmek için sağ taraftan dosya seçin");
}

TEST_F(FileTransferWindowTest, UploadAndDownloadMoveTheBytes) {
  ::umask(kTestUmask);
  // The two files differ in seed and length, so a mix-up between the directions can't pass the
  // comparisons below.
  const std::string up = randomBytes(40000, 1);
  const std::string down = randomBytes(20000, 2);
  writeFile(local_ / "up.bin", up);
  writeFile(hostRoot_ / "down.bin", down);
  openWindow();
  const auto& model = window_->model();

  // Nothing selected: the status says so and no card appears.
  clickButton(layout().upload);
  EXPECT_EQ(model.status(), "Select a file on the left to upload");
  EXPECT_TRUE(model.rows().empty());

  clickRow(false, indexOf(model.localEntries(), "up.bin"));
  EXPECT_EQ(window_->localSelection(), indexOf(model.localEntries(), "up.bin"));
  clickButton(layout().upload);
  ASSERT_EQ(model.rows().size(), 1u);
  EXPECT_TRUE(topRow().isUpload);
  // State 2 is finished and 3 is failed. The two ends finish separately, so the host's file is
  // waited for as well.
  ASSERT_TRUE(runUntil([&] { return topRow().state == 2 && fs::exists(hostRoot_ / "up.bin"); }))
      << model.rowStateLine(topRow());
  EXPECT_EQ(model.rowStateLine(topRow()), "Finished (Upload)");
  // The file can exist before all its bytes are readable, so its content is polled rather than
  // checked once.
  ASSERT_TRUE(runUntil([&] { return readFile(hostRoot_ / "up.bin") == up; }));
  // The finished upload refreshes the remote pane.
  ASSERT_TRUE(runUntil([&] { return indexOf(model.remoteEntries(), "up.bin") >= 0; }));

  clickRow(true, indexOf(model.remoteEntries(), "down.bin"));
  clickButton(layout().download);
  ASSERT_EQ(model.rows().size(), 2u);
  ASSERT_TRUE(runUntil([&] { return topRow().state == 2; })) << model.rowStateLine(topRow());
  EXPECT_EQ(model.rowStateLine(topRow()), "Finished (Download)");
  // 20000 / 1024 = 19.53.
  EXPECT_EQ(model.rowDetail(topRow()), "19.53 KiB");  // the file's own size
  // Read without waiting: for a download, state 2 has to mean that the file is already in place.
  EXPECT_EQ(readFile(local_ / "down.bin"), down);
  // Private while it arrived; saved, it has the user's ordinary mode (0666 less the umask).
  EXPECT_EQ(fs::status(local_ / "down.bin").permissions(),
            fs::perms(0666 & ~static_cast<unsigned>(kTestUmask)));
  EXPECT_GE(indexOf(model.localEntries(), "down.bin"), 0);  // the local pane was refreshed
  EXPECT_TRUE(dialogs_.asked.empty());

  // A finished card goes with its close mark.
  const auto card = FileTransferWindow::cardRect(0, 1100, 600);
  // Card 0 spans x 868 to 1092, so this hits (1080, 106), inside the close strip that begins at
  // 1066.
  window_->onButton(0, true, card->x + card->width - 12, card->y + 15, 1);
  window_->onButton(0, false, card->x + card->width - 12, card->y + 15, 1);
  EXPECT_EQ(model.rows().size(), 1u);
}

TEST_F(FileTransferWindowTest, DownloadConflictSkipKeepsAndReplaceOverwrites) {
  const std::string remote = randomBytes(5000, 3);
  writeFile(hostRoot_ / "same.bin", remote);
  writeFile(local_ / "same.bin", "old local bytes");
  openWindow();
  const auto& model = window_->model();

  // Skip and cancel must end alike: a failed row, and the local file untouched.
  for (int answer : {FileTransferDialogs::kSkip, FileTransferDialogs::kCancel}) {
    dialogs_.answer = answer;
    const size_t asked = dialogs_.asked.size();
    clickRow(true, indexOf(model.remoteEntries(), "same.bin"));
    clickButton(layout().download);
    // The click has already added its row at the front, so the failed row of the previous pass
    // can't satisfy this wait.
    ASSERT_TRUE(runUntil([&] { return topRow().state == 3; })) << answer;
    EXPECT_EQ(dialogs_.asked.size(), asked + 1);
    EXPECT_EQ(model.rowStateLine(topRow()), "Error: Cancelled");
    EXPECT_EQ(model.status(), "Conflict — skipped");
    EXPECT_EQ(readFile(local_ / "same.bin"), "old local bytes");
  }
  // A reference into the vector, valid only until the next question is appended; don't use it
  // after the replace download below.
  const ConflictQuestion& q = dialogs_.asked.back();
  EXPECT_EQ(q.title, "Conflict");
  EXPECT_EQ(q.sentence, "There is already a file with the same name in this location.");
  // 5000 / 1024 = 4.88.
  EXPECT_NE(q.content.find("Source file:\n  Name: same.bin\n  Size: 4.88 KiB"), std::string::npos)
      << q.content;

  dialogs_.answer = FileTransferDialogs::kReplace;
  clickRow(true, indexOf(model.remoteEntries(), "same.bin"));
  clickButton(layout().download);
  ASSERT_TRUE(runUntil([&] { return topRow().state == 2; })) << model.rowStateLine(topRow());
  EXPECT_EQ(readFile(local_ / "same.bin"), remote);
  // No temporary is left beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(local_)) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(FileTransferWindowTest, HostConflictSkipKeepsAndReplaceOverwrites) {
  const std::string mine = randomBytes(30000, 4);
  writeFile(local_ / "doc.bin", mine);
  writeFile(hostRoot_ / "doc.bin", "host's own");
  openWindow();
  const auto& model = window_->model();

  dialogs_.answer = FileTransferDialogs::kSkip;
  clickRow(false, indexOf(model.localEntries(), "doc.bin"));
  clickButton(layout().upload);
  // Waiting for the question alone would be too early: the host's file is compared only once the
  // skip has also ended the upload.
  ASSERT_TRUE(runUntil([&] { return dialogs_.asked.size() == 1 && !client_->uploadActive(); }));
  EXPECT_EQ(readFile(hostRoot_ / "doc.bin"), "host's own");

  dialogs_.answer = FileTransferDialogs::kReplace;
  // The selection made for the first attempt still stands, so the row isn't clicked again.
  clickButton(layout().upload);
  ASSERT_TRUE(runUntil([&] { return readFile(hostRoot_ / "doc.bin") == mine; }));
  EXPECT_EQ(dialogs_.asked.size(), 2u);
}

TEST_F(FileTransferWindowTest, ClosingUnhooksAndALateFileIsDropped) {
  openWindow();
  window_->window()->requestClose();
  ASSERT_TRUE(runUntil([&] { return !window_->isOpen(); }));
  const channels::FileTransferSlots slots = client_->slots();
  // No handlers were set on the client before the window opened, so none may remain after it
  // closes; a leftover one would still point at the closed window.
  EXPECT_FALSE(slots.onDirListing || slots.onDownloadProgress || slots.onFileReceived ||
               slots.onUploadProgress || slots.onFileError || slots.onFileConflict);
  // A file that still arrives reaches nobody.
  writeFile(hostRoot_ / "late.bin", "late");
  client_->requestFile((hostRoot_ / "late.bin").string(), "late1");
  // The accept message shows that the client took the offer and the file is really on its way.
  // Without it, the check for a missing file could pass because nothing was sent.
  ASSERT_TRUE(runUntil([&] {
    for (const std::string& text : pair_.a->sentTexts()) {
      if (text.find("file-accept") != std::string::npos) return true;
    }
    return false;
  }));
  // Let the chunks and the completion through to the empty slots.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  (void)runUntil([&] { return std::chrono::steady_clock::now() > until; });
  // local_ was the window's download folder, so a handler left behind would have saved the file
  // here.
  EXPECT_FALSE(fs::exists(local_ / "late.bin"));
}

TEST(ReceivedFileSaverTest, SavesWhereThePickerSaysAndNothingWhenCancelled) {
  const quendix::test::TempDir temp("qx-ftsave");
  ASSERT_FALSE(temp.path().empty()) << "no temporary folder";
  const fs::path dir = temp.path();
  std::vector<std::string> suggested;
  // The picker captures this by reference, so changing it between saves changes what the user
  // "chooses"; an empty optional means declined.
  std::optional<std::string> answer = (dir / "chosen.bin").string();
  ReceivedFileSaver saver([&](const std::string& title, const std::string& name,
                              const std::string&) -> std::optional<std::string> {
    EXPECT_EQ(title, "Save Received File");
    suggested.push_back(name);
    return answer;
  });
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  saver.save(1, "../evil name.bin", std::vector<uint8_t>{1, 2, 3});
  // The length is given explicitly so that exactly the three bytes are compared.
  EXPECT_EQ(readFile(dir / "chosen.bin"), std::string("\x01\x02\x03", 3));
  answer.reset();
  saver.save(1, "other.bin", std::vector<uint8_t>{4});
  // The picker is offered only the last part of the sender's name: "../" is dropped, while the
  // space stays.
  EXPECT_EQ(suggested, (std::vector<std::string>{"evil name.bin", "other.bin"}));
  EXPECT_TRUE(fs::exists(dir / "chosen.bin"));
  // Nothing is left in the private folder: the saved file moved, the declined one went.
  EXPECT_TRUE(fs::is_empty(dir / "cache" / "quendix" / "received"));
}

}  // namespace
}  // namespace quendix::app
