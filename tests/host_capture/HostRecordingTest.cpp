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

}  // namespace
}  // namespace quendix::host
