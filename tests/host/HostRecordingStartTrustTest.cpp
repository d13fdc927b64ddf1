// The recording that the first session's capture starts: the display query and the start (its
// sound may take seconds) run without the sessions lock, the log says what really happened, and
// a start that failed is tried again by the next session's capture instead of staying decided.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

using namespace std::chrono_literals;

// A capture whose recording start fails or succeeds as told, and that checks, from another
// thread, whether the server's sessions lock is free while it asks for the displays and starts.
class RecordingCapture : public testing::FakeCapture {
 public:
  bool startSucceeds = true;
  HostServer* server = nullptr;
  std::atomic<int> starts{0};
  // Recording starts that ran under the lock, or right after a display query under it (the
  // recording asks for the displays just before it starts).
  std::atomic<int> lockedCalls{0};
  // Runs while the recording starts (without the sessions lock), before the start answers.
  std::function<void()> whileStarting;

  std::vector<DisplayInfo> CaptureListDisplays() override {
    lastQueryLocked_ = !lockFree();
    return FakeCapture::CaptureListDisplays();
  }
  bool CaptureStartRecording(int32_t id, const std::string& path) override {
    if (!lockFree() || lastQueryLocked_) ++lockedCalls;
    ++starts;
    if (whileStarting) std::exchange(whileStarting, nullptr)();
    if (!startSucceeds) return false;
    return FakeCapture::CaptureStartRecording(id, path);
  }

  // Joins the probes once the server's call has returned (and let go of any lock).
  void joinProbes() {
    for (auto& probe : probes_) probe.join();
    probes_.clear();
  }

 private:
  bool lockFree() {
    if (!server) return true;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> answered = done->get_future();
    probes_.emplace_back([s = server, done] {
      (void)s->sessionCount();
      done->set_value();
    });
    return answered.wait_for(2s) == std::future_status::ready;
  }
  std::vector<std::thread> probes_;
  bool lastQueryLocked_ = false;
};

class HostRecordingStart : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_unique<RecordingCapture>();
    capture->displays = {{0, 1920, 1080, 0, 0, true, ""}};
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    o.discovery = &discovery;
    o.sleeper = [this](int64_t ms) {
      clock.advanceMs(ms);
      return true;
    };
    server = std::make_unique<HostServer>(*capture, std::move(o));
    server->recordingEnabled = true;
    server->recordingPath = "/nonexistent-recordings";
  }
  void TearDown() override {
    capture->server = nullptr;
    server.reset();
    capture.reset();
  }
  void startSession(const std::string& sid) {
    ASSERT_TRUE(server->createSession(sid, std::make_shared<testing::FakePeer>(), {}, "viewer"));
    capture->server = server.get();
    server->startStreaming(sid, false);
    capture->server = nullptr;
    capture->joinProbes();
  }

  std::unique_ptr<RecordingCapture> capture;
  platform::FakeClock clock;
  platform::FakeEnv env;
  testing::FakeDiscovery discovery;
  std::unique_ptr<HostServer> server;
};

TEST_F(HostRecordingStart, OutcomeIsLoggedAndTheSessionsLockIsFree) {
  struct Case {
    const char* name;
    bool startSucceeds;
    const char* line;
    int32_t recordingCaptureId;
  };
  const Case cases[] = {
      {"start fails", false, "Recording could not start on capture 1 (display 0)", -1},
      {"start succeeds", true, "Recording started (display 0 == viewer display, capture=1)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    capture->startSucceeds = c.startSucceeds;
    testing::LogCapture log;
    startSession("s1");
    EXPECT_EQ(capture->starts.load(), 1);
    EXPECT_TRUE(log.has(c.line));
    EXPECT_EQ(log.has("Recording started"), c.startSucceeds);
    EXPECT_EQ(server->recordingCaptureId(), c.recordingCaptureId);
    EXPECT_EQ(capture->lockedCalls.load(), 0)
        << "the display query or the recording start ran under the sessions lock";
  }
}

TEST_F(HostRecordingStart, FailedStartIsTriedAgainByTheNextCapture) {
  capture->startSucceeds = false;
  startSession("s1");
  ASSERT_EQ(capture->starts.load(), 1);
  server->handleSessionDisconnect("s1");
  capture->startSucceeds = true;
  startSession("s2");
  EXPECT_EQ(capture->starts.load(), 2) << "the failed start left the recording decided";
  EXPECT_GE(server->recordingCaptureId(), 0);
}

}  // namespace
}  // namespace quendix::host

namespace quendix::host {
namespace {

// The session whose capture the first recording starts on ends while the start runs: the
// capture is gone, so its id must not be kept as the recording's (a later stop, the
// diagnostics and a settings change would act on a capture that no longer exists).
TEST_F(HostRecordingStart, CaptureEndedWhileStartingIsNotKept) {
  capture->whileStarting = [this] {
    std::thread ender([this] { server->handleSessionDisconnect("s1"); });
    ender.join();
  };
  startSession("s1");
  ASSERT_EQ(capture->starts.load(), 1);
  {
    std::lock_guard lock(capture->mutex);
    ASSERT_EQ(capture->stopped, std::vector<int32_t>{1}) << "the session's capture did not end";
  }
  EXPECT_EQ(server->recordingCaptureId(), -1) << "the ended capture's id was stored";
}

}  // namespace
}  // namespace quendix::host
