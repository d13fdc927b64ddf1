// The host server's recording stop against a real recording on a scripted capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

// Both fixtures bring a log capture of the same name; this test uses the host one.
#define LogCapture ScriptedLogCapture
#include "ScriptedCapture.h"
#undef LogCapture
#include "host_capture/CaptureBackend.h"
#include "host_capture/CaptureInterface.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/Env.h"

namespace quendix::host {
namespace {

namespace fs = std::filesystem;

TEST(HostRecordingTest, StopRecordingFinalisesTheCapturesFileAndClearsTheDecision) {
  const fs::path dir = fs::temp_directory_path() / ("qx-hostrec-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  testing::ScriptedBackend backend;
  CaptureSetBackend(backend.make());
  CaptureStartParams p;
  p.fps = 30;
  const int32_t realId = CaptureStart(p);
  ASSERT_EQ(realId, 1);  // the fake capture of the server hands out the same first id

  testing::FakeCapture capture;
  capture.displays = {{0, 1920, 1080, 0, 0, true, ""}};
  platform::FakeClock clock;
  platform::FakeEnv env;
  testing::FakeDiscovery discovery;
  HostServerOptions o;
  o.clock = &clock;
  o.env = &env;
  o.discovery = &discovery;
  o.sleeper = [&](int64_t ms) {
    clock.advanceMs(ms);
    return true;
  };
  auto server = std::make_unique<HostServer>(capture, std::move(o));
  server->recordingEnabled = true;
  server->recordingPath = dir.string();
  ASSERT_TRUE(server->createSession("s1", std::make_shared<testing::FakePeer>(), {}, "viewer"));
  server->startStreaming("s1", false);
  ASSERT_EQ(server->recordingCaptureId(), realId);
  ASSERT_EQ(capture.recordings.size(), 1U);
  ASSERT_TRUE(CaptureStartRecording(realId, capture.recordings[0].second));
  ASSERT_TRUE(CaptureIsRecording(realId));

  {
    testing::LogCapture log;
    server->stopRecording();
    EXPECT_TRUE(log.has("Recording stopped on capture 1 (display 0)"));
    server->stopRecording();  // nothing left: no second line
    EXPECT_EQ(log.count("Recording stopped on capture"), 1);
  }
  EXPECT_FALSE(CaptureIsRecording(realId));
  EXPECT_EQ(server->recordingCaptureId(), -1);
  server.reset();
  CaptureStop(realId);
  CaptureSetBackend(nullptr);
  fs::remove_all(dir);
}

// The diagnostics pass reports the server's recording: once per pass of all sessions (by the
// first session in the server's map), only while the recording's encoder is open, from the
// recording status of the capture that records.
TEST(HostRecordingTest, DiagnosticsPassWritesTheRecordingSummary) {
  const fs::path dir = fs::temp_directory_path() / ("qx-hostrecsum-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  testing::ScriptedBackend backend;
  CaptureSetBackend(backend.make());
  CaptureStartParams p;
  p.fps = 30;
  const int32_t realId = CaptureStart(p);
  ASSERT_GT(realId, 0);
  // Whatever happens below, the capture stops before its scripted backend goes.
  struct StopAtEnd {
    int32_t id;
    ~StopAtEnd() {
      CaptureStop(id);
      CaptureSetBackend(nullptr);
    }
  } stopAtEnd{realId};

  testing::FakeCapture capture;
  capture.nextId = realId;  // the server's capture is the real one
  capture.displays = {{0, 1920, 1080, 0, 0, true, ""}};
  platform::FakeClock clock;
  platform::FakeEnv env;
  testing::FakeDiscovery discovery;
  HostServerOptions o;
  o.clock = &clock;
  o.env = &env;
  o.discovery = &discovery;
  o.sleeper = [&](int64_t ms) {
    clock.advanceMs(ms);
    return true;
  };
  auto server = std::make_unique<HostServer>(capture, std::move(o));
  server->lifecycleOptions.startWorkers = false;
  server->lifecycleOptions.diagIntervalMs = 5000;
  server->recordingEnabled = true;
  server->recordingPath = dir.string();
  for (const char* sid : {"b", "a"}) {
    ASSERT_TRUE(server->createSession(sid, std::make_shared<testing::FakePeer>(), {}, "viewer"));
    server->startStreaming(sid, false);
    server->withSession(sid, [](HostSession& x) {
      x.workers.diagRunning = true;
      x.workers.diagGeneration = 1;
    });
  }
  ASSERT_EQ(server->recordingCaptureId(), realId);
  ASSERT_EQ(capture.recordings.size(), 1U);
  ASSERT_TRUE(CaptureStartRecording(realId, capture.recordings[0].second));
  ASSERT_TRUE(CaptureGetRecordingStatus(realId).encoderReady);

  {
    testing::LogCapture log;
    ASSERT_TRUE(server->diagPass("b", 1));
    EXPECT_FALSE(log.has("[RECORDING-SUMMARY")) << "only the first session reports it";
    ASSERT_TRUE(server->diagPass("a", 1));
    // Nothing was captured yet; the sound (when the machine has any) may already count.
    EXPECT_EQ(log.count("[RECORDING-SUMMARY scope=capture] active=1 paused=0 vidFrames=0 "
                        "muxVid=0 muxAud="),
              1)
        << log.matching("SUMMARY");
    server->stopRecording();
    ASSERT_TRUE(server->diagPass("a", 1));
    EXPECT_EQ(log.count("[RECORDING-SUMMARY"), 1) << "no recording, no line";
  }
  for (const char* sid : {"a", "b"}) {
    server->withSession(sid, [](HostSession& x) { x.workers.diagRunning = false; });
  }
  server.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quendix::host
