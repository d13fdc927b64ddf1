#pragma once
// A real main window on an X server of its own, with its user folders in a temporary folder,
// and an X client beside it that watches what the window asks of the window manager.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "TempDir.h"
#include "app/MainWindow.h"
#include "platform/gui/EventLoop.h"
#include "viewer_windows/XRootWatcher.h"

namespace quendix::app::test {

namespace fs = std::filesystem;
using quendix::testing::RootWatcher;

class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine"}) {
      fs::create_directories(root_ / sub);
    }
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (root_ / "machine").c_str(), 1);
    // Mesa keeps allocations for the life of the process; pinned so LeakSanitizer can name them.
    for (const char* library :
         {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    }
    loop_ = platform::gui::EventLoop::create();
    ASSERT_NE(loop_, nullptr);
    window_ = MainWindow::create(*loop_, MainWindow::Options{});
    ASSERT_NE(window_, nullptr);
    window_->show();
    // Shown and drawn once: the window is mapped and laid out before a test acts on it.
    ASSERT_TRUE(pumpUntil([&] { return window_->renderCount() > 0; }, kEventWait))
        << "the main window was never drawn";
  }

  void TearDown() override {
    window_.reset();
    loop_.reset();
  }

  // Runs the loop until `done` holds or `timeout` passes; returns `done()`.
  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    loop_->setTimer(kPumpTimer, std::chrono::milliseconds(5), [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop_->quit(0);
    });
    loop_->run();
    loop_->killTimer(kPumpTimer);
    return done();
  }
  void pump(int ms) {
    (void)pumpUntil([] { return false; }, std::chrono::milliseconds(ms));
  }

  // The output of a command run on the test's display (its first line, without the newline).
  std::string firstLineOf(const std::string& command) {
    const std::string full = "DISPLAY=" + xvfb_.name() + " " + command;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return {};
    char buffer[256] = {};
    std::string line;
    if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line = buffer;
    (void)::pclose(pipe);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // The main window's X id.
  xcb_window_t mainWindowId() {
    return static_cast<xcb_window_t>(
        std::strtoul(firstLineOf("xdotool search --name '^Quendix Viewer$'").c_str(), nullptr, 10));
  }

  // How long a test waits for something the window does: far longer than any busy machine
  // takes, and waited for only when it does not come.
  static constexpr std::chrono::seconds kEventWait{60};
  static constexpr platform::gui::EventLoop::TimerId kPumpTimer = 0x7E570002;
  testing::PrivateXvfb xvfb_;
  quendix::test::TempDir temp_{"qx-maincontrols"};
  fs::path root_;
  std::unique_ptr<platform::gui::EventLoop> loop_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace quendix::app::test
