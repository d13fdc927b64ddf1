// The file-transfer window and "Save Received File" under a host that pushes: conflict
// questions one at a time without blocking the GUI thread, a bounded number waiting, the
// window's own question answered by its keys and buttons, the save queue bounded at the offer,
// and no whole received file removed unasked (past the queue, after a failed save or after its
// session ended).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/LoopUntil.h"
#include "PrivateXvfb.h"
#include "TempDir.h"
#include "app/FileTransferWindow.h"
#include "app/ViewerSessions.h"
#include "channels/FileTransferClient.h"
#include "channels/MemoryFileChannel.h"
#include "channels/ReceivedFile.h"
#include "platform/Clock.h"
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
    fs::create_directories(dir_ / "home");
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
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
    options.localFolder = dir_.path();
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
    return quendix::testing::runLoopUntil(*loop_, done, std::chrono::seconds(10), std::chrono::milliseconds(10));
  }
  std::vector<std::string> resolved() {
    std::lock_guard lock(mutex_);
    return resolved_;
  }

  testing::PrivateXvfb xvfb_;
  quendix::test::TempDir dir_;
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
  // Counted before the loop runs again: the second question may be drawn before the host
  // hears the first answer.
  const int before = window_->renderCount();
  window_->onKey(enter);  // Return: "Copy and replace"
  ASSERT_TRUE(runUntil([&] { return resolved().size() == 1; }));
  EXPECT_EQ(resolved().back(), "k1:replace");
  ASSERT_TRUE(window_->questionOpen());  // the second one follows, drawn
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

// A file the host pushes while the window is open is no download of the window's: its offer
// and its file go to the session's handlers (which hand it to "Save Received File"), not to a
// window that drops it; those handlers are back once the window closes.
TEST_F(WindowTrust, PushedFilesGoToTheSessionWhetherTheWindowIsOpenOrNot) {
  std::mutex seenMutex;
  std::vector<std::string> offers, stored;
  channels::FileTransferSlots session;
  session.onFileOffer = [&](const channels::FileTransferInfo& info) {
    {
      std::lock_guard lock(seenMutex);
      offers.push_back(info.transferId);
    }
    client_->acceptFileTransfer(info.transferId);
  };
  session.onFileStored = [&](const std::string& id, const std::string&,
                             std::shared_ptr<channels::ReceivedFile> file) {
    std::lock_guard lock(seenMutex);
    if (file) stored.push_back(id);
  };
  client_->setSlots(session);
  auto push = [&](const std::string& id) {
    client_->onMessage({{"type", "file-offer"}, {"transferId", id}, {"name", id + ".txt"},
                        {"size", 3}, {"totalChunks", 1}});
    client_->onMessage({{"type", "file-chunk-header"}, {"transferId", id}});
    const uint8_t bytes[] = {1, 2, 3};
    client_->onBinary(bytes);
    client_->onMessage({{"type", "file-complete"}, {"transferId", id}});
  };
  auto storedIds = [&] {
    std::lock_guard lock(seenMutex);
    return stored;
  };
  open(nullptr);
  push("open1");
  ASSERT_TRUE(runUntil([&] { return storedIds().size() == 1; }));
  window_->window()->requestClose();
  ASSERT_TRUE(runUntil([&] { return !window_->isOpen(); }));
  push("closed1");
  ASSERT_TRUE(runUntil([&] { return storedIds().size() == 2; }));
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"open1", "closed1"}));
  std::lock_guard lock(seenMutex);
  EXPECT_EQ(offers, (std::vector<std::string>{"open1", "closed1"}));
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The received folder's temporaries (what the clean-up would remove).
size_t temporariesIn(const fs::path& folder) {
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(".qx-received-")) ++count;
  }
  return count;
}

struct SaverFolder {
  SaverFolder() {
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    cache = dir / "cache" / "quendix" / "received";
  }
  std::shared_ptr<channels::ReceivedFile> stored(const std::string& text) {
    std::shared_ptr<channels::ReceivedFile> file = channels::ReceivedFile::create(cache.string());
    EXPECT_TRUE(file && file->append({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
    return file;
  }
  quendix::test::TempDir dir;
  fs::path cache;
};

// Files pushed past the queue while the picker is open, and a file whose session ends while it
// is asked about, are whole: none is removed unasked. Those past the queue stay in the received
// folder under their names; the ended session's files are still asked about and saved.
TEST(ReceivedFileSaverTrust, QueueIsBoundedAndNoWholeFileIsRemovedUnasked) {
  SaverFolder folder;
  const fs::path& cache = folder.cache;
  std::unique_ptr<ReceivedFileSaver> saver;
  std::vector<std::string> asked;
  size_t waitingWhileOpen = 0;
  saver =
      std::make_unique<ReceivedFileSaver>([&](const std::string&, const std::string& name,
                                              const std::string&) -> std::optional<std::string> {
        asked.push_back(name);
        if (asked.size() == 1) {
          // Files arrive while the picker is open (its loop runs posted tasks): at most the
          // bound waits; the rest are kept where they arrived.
          for (int i = 0; i < 10; ++i) {
            saver->save(1, "s1-" + std::to_string(i), folder.stored("x" + std::to_string(i)));
          }
          waitingWhileOpen = saver->waiting();
          // Session 1 ends while its first file is being asked about.
          saver->forget(1);
          return (folder.dir / "first.bin").string();
        }
        return (folder.dir / (name + ".saved")).string();
      });
  saver->save(1, "first", folder.stored("f"));
  EXPECT_EQ(waitingWhileOpen, ReceivedFileSaver::kMaxWaiting);
  EXPECT_EQ(asked, (std::vector<std::string>{"first", "s1-0", "s1-1", "s1-2", "s1-3"}));
  EXPECT_EQ(contentOf(folder.dir / "first.bin"), "f");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(contentOf(folder.dir / ("s1-" + std::to_string(i) + ".saved")),
              "x" + std::to_string(i));
  }
  for (int i = 4; i < 10; ++i) {
    EXPECT_EQ(contentOf(cache / ("s1-" + std::to_string(i))), "x" + std::to_string(i)) << i;
  }
  EXPECT_EQ(saver->waiting(), 0u);
  EXPECT_EQ(temporariesIn(cache), 0u);
}

// A save that fails is asked about again; when that fails too the file stays in the received
// folder under its name. A saved or kept file has the user's ordinary mode, not 0600.
TEST(ReceivedFileSaverTrust, FailedSavesAreAskedAgainThenKeptWithTheUsersMode) {
  ::umask(027);
  SaverFolder folder;
  std::vector<std::string> answers = {
      (folder.dir / "missing-folder" / "a.bin").string(),
      (folder.dir / "missing-folder" / "b.bin").string(),
      (folder.dir / "good.bin").string(),
  };
  size_t asked = 0;
  ReceivedFileSaver saver([&](const std::string&, const std::string&,
                              const std::string&) -> std::optional<std::string> {
    return asked < answers.size() ? std::optional<std::string>(answers[asked++]) : std::nullopt;
  });
  saver.save(1, "report.txt", folder.stored("kept"));
  EXPECT_EQ(asked, 2u);
  const fs::path kept = folder.cache / "report.txt";
  EXPECT_EQ(contentOf(kept), "kept");
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0640));

  saver.save(1, "fine.txt", folder.stored("saved"));
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(contentOf(folder.dir / "good.bin"), "saved");
  EXPECT_EQ(fs::status(folder.dir / "good.bin").permissions(), fs::perms(0640));
  EXPECT_EQ(temporariesIn(folder.cache), 0u);
}

// Complete files an earlier run left unsaved (it was killed) are kept at the next start, and
// the user is told on screen where, not only in the log: one file by its path, several by
// their folder.
TEST(ReceivedFileSaverTrust, FilesKeptFromAnEarlierRunAreToldOnScreen) {
  struct Case {
    std::vector<std::string> names;
    std::string english;  // with <cache> for the received folder
  };
  const Case cases[] = {
      {{"report.pdf"}, "Received file from an earlier run kept as <cache>/report.pdf"},
      {{"a.txt", "b.txt"}, "2 received files from an earlier run kept in <cache>"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.english);
    SaverFolder folder;
    for (const std::string& name : c.names) {
      const pid_t child = ::fork();  // received and then killed: no destructor runs
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto file = channels::ReceivedFile::create(folder.cache.string());
        const bool ok = file && file->append({reinterpret_cast<const uint8_t*>("x"), 1}) &&
                        file->markComplete(name);
        ::_exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (fs::exists(folder.cache)) {
      const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
      for (const auto& entry : fs::directory_iterator(folder.cache)) {
        fs::last_write_time(entry.path(), old);
      }
    }
    std::vector<std::string> notices, turkish;
    ReceivedFileSaver saver(
        [](const std::string&, const std::string&, const std::string&) { return std::nullopt; },
        [&](const std::string& en, const std::string& tr) {
          notices.push_back(en);
          turkish.push_back(tr);
        });
    if (c.english.empty()) {
      EXPECT_TRUE(notices.empty());
      continue;
    }
    std::string expected = c.english;
    expected.replace(expected.find("<cache>"), 7, folder.cache.string());
    ASSERT_EQ(notices, std::vector<std::string>{expected});
    EXPECT_NE(turkish.front().find(c.names.size() == 1 ? folder.cache.string() + "/" + c.names[0]
                                                       : folder.cache.string()),
              std::string::npos);
    for (const std::string& name : c.names) {
      EXPECT_TRUE(fs::exists(folder.cache / name)) << name;
    }
  }
}

// Places are taken when files are offered: one place per file in hand, the one being asked
// about included; a session's end frees the places of files that will not come.
TEST(ReceivedFileSaverTrust, OffersTakePlacesAndOnlyThoseFindingNoneAreRefused) {
  SaverFolder folder;
  std::vector<std::string> asked;
  ReceivedFileSaver saver([&](const std::string&, const std::string& name,
                              const std::string&) -> std::optional<std::string> {
    asked.push_back(name);
    return std::nullopt;
  });
  for (size_t i = 0; i < ReceivedFileSaver::kCapacity; ++i) {
    EXPECT_TRUE(saver.reserve(1, "t" + std::to_string(i)));
  }
  EXPECT_TRUE(saver.reserve(1, "t0"));  // the same offer again holds the same place
  EXPECT_FALSE(saver.reserve(2, "other"));
  saver.release(1, "t0");
  EXPECT_TRUE(saver.reserve(2, "other"));
  saver.save(1, "t1", "one", folder.stored("1"));
  EXPECT_EQ(asked, std::vector<std::string>{"one"});
  EXPECT_EQ(saver.reserved(), ReceivedFileSaver::kCapacity - 1);
  saver.forget(1);
  EXPECT_EQ(saver.reserved(), 1u);  // session 2's
  EXPECT_EQ(temporariesIn(folder.cache), 0u);  // the declined file went
}

// A host that pushes more files than "Save Received File" can hold is refused at the offer
// ("file-cancel" goes back), not accepted and then removed: the first kCapacity offers keep
// their places, the next is refused.
class SessionOffers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    fs::create_directories(dir_ / "home");
    keepGlDriverLoaded();
    loop_ = platform::gui::EventLoop::create();
    ASSERT_NE(loop_, nullptr);
    sessions_ = std::make_unique<ViewerSessions>(loop_.get(), nullptr, clock_, MainMessagePoster{});
    sessions_->setSaveFilePicker(
        [](const std::string&, const std::string&, const std::string&) { return std::nullopt; });
    sessions_->startViewerSession("418027365");
    ASSERT_EQ(sessions_->sessions().size(), 1u);
    channels::FileTransferClient& client = sessions_->sessions().front()->controller->fileTransfer();
    client.setChannel(pair_.a);
    client.onChannelOpen();
  }
  void TearDown() override {
    sessions_.reset();
    pair_.close();
    loop_.reset();
  }
  void offer(const std::string& id) {
    sessions_->sessions().front()->controller->fileTransfer().onMessage(
        {{"type", "file-offer"}, {"transferId", id}, {"name", id + ".txt"}, {"size", 1},
         {"totalChunks", 1}});
  }
  // The transfers the viewer cancelled, from what it sent (recorded as it is sent).
  std::vector<std::string> cancelled() {
    std::vector<std::string> ids;
    for (const std::string& text : pair_.a->sentTexts()) {
      const json m = json::parse(text, nullptr, false);
      if (m.is_object() && m.value("type", "") == "file-cancel") ids.push_back(m.value("transferId", ""));
    }
    return ids;
  }

  testing::PrivateXvfb xvfb_;
  quendix::test::TempDir dir_;
  const platform::Clock& clock_ = platform::systemClock();
  std::unique_ptr<platform::gui::EventLoop> loop_;
  MemoryFileChannelPair pair_;
  std::unique_ptr<ViewerSessions> sessions_;
};

TEST_F(SessionOffers, OffersPastTheSaveQueueAreRefusedAtOnce) {
  constexpr int kOffers = 5;  // "Save Received File" holds five files
  for (int i = 0; i < kOffers; ++i) offer("p" + std::to_string(i));
  EXPECT_TRUE(cancelled().empty());
  offer("p-over");
  EXPECT_EQ(cancelled(), std::vector<std::string>{"p-over"});
}

}  // namespace
}  // namespace quendix::app
