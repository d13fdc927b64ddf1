// Saving a received file to another file system copies it whole: the copy runs on a worker
// while the GUI thread goes on (its timers and posted tasks run, the status line shows how
// far), both in the file-transfer window and in "Save Received File". The copy is held
// part-way by the mover's chunk hook, so "under way" needs no timing. A save that fails keeps
// the file, whole, in the received folder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/LoopUntil.h"
#include "PrivateXvfb.h"
#include "TempDir.h"
#include "app/FileTransferWindow.h"
#include "channels/FileTransferClient.h"
#include "channels/FileTransferHost.h"
#include "channels/FileTransferWindowModel.h"
#include "channels/MemoryFileChannel.h"
#include "channels/ReceivedFile.h"
#include "channels/ReceivedFileMover.h"
#include "foundation/Logger.h"
#include "platform/gui/EventLoop.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
using channels::FileTransferClient;
using channels::FileTransferHost;
using channels::MemoryFileChannelPair;
using channels::ReceivedFileMover;
using json = nlohmann::json;

constexpr uint64_t kMiB = 1 << 20;

void keepGlDriverLoaded() {
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Holds the copy before the chunk at `holdAt` until released.
struct Gate {
  explicit Gate(uint64_t at) : holdAt(at) {}
  void operator()(uint64_t done, uint64_t) {
    if (done < holdAt) return;
    std::unique_lock lock(mutex);
    reached = true;
    wake.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    wake.notify_all();
  }
  const uint64_t holdAt;
  std::mutex mutex;
  std::condition_variable wake;
  bool open = false;
  std::atomic<bool> reached{false};
};

// A folder on a tmpfs, so that saving from the received folder crosses file systems.
struct TmpfsFolder {
  TmpfsFolder() {
    std::string pattern = "/dev/shm/qx-save-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TmpfsFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  fs::path path;
};

bool sameFileSystem(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

class SaveOffGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    if (target_.path.empty()) GTEST_SKIP() << "no tmpfs at /dev/shm";
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "cache");
    fs::create_directories(dir_ / "host");
    if (sameFileSystem(dir_ / "cache", target_.path)) GTEST_SKIP() << "/dev/shm is no tmpfs";
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    keepGlDriverLoaded();
    // What the window and the mover said, shown with a failure.
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      std::lock_guard lock(logMutex_);
      if (log_.size() < 500) log_.push_back(std::string(tag) + ": " + std::string(text));
    });
    loop_ = platform::gui::EventLoop::create();
    ASSERT_NE(loop_, nullptr);
  }
  void TearDown() override {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
    if (HasFailure()) {
      std::lock_guard lock(logMutex_);
      for (const std::string& line : log_) std::fprintf(stderr, "log: %s\n", line.c_str());
    }
    gate_.release();
    window_.reset();
    host_.reset();
    pair_.close();
    client_.reset();
    mover_.reset();
    loop_.reset();
  }

  fs::path received() const { return dir_ / "cache" / "quendix" / "received"; }

  bool runUntil(const std::function<bool()>& done) {
    return quendix::testing::runLoopUntil(*loop_, done, std::chrono::seconds(20), std::chrono::milliseconds(10));
  }
  // A task posted from another thread runs on the GUI thread.
  bool postedTaskRuns() {
    bool ran = false;
    if (!loop_->poster().post([&ran] { ran = true; })) return false;
    return runUntil([&] { return ran; });
  }

  // The window downloads `name` from a host rooted at dir/host into the tmpfs folder.
  void openWindowAndDownload(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / "host" / name, std::ios::binary) << bytes;
    FileTransferClient::Options clientOptions;
    clientOptions.peerConnected = [] { return true; };
    clientOptions.sessionRunning = [] { return true; };
    client_ = std::make_unique<FileTransferClient>(clientOptions);
    client_->setChannel(pair_.a);
    pair_.a->onText = [this](const json& m) { client_->onMessage(m); };
    pair_.a->onBinary = [this](std::span<const uint8_t> b) { client_->onBinary(b); };
    host_ = std::make_unique<FileTransferHost>(pair_.b, (dir_ / "host").string(), true);
    pair_.b->onText = [this](const json& m) { host_->onMessage(m); };
    pair_.b->onBinary = [this](std::span<const uint8_t> b) { host_->onBinary(b); };
    client_->onChannelOpen();

    FileTransferWindow::Options options;
    options.localFolder = target_.path.string();
    options.saveMover = mover_;
    window_ = std::make_unique<FileTransferWindow>(*loop_, *client_, options);
    ASSERT_TRUE(window_->show());
    const auto& model = window_->model();
    ASSERT_TRUE(runUntil([&] {
      for (const auto& e : model.remoteEntries()) {
        if (e.name == name) return true;
      }
      return false;
    })) << model.status();
    int index = 0;
    for (size_t i = 0; i < model.remoteEntries().size(); ++i) {
      if (model.remoteEntries()[i].name == name) index = static_cast<int>(i);
    }
    const auto l =
        FileTransferWindow::layoutFor(FileTransferWindow::kWidth, FileTransferWindow::kHeight);
    const int x = l.remoteList.x + 40;
    const int y = l.remoteList.y + 1 + FileTransferWindow::kHeaderHeight +
                  index * FileTransferWindow::kRowHeight + FileTransferWindow::kRowHeight / 2;
    window_->onButton(0, true, x, y, 1);
    window_->onButton(0, false, x, y, 1);
    window_->downloadSelected();
    ASSERT_EQ(model.rows().size(), 1u);
  }
  const channels::TransferRow& row() const { return window_->model().rows().front(); }

  std::mutex logMutex_;
  std::vector<std::string> log_;
  testing::PrivateXvfb xvfb_;
  quendix::test::TempDir dir_{"qx-save"};
  TmpfsFolder target_;
  Gate gate_{kMiB};
  std::shared_ptr<ReceivedFileMover> mover_ = std::make_shared<ReceivedFileMover>(
      [this](uint64_t done, uint64_t total) { gate_(done, total); });
  std::unique_ptr<platform::gui::EventLoop> loop_;
  MemoryFileChannelPair pair_;
  std::unique_ptr<FileTransferClient> client_;
  std::unique_ptr<FileTransferHost> host_;
  std::unique_ptr<FileTransferWindow> window_;
};

// While the copy is held part-way, the GUI thread runs its timers and posted tasks, the card
// is still active and the status line shows how far; released, the card finishes and the
// bytes are at the target.
TEST_F(SaveOffGui, TheWindowSavesOnAWorkerAndShowsHowFar) {
  const std::string bytes = randomBytes(3 * kMiB, 7);
  openWindowAndDownload("big.bin", bytes);
  ASSERT_TRUE(runUntil([&] { return gate_.reached.load(); })) << window_->model().status();
  EXPECT_TRUE(postedTaskRuns()) << "the GUI thread is held by the save";
  EXPECT_TRUE(runUntil([&] { return window_->model().status() == "Saving big.bin 33%"; }))
      << window_->model().status();
  EXPECT_EQ(row().state, 1);
  EXPECT_FALSE(fs::exists(target_.path / "big.bin"));

  gate_.release();
  ASSERT_TRUE(runUntil([&] { return row().state == 2; })) << window_->model().status();
  EXPECT_EQ(readFile(target_.path / "big.bin"), bytes);
  EXPECT_EQ(window_->model().status(), "Transfer complete");
}

// The target cannot be written when the copy ends (a folder took its name): the card fails and
// the file is kept, whole, in the received folder, the status line saying where.
TEST_F(SaveOffGui, AFailedSaveKeepsTheFileWhole) {
  const std::string bytes = randomBytes(3 * kMiB, 8);
  openWindowAndDownload("lost.bin", bytes);
  ASSERT_TRUE(runUntil([&] { return gate_.reached.load(); })) << window_->model().status();
  fs::create_directory(target_.path / "lost.bin");
  std::ofstream(target_.path / "lost.bin" / "inside") << "x";
  gate_.release();
  ASSERT_TRUE(runUntil([&] { return row().state == 3; })) << window_->model().status();
  const fs::path kept = received() / "lost.bin";
  EXPECT_EQ(window_->model().status(), "Not saved; kept as " + kept.string());
  EXPECT_EQ(readFile(kept), bytes);
  for (const auto& e : fs::directory_iterator(target_.path)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".qx-download-")) << e.path();
  }
}

// "Save Received File": save() returns with the copy under way; the notices show how far and
// then where the file went. A save that fails twice keeps the file in the received folder.
TEST_F(SaveOffGui, SaveReceivedFileMovesOnAWorker) {
  std::vector<std::string> notices;
  std::vector<std::string> answers = {(target_.path / "first.bin").string(),
                                      (target_.path / "missing" / "a.bin").string(),
                                      (target_.path / "missing" / "b.bin").string()};
  size_t asked = 0;
  auto post = [gui = loop_->poster()](std::function<void()> task) {
    return gui.post(std::move(task));
  };
  ReceivedFileSaver saver(
      [&](const std::string&, const std::string&,
          const std::string&) -> std::optional<std::string> {
        return asked < answers.size() ? std::optional<std::string>(answers[asked++]) : std::nullopt;
      },
      [&](const std::string& english, const std::string&) { notices.push_back(english); }, post,
      mover_);
  auto stored = [&](const std::string& bytes) {
    std::shared_ptr<channels::ReceivedFile> file =
        channels::ReceivedFile::create(received().string());
    EXPECT_TRUE(file &&
                file->append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    return file;
  };
  const std::string first = randomBytes(3 * kMiB, 9);
  saver.save(1, "first.bin", stored(first));
  EXPECT_EQ(asked, 1u);
  ASSERT_TRUE(runUntil([&] { return gate_.reached.load(); }));
  EXPECT_TRUE(postedTaskRuns()) << "the GUI thread is held by the save";
  EXPECT_TRUE(runUntil([&] {
    return std::find(notices.begin(), notices.end(), "Saving first.bin 33%") != notices.end();
  }));
  EXPECT_FALSE(fs::exists(target_.path / "first.bin"));
  gate_.release();
  const std::string saved = "File saved: " + (target_.path / "first.bin").string();
  ASSERT_TRUE(
      runUntil([&] { return std::find(notices.begin(), notices.end(), saved) != notices.end(); }));
  EXPECT_EQ(readFile(target_.path / "first.bin"), first);

  saver.save(1, "report.txt", stored("kept whole"));
  const std::string kept = (received() / "report.txt").string();
  ASSERT_TRUE(runUntil([&] {
    return std::find(notices.begin(), notices.end(), "Received file not saved; kept as " + kept) !=
           notices.end();
  }));
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(readFile(kept), "kept whole");
}

// Closing the window while its save is inside a step the worker cannot leave early (the
// flush to disk; here the held chunk) returns at once: the GUI thread never waits for the
// worker. The save is cancelled on the worker afterwards and the file kept whole.
TEST_F(SaveOffGui, ClosingTheWindowMidSaveDoesNotWaitForTheWorker) {
  const std::string bytes = randomBytes(3 * kMiB, 10);
  openWindowAndDownload("close.bin", bytes);
  ASSERT_TRUE(runUntil([&] { return gate_.reached.load(); })) << window_->model().status();
  mover_.reset();  // the window's mover is its own from now on: closing it lets go of it

  // Should the close wait for the held worker, the gate opens after a while so the test ends.
  std::atomic<bool> closed{false};
  std::atomic<bool> openedForTheClose{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!closed) {
      openedForTheClose = true;
      gate_.release();
    }
  });
  window_.reset();
  closed = true;
  watchdog.join();
  EXPECT_FALSE(openedForTheClose) << "closing the window waited for the save worker";

  gate_.release();
  const fs::path kept = received() / "close.bin";
  ASSERT_TRUE(runUntil([&] { return fs::exists(kept) && readFile(kept) == bytes; }));
  EXPECT_FALSE(fs::exists(target_.path / "close.bin"));
}

}  // namespace
}  // namespace quendix::app
