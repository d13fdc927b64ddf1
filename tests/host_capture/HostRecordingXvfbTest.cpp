// Recordings of real captures of a private Xvfb, with a tone played into a null sink as their
// sound: the flat capture interface starts them and its capture stop finalises them; the host
// server starts one from its settings and its stop, rebuild and shutdown paths finalise it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "RootAnimator.h"
#include "channels/AudioTestSupport.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/RecordingFixture.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"

namespace quendix::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

using Animator = quendix::testing::RootAnimator;

std::vector<fs::path> mp4Files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".mp4") out.push_back(e.path());
  }
  return out;
}

// "codec_type,codec_name" of each stream, one per line.
std::string streams(const fs::path& file) {
  return test::runCapture(
      "ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" + file.string() +
      "'");
}

double durationSec(const fs::path& file) {
  return std::atof(test::runCapture("ffprobe -v error -show_entries format=duration -of "
                                    "csv=p=0 '" +
                                    file.string() + "'")
                       .c_str());
}

class HostRecordingXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SOUND_SERVER();
    xvfb_ = std::make_unique<quendix::testing::PrivateXvfb>(640, 480);
    ASSERT_FALSE(xvfb_->name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb_->name().c_str(), 1);
    sink_ = std::make_unique<channels::testing::NullSink>(channels::testing::uniqueName("rec"));
    ASSERT_TRUE(sink_->loaded()) << "no null sink";
    tone_ = std::make_unique<channels::testing::TonePlayer>(sink_->name(), 440.0);
    CaptureSetRecordingPcmSourceFactory(HostServer::recordingPcmSourceFactory(sink_->name()));
    dir_ = fs::temp_directory_path() /
           ("qx-recxvfb-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    animator_ = std::make_unique<Animator>(xvfb_->name());
    api_ = createFlatCaptureApi();
  }
  void TearDown() override {
    api_.reset();
    animator_.reset();
    CaptureSetRecordingPcmSourceFactory({});
    tone_.reset();
    sink_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Waits until the capture's recording holds some seconds of picture and sound.
  static bool recorded(int32_t captureId, uint32_t videoSamples, uint32_t audioSamples) {
    return eventually(
        [&] {
          const RecordingStatus st = CaptureGetRecordingStatus(captureId);
          return st.videoSamples >= videoSamples && st.audioSamples >= audioSamples;
        },
        30s);
  }

  // A finished file of the test's folder: one H.264 and one AAC track, decoding cleanly.
  static void expectPlayable(const fs::path& file, double minSeconds) {
    EXPECT_EQ(streams(file), "h264,video\naac,audio\n") << file;
    EXPECT_EQ(test::decodeErrors(file.string()), "") << file;
    EXPECT_GE(durationSec(file), minSeconds) << file;
  }

  std::unique_ptr<HostServer> makeServer(testing::FakeDiscovery& discovery) {
    HostServerOptions o;
    o.discovery = &discovery;
    o.timings.endpointResends = 0;
    auto server = std::make_unique<HostServer>(*api_, std::move(o));
    server->lifecycleOptions.rebuildPauseMs = 0;
    server->lifecycleOptions.startWorkers = false;
    server->recordingEnabled = true;
    server->recordingPath = dir_.string();
    return server;
  }

  std::unique_ptr<quendix::testing::PrivateXvfb> xvfb_;
  std::unique_ptr<channels::testing::NullSink> sink_;
  std::unique_ptr<channels::testing::TonePlayer> tone_;
  std::unique_ptr<Animator> animator_;
  std::unique_ptr<CaptureApi> api_;
  fs::path dir_;
};

TEST_F(HostRecordingXvfbTest, FlatInterfaceRecordsPictureAndSoundUntilTheCaptureStops) {
  CaptureStartRequest request;
  request.display = 0;
  request.bitrateBps = 2000000;
  request.fps = 30;
  const int32_t id = api_->CaptureStart(request);
  ASSERT_GE(id, 0);
  ASSERT_GT(api_->CaptureAddUdpTarget(id, "v1", 0, 2000000, 30, 0), 0);
  ASSERT_TRUE(api_->CaptureSetUdpTargetAddress(id, "v1", "127.0.0.1", 9));

  const fs::path path = dir_ / "flat.mp4";
  {
    testing::LogCapture log;
    ASSERT_TRUE(api_->CaptureStartRecording(id, path.string()));
    EXPECT_TRUE(log.has("Recording audio capture started (independent WASAPI loopback)"));
    EXPECT_TRUE(log.has("AAC encoder ready (192kbps stereo)"));
  }
  EXPECT_TRUE(CaptureIsRecording(id));
  // A second start on a recording capture changes nothing; the same name is never reused.
  EXPECT_TRUE(api_->CaptureStartRecording(id, path.string()));
  ASSERT_TRUE(recorded(id, 45, 90))
      << "videoSamples=" << CaptureGetRecordingStatus(id).videoSamples
      << " audioSamples=" << CaptureGetRecordingStatus(id).audioSamples;

  {
    testing::LogCapture log;
    api_->CaptureStop(id);
    EXPECT_TRUE(log.has("Recording closing:"));
    EXPECT_TRUE(log.has("Recording stopped"));
  }
  EXPECT_FALSE(CaptureIsRecording(id));
  EXPECT_EQ(CaptureGetRecordingStatus(id).framesEncoded, 0U);
  ASSERT_EQ(mp4Files(dir_), std::vector<fs::path>{path});
  expectPlayable(path, 1.4);
  // A new recording under a taken name gets a numbered one and leaves the first file alone.
  const auto size = fs::file_size(path);
  const int32_t again = api_->CaptureStart(request);
  ASSERT_GE(again, 0);
  ASSERT_TRUE(api_->CaptureStartRecording(again, path.string()));
  ASSERT_TRUE(recorded(again, 10, 10));
  api_->CaptureStop(again);
  EXPECT_EQ(fs::file_size(path), size);
  EXPECT_EQ(mp4Files(dir_).size(), 2U);
  EXPECT_TRUE(fs::exists(dir_ / "flat_2.mp4"));
}

// The server decides at its first start; the rebuild parks the recording and puts it back on
// the display's new capture (one file continues); the last viewer's leaving finalises it.
TEST_F(HostRecordingXvfbTest, ServerRecordingSurvivesARebuildAndEndsWithTheLastViewer) {
  testing::FakeDiscovery discovery;
  auto server = makeServer(discovery);
  ASSERT_TRUE(server->createSession("a", std::make_shared<testing::FakePeer>(), {}, "viewer"));
  server->startStreaming("a", false);
  const int32_t first = server->recordingCaptureId();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(CaptureIsRecording(first));
  ASSERT_TRUE(recorded(first, 20, 40));

  {
    testing::LogCapture log;
    server->rebuildPipelines({"a"}, {});
    EXPECT_TRUE(log.has("Recording detached to pending (session stop w/ preserve)"));
    EXPECT_TRUE(log.has("[REBUILD] Recording re-attached on capture"));
  }
  const int32_t second = server->recordingCaptureId();
  ASSERT_GE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(CaptureIsRecording(second));
  const RecordingStatus before = CaptureGetRecordingStatus(second);
  ASSERT_TRUE(recorded(second, before.videoSamples + 20, before.audioSamples + 40));

  {
    testing::LogCapture log;
    server->handleSessionDisconnect("a");
    EXPECT_TRUE(log.has("Recording stopped on capture"));
  }
  EXPECT_FALSE(CaptureIsRecording(second));
  EXPECT_EQ(server->recordingCaptureId(), -1);
  const auto files = mp4Files(dir_);
  ASSERT_EQ(files.size(), 1U);
  expectPlayable(files[0], 1.0);
  server.reset();
}

// A recording parked by a preserve stop is finalised by an empty rebuild (its display has no
// capture any more) and by the server's shutdown.
TEST_F(HostRecordingXvfbTest, ParkedRecordingIsFinalisedByAnEmptyRebuildAndByShutdown) {
  testing::FakeDiscovery discovery;
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "empty rebuild");
    for (const auto& f : mp4Files(dir_)) fs::remove(f);
    auto server = makeServer(discovery);
    ASSERT_TRUE(server->createSession("a", std::make_shared<testing::FakePeer>(), {}, "viewer"));
    server->startStreaming("a", false);
    const int32_t id = server->recordingCaptureId();
    ASSERT_GE(id, 0);
    ASSERT_TRUE(recorded(id, 20, 40));
    server->stopSession("a", StopMode::kPreserve);
    EXPECT_FALSE(CaptureIsRecording(id));
    {
      testing::LogCapture log;
      if (shutdown) {
        server.reset();
        EXPECT_TRUE(
            log.has("Recording finalized from pending state (was paused during display switch)"));
      } else {
        server->rebuildPipelines({}, {});
        EXPECT_TRUE(log.has("[REBUILD] Recording target display 0 not re-acquired — finalizing"));
        EXPECT_EQ(server->recordingCaptureId(), -1);
      }
      EXPECT_TRUE(log.has("Recording audio stopped"));
    }
    const auto files = mp4Files(dir_);
    ASSERT_EQ(files.size(), 1U);
    expectPlayable(files[0], 0.5);
    server.reset();
  }
}

}  // namespace
}  // namespace quendix::host
