// The file-transfer window of a live session: the built quendix-service as the host and this
// process as the viewer, over the real WebRTC "file-transfer" channel that the production link
// negotiates. The window is opened the way the session menu opens it, browses the host's home,
// goes into a folder, downloads a file and uploads one; the bytes are compared on both sides.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/FileTransferWindow.h"
#include "channels/FileTransferClient.h"
#include "channels/FileTransferWindowModel.h"
#include "e2e/FileTransferSessionSupport.h"
#include "platform/gui/EventLoop.h"

namespace quendix::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::FileTransferWindow;
using test::randomBytes;
using test::readBytes;
using test::writeBytes;

// The GL driver stays loaded to the end: unloaded mid-run, the sanitizer loses its frames.
void keepGlDriverLoaded() {
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

// Answers every conflict question with "replace" (none is expected).
class ReplaceDialogs final : public app::FileTransferDialogs {
 public:
  int asked = 0;
  void askConflict(const app::ConflictQuestion&, Answer answer) override {
    ++asked;
    answer(kReplace);
  }
};

class FileTransferSessionTest : public test::LiveFileSession {
 protected:
  void SetUp() override {
    LiveFileSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    keepGlDriverLoaded();
    loop = platform::gui::EventLoop::create();
    ASSERT_NE(loop, nullptr);
    slot = std::make_unique<app::FileTransferWindowSlot>(*loop);
    slot->dialogs = &dialogs;
  }
  void TearDown() override {
    slot.reset();
    LiveFileSession::TearDown();
    loop.reset();
  }

  // Runs the GUI loop until `done` holds (checked every 20 ms) or the wait passes.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
    if (done()) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool met = false;
    loop->setTimer(0x7E571002, 20ms, [&] {
      if (done()) {
        met = true;
        loop->quit(0);
      } else if (std::chrono::steady_clock::now() > deadline) {
        loop->quit(0);
      }
    });
    loop->run();
    loop->killTimer(0x7E571002);
    return met;
  }

  FileTransferWindow& window() { return *slot->current(); }
  const channels::FileTransferWindowModel& model() { return window().model(); }
  int indexOf(const std::vector<channels::DirEntry>& entries, const std::string& name) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  FileTransferWindow::Layout layout() const {
    return FileTransferWindow::layoutFor(FileTransferWindow::kWidth, FileTransferWindow::kHeight);
  }
  // A click on row `index` of a list (`clicks` 2: a double click).
  void clickRow(bool remote, int index, int clicks = 1) {
    const auto l = layout();
    const auto& list = remote ? l.remoteList : l.localList;
    const int x = list.x + 40;
    const int y = list.y + 1 + FileTransferWindow::kHeaderHeight +
                  index * FileTransferWindow::kRowHeight + FileTransferWindow::kRowHeight / 2;
    window().onButton(0, true, x, y, clicks);
    window().onButton(0, false, x, y, clicks);
  }
  void clickButton(const FileTransferWindow::Rect& r) {
    window().onButton(0, true, r.x + r.width / 2, r.y + r.height / 2, 1);
    window().onButton(0, false, r.x + r.width / 2, r.y + r.height / 2, 1);
  }

  std::unique_ptr<platform::gui::EventLoop> loop;
  std::unique_ptr<app::FileTransferWindowSlot> slot;
  ReplaceDialogs dialogs;
};

TEST_F(FileTransferSessionTest, TheWindowBrowsesDownloadsAndUploadsOverTheRealChannel) {
  const std::string down = randomBytes(70000, 11);  // five chunks, the last one short
  const std::string up = randomBytes(40000, 12);
  fs::create_directories(hostHome / "shared");
  writeBytes(hostHome / "top.txt", "top");
  writeBytes(hostHome / "shared" / "report.bin", down);
  writeBytes(viewerHome / "Documents" / "mine.bin", up);
  ASSERT_NO_FATAL_FAILURE(connect());

  // Remote > File Transfer.
  app::openFileTransferWindow(*slot, *controller, true);
  ASSERT_NE(slot->current(), nullptr);
  ASSERT_TRUE(runUntil([&] { return model().remoteFolder() == hostHome.string(); }))
      << "no listing of the host's home: " << model().status();
  EXPECT_GE(indexOf(model().remoteEntries(), "top.txt"), 0);
  const int shared = indexOf(model().remoteEntries(), "shared");
  ASSERT_GE(shared, 0);

  // Into the folder with a double click.
  clickRow(true, shared, 2);
  ASSERT_TRUE(runUntil([&] { return model().remoteFolder() == (hostHome / "shared").string(); }))
      << model().status();
  EXPECT_EQ(model().status(), "1 item");
  const int report = indexOf(model().remoteEntries(), "report.bin");
  ASSERT_GE(report, 0);

  // Download into the local pane's folder (the documents folder).
  clickRow(true, report);
  clickButton(layout().download);
  ASSERT_FALSE(model().rows().empty());
  ASSERT_TRUE(runUntil([&] { return model().rows().front().state == 2; }))
      << model().rowStateLine(model().rows().front());
  EXPECT_EQ(readBytes(viewerHome / "Documents" / "report.bin"), down);

  // Upload into the remote folder shown.
  ASSERT_TRUE(runUntil([&] { return indexOf(model().localEntries(), "mine.bin") >= 0; }));
  clickRow(false, indexOf(model().localEntries(), "mine.bin"));
  clickButton(layout().upload);
  ASSERT_EQ(model().rows().size(), 2u);
  ASSERT_TRUE(runUntil([&] { return model().rows().front().state == 2; }))
      << model().rowStateLine(model().rows().front());
  ASSERT_TRUE(runUntil([&] { return readBytes(hostHome / "shared" / "mine.bin") == up; }));
  // The finished upload refreshed the remote pane.
  ASSERT_TRUE(runUntil([&] { return indexOf(model().remoteEntries(), "mine.bin") >= 0; }));
  EXPECT_EQ(dialogs.asked, 0);
  EXPECT_TRUE(test::partFiles(hostHome).empty());
}

}  // namespace
}  // namespace quendix::service
