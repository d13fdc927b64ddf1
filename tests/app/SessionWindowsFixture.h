/*
 * Builds a viewer session up to an open input channel before each test body runs. Setup points the
 * process at the private display and a temporary home, creates the loop and cursors, then starts
 * the session and fires a scripted offer, which must have produced a peer. Tests then act on the
 * session and let the loop run until a condition holds.
 */
#pragma once
// One viewer session of a real ViewerSessions with its windows on a private Xvfb (llvmpipe),
// its peer and signaling scripted: what a test needs to drive the sessions' windows through the
// wiring the program has.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "PrivateXvfb.h"
#include "TempDir.h"
#include "app/ViewerSessions.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/NativeCursor.h"
#include "viewer/ViewerControllerTestSupport.h"

namespace quendix::app::test {

class SessionWindowsFixture : public viewer::test::ControllerFixture {
 protected:
  static void SetUpTestSuite() {
    for (const char* library :
         {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      // Results are ignored, so a library missing here fails no test; RTLD_NODELETE keeps those
      // found mapped for the life of the process.
      dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    }
  }
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    setenv("DISPLAY", xvfb_.name().c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    std::string error;
    loop_ = platform::gui::EventLoop::create(&error, platform::systemClock());
    ASSERT_NE(loop_, nullptr) << error;
    cursors_ = platform::gui::CursorFactory::create();
    // No UI renderer is passed, and time is the system clock, so advancing the fixture's scripted
    // clock does not move these sessions.
    sessions_ = std::make_unique<ViewerSessions>(
        loop_.get(), nullptr, platform::systemClock(), MainMessagePoster{},
        [this] { return makeController(); }, cursors_.get());
    sessions_->startViewerSession("418027365");
    ASSERT_EQ(sessions_->sessions().size(), 1u);
    session_ = sessions_->sessions().back().get();
    sig().fire("offer", {{"type", "offer"}, {"sdp", "v=0 offer"}});
    ASSERT_FALSE(peers.empty());
    peer().events.onInputOpen();
  }
  void TearDown() override {
    // The sessions were given raw pointers to the loop and cursors, so they go first.
    sessions_.reset();
    cursors_.reset();
    loop_.reset();
  }

  // Runs the event loop until `done` or the timeout; whether `done` holds.
  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    loop_->setTimer(kPumpTimer, std::chrono::milliseconds(5), [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop_->quit(0);
    });
    loop_->run();
    // The timer's callback refers to this call's locals, so it must not outlive the call.
    loop_->killTimer(kPumpTimer);
    // Asked again after the loop ends, so `done` must bear repeated calls.
    return done();
  }

  static constexpr platform::gui::EventLoop::TimerId kPumpTimer = 79;
  quendix::testing::PrivateXvfb xvfb_;
  quendix::test::TempDir temp_{"qx-sessions"};
  std::filesystem::path root_;
  std::unique_ptr<platform::gui::EventLoop> loop_;
  std::unique_ptr<platform::gui::CursorFactory> cursors_;
  std::unique_ptr<ViewerSessions> sessions_;
  // Owned by `sessions_`; dangles once that session is removed.
  ViewerSession* session_ = nullptr;
};

}  // namespace quendix::app::test
