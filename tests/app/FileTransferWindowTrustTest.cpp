// The file-transfer window and "Save Received File" under a host that pushes: conflict
// questions one at a time without blocking the GUI thread, a bounded number waiting, the
// window's own question answered by its keys and buttons, and the save queue bounded with a
// session's files removed when it ends.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "app/FileTransferWindow.h"
#include "channels/FileTransferClient.h"
#include "channels/MemoryFileChannel.h"
#include "channels/ReceivedFile.h"
#include "platform/gui/EventLoop.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
using channels::FileTransferClient;
using channels::MemoryFileChannelPair;
using json = nlohmann::json;

void keepGlDriverLoaded() {
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qx-ftwtrust-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

size_t entriesIn(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return 0;
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator{}));
}

// Keeps every answer until the test gives it.
class HeldDialogs final : public FileTransferDialogs {
 public:
  std::vector<ConflictQuestion> asked;
  std::vector<Answer> held;
  void askConflict(const ConflictQuestion& q, Answer reply) override {
    asked.push_back(q);
    held.push_back(std::move(reply));
  }
};

class WindowTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    fs::create_directories(dir_.path / "home");
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("HOME", (dir_.path / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.path / "cache").c_str(), 1);
    keepGlDriverLoaded();
    loop_ = platform::gui::EventLoop::create();
    ASSERT_NE(loop_, nullptr);
    FileTransferClient::Options options;
    options.peerConnected = [] { return true; };
    options.sessionRunning = [] { return true; };
    client_ = std::make_unique<FileTransferClient>(options);
    client_->setChannel(pair_.a);
    client_->onChannelOpen();
    pair_.b->onText = [this](const json& m) {
      std::lock_guard lock(mutex_);
      if (m.value("type", "") == "file-conflict-resolve") {
        resolved_.push_back(m.value("transferId", "") + ":" + m.value("action", ""));
      }
    };
  }
  void TearDown() override {
    window_.reset();
    pair_.close();
    client_.reset();
    loop_.reset();
  }
  void open(FileTransferDialogs* dialogs) {
    FileTransferWindow::Options options;
    options.localFolder = dir_.path.string();
    options.dialogs = dialogs;
    window_ = std::make_unique<FileTransferWindow>(*loop_, *client_, options);
    ASSERT_TRUE(window_->show());
  }
  void conflict(const std::string& id) {
    client_->onMessage({{"type", "file-conflict"},
                        {"transferId", id},
                        {"newName", id + ".bin"},
                        {"existingPath", "/srv/" + id + ".bin"}});
  }
  bool runUntil(const std::function<bool()>& done) {
    if (done()) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool met = false;
    loop_->setTimer(0x7E571002, std::chrono::milliseconds(10), [&] {
      if (done()) {
        met = true;
        loop_->quit(0);
      } else if (std::chrono::steady_clock::now() > deadline) {
        loop_->quit(0);
      }
    });
    loop_->run();
    loop_->killTimer(0x7E571002);
    return met;
  }
  std::vector<std::string> resolved() {
    std::lock_guard lock(mutex_);
    return resolved_;
  }

  testing::PrivateXvfb xvfb_;
  TempDir dir_;
  std::unique_ptr<platform::gui::EventLoop> loop_;
  MemoryFileChannelPair pair_;
  std::unique_ptr<FileTransferClient> client_;
  std::unique_ptr<FileTransferWindow> window_;
  std::mutex mutex_;
  std::vector<std::string> resolved_;
};

TEST_F(WindowTrust, HostConflictsAreAskedOneAtATimeWithoutBlocking) {
  HeldDialogs dialogs;
  ASSERT_NO_FATAL_FAILURE(open(&dialogs));
  for (int i = 0; i < 3; ++i) conflict("c" + std::to_string(i));
  // The loop keeps running while the first question is open: later posts are handled.
  bool ran = false;
  ASSERT_TRUE(loop_->post([&] { ran = true; }));
  ASSERT_TRUE(runUntil([&] { return ran && window_->waitingQuestions() == 2; }));
  EXPECT_EQ(dialogs.asked.size(), 1u);
  EXPECT_TRUE(window_->questionOpen());

  dialogs.held[0](FileTransferDialogs::kSkip);
  dialogs.held[0](FileTransferDialogs::kReplace);  // a second answer is ignored
  EXPECT_EQ(dialogs.asked.size(), 2u);             // the next one now, not before
  dialogs.held[1](FileTransferDialogs::kReplace);
  dialogs.held[2](FileTransferDialogs::kCancel);
  ASSERT_TRUE(runUntil([&] { return resolved().size() == 3; }));
  EXPECT_EQ(resolved(), (std::vector<std::string>{"c0:skip", "c1:replace", "c2:skip"}));
  EXPECT_FALSE(window_->questionOpen());

  // A flood: one open, the bound waiting, the rest skipped at once.
  const size_t flood = FileTransferWindow::kMaxWaitingQuestions + 5;
  for (size_t i = 0; i < flood; ++i) conflict("f" + std::to_string(i));
  ASSERT_TRUE(runUntil([&] { return resolved().size() == 3 + 4; }));
  EXPECT_EQ(window_->waitingQuestions(), FileTransferWindow::kMaxWaitingQuestions);
  EXPECT_EQ(dialogs.asked.size(), 4u);
}

TEST_F(WindowTrust, OwnQuestionAnswersByKeysAndButtons) {
  ASSERT_NO_FATAL_FAILURE(open(nullptr));
  conflict("k1");
  conflict("k2");
  ASSERT_TRUE(runUntil([&] { return window_->questionOpen() && window_->renderCount() > 0; }));
  // Other input waits while the question is open.
  platform::gui::KeyEvent enter;
  enter.vk = 0x0D;
  enter.down = true;
  window_->onKey(enter);  // Return: "Copy and replace"
  ASSERT_TRUE(runUntil([&] { return resolved().size() == 1; }));
  EXPECT_EQ(resolved().back(), "k1:replace");
  ASSERT_TRUE(window_->questionOpen());  // the second one follows
  const int before = window_->renderCount();
  ASSERT_TRUE(runUntil([&] { return window_->renderCount() > before; }));
  // Clicks outside the question's buttons do nothing; its middle button is "Don't copy".
  window_->onButton(0, true, 5, 5, 1);
  window_->onButton(0, false, 5, 5, 1);
  EXPECT_TRUE(window_->questionOpen());
  const FileTransferWindow::Rect skip = window_->questionButton(FileTransferDialogs::kSkip);
  window_->onButton(0, true, skip.x + skip.width / 2, skip.y + skip.height / 2, 1);
  window_->onButton(0, false, skip.x + skip.width / 2, skip.y + skip.height / 2, 1);
  ASSERT_TRUE(runUntil([&] { return resolved().size() == 2; }));
  EXPECT_EQ(resolved().back(), "k2:skip");
  EXPECT_FALSE(window_->questionOpen());
  // Escape answers "Cancel", sent as "skip".
  conflict("k3");
  ASSERT_TRUE(runUntil([&] { return window_->questionOpen(); }));
  platform::gui::KeyEvent escape;
  escape.vk = 0x1B;
  escape.down = true;
  window_->onKey(escape);
  ASSERT_TRUE(runUntil([&] { return resolved().size() == 3; }));
  EXPECT_EQ(resolved().back(), "k3:skip");
}

TEST(ReceivedFileSaverTrust, QueueIsBoundedAndAnEndedSessionsFilesGo) {
  TempDir dir;
  ::setenv("XDG_CACHE_HOME", (dir.path / "cache").c_str(), 1);
  const fs::path cache = dir.path / "cache" / "quendix" / "received";
  auto stored = [&](const std::string& text) {
    std::shared_ptr<channels::ReceivedFile> file = channels::ReceivedFile::create(cache.string());
    EXPECT_TRUE(file && file->append({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
    return file;
  };
  std::unique_ptr<ReceivedFileSaver> saver;
  std::vector<std::string> asked;
  size_t waitingWhileOpen = 0;
  size_t filesWhileOpen = 0;
  saver =
      std::make_unique<ReceivedFileSaver>([&](const std::string&, const std::string& name,
                                              const std::string&) -> std::optional<std::string> {
        asked.push_back(name);
        if (asked.size() == 1) {
          // Files arrive while the picker is open (its loop runs posted tasks): at most the
          // bound waits; the rest are removed at once.
          for (int i = 0; i < 10; ++i) saver->save(1, "s1-" + std::to_string(i), stored("x"));
          waitingWhileOpen = saver->waiting();
          filesWhileOpen = entriesIn(cache);
          // Session 1 ends while its first file is being asked about; session 2's file comes.
          saver->forget(1);
          saver->save(2, "s2", stored("y"));
          return (dir.path / "first.bin").string();
        }
        return (dir.path / (name + ".saved")).string();
      });
  saver->save(1, "first", stored("f"));
  EXPECT_EQ(waitingWhileOpen, ReceivedFileSaver::kMaxWaiting);
  EXPECT_EQ(filesWhileOpen, 1 + ReceivedFileSaver::kMaxWaiting);
  // Only session 2's file was asked about after the first; session 1's went with it.
  EXPECT_EQ(asked, (std::vector<std::string>{"first", "s2"}));
  EXPECT_FALSE(fs::exists(dir.path / "first.bin"));
  EXPECT_TRUE(fs::exists(dir.path / "s2.saved"));
  EXPECT_EQ(saver->waiting(), 0u);
  EXPECT_EQ(entriesIn(cache), 0u);
}

}  // namespace
}  // namespace quendix::app
