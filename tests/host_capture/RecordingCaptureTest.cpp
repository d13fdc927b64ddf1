// A recording on a registered capture: the encode pass feeds it, detach and attach move it,
// the stop finalises it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ScriptedCapture.h"
#include "host_capture/CaptureBackend.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/Recording.h"
#include "host_capture/RecordingFixture.h"

namespace quendix::host {
namespace {

namespace fs = std::filesystem;
using testing::imageStep;
using testing::ScriptedBackend;

// Runs one recording through the capture interface with scripted images: a capture with one UDP
// target starts it, feeds it, gives it up, takes it back and stops it. The finished file is then
// read back with ffmpeg and ffprobe. Each batch of images must drain before the next step, because
// the checks look at what the encode pass has already done.
constexpr int64_t kFrameNs = 1000000000LL / 30;

TEST(RecordingCaptureTest, TheEncodePassFeedsTheRecordingUntilItStops) {
  const fs::path dir = fs::temp_directory_path() / ("qx-reccap-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "c.mp4").string();
  ScriptedBackend backend;
  CaptureSetBackend(backend.make());
  CaptureStartParams p;
  p.fps = 30;
  const int32_t id = CaptureStart(p);
  ASSERT_GT(id, 0);
  ASSERT_NE(CaptureAddUdpTarget(id, "v1", 0, 2000000, 30, 0), 0);
  ASSERT_TRUE(CaptureSetUdpTargetAddress(id, "v1", "127.0.0.1", 9));

  ASSERT_TRUE(CaptureStartRecording(id, path));
  EXPECT_TRUE(CaptureIsRecording(id));
  EXPECT_TRUE(CaptureStartRecording(id, path));  // already recording: nothing new
  for (int i = 0; i < 30; ++i) {
    backend.script->add(imageStep(kFrameNs, {{0, 0, 64, 48}}, static_cast<uint8_t>(0x20 + i)));
  }
  ASSERT_TRUE(backend.script->waitDrained(std::chrono::milliseconds(30000)));
  // This copy is kept for the end: once the recording stops, the capture's own status reads zero
  // again.
  const RecordingStatus st = CaptureGetRecordingStatus(id);
  EXPECT_TRUE(st.encoderReady);
  EXPECT_GT(st.framesEncoded, 5U);
  EXPECT_EQ(st.videoSamples, st.framesEncoded);

  std::shared_ptr<Recording> parked = CaptureDetachRecording(id);
  ASSERT_NE(parked, nullptr);
  EXPECT_TRUE(parked->status().paused);
  EXPECT_FALSE(CaptureIsRecording(id));
  // The move gives up the test's only reference, so from here on the recording is reached through
  // the capture id again.
  CaptureAttachRecording(id, std::move(parked));
  EXPECT_TRUE(CaptureIsRecording(id));
  EXPECT_FALSE(CaptureGetRecordingStatus(id).paused);
  for (int i = 0; i < 10; ++i) {
    backend.script->add(imageStep(kFrameNs, {{0, 0, 64, 48}}, static_cast<uint8_t>(0x80 + i)));
  }
  ASSERT_TRUE(backend.script->waitDrained(std::chrono::milliseconds(30000)));
  CaptureStopRecording(id);
  EXPECT_FALSE(CaptureIsRecording(id));
  EXPECT_EQ(CaptureGetRecordingStatus(id).framesEncoded, 0U);
  CaptureStop(id);
  CaptureSetBackend(nullptr);

  // Decoding has to wait for the stop above, which finalises the file.
  EXPECT_EQ(test::decodeErrors(path), "");
  const std::string packets = test::runCapture(
      "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + path +
      "'");
  // st was taken before the detach, so a higher packet count shows that images sent after the
  // attach went into this same file.
  EXPECT_GT(std::stoi(packets), static_cast<int>(st.videoSamples));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quendix::host
