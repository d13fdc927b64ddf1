// Recordings with real x264, libavcodec's AAC and libavformat, checked with ffprobe/ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host_capture/CaptureInterface.h"
#include "host_capture/Recording.h"
#include "host_capture/RecordingFixture.h"

namespace quendix::host {
namespace {

namespace fs = std::filesystem;
using test::decodeErrors;
using test::FakePcmSource;
using test::runCapture;
using test::SyntheticFrame;

// Records synthetic pictures and sound on a fake clock and reads the resulting files back with
// ffprobe and ffmpeg. The fixture holds the directory, the clock and two running counters, so
// several calls to feed continue one timeline of picture and sound. Most tests finalise the
// recording before they probe the file; the full-disk test lets it go out of scope, and the last
// one kills a separate writer process. The frame time is cut to whole nanoseconds, 33333333, so
// 300 frames end 100 ns short of 10 s.
constexpr int64_t kFrameNs = 1000000000LL / 30;

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's directories, which TearDown deletes whole.
    dir_ = fs::temp_directory_path() /
           ("qx-rec-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static RecordingEncoderParams params(uint32_t w, uint32_t h) {
    RecordingEncoderParams p;
    p.width = w;
    p.height = h;
    p.fps = 30;
    p.threads = 1;
    p.slices = 1;
    return p;
  }

  // Frames at 30 fps on the fake clock, with sound kept level with the video clock.
  void feed(Recording& rec, SyntheticFrame& f, int frames, FakePcmSource* pcm, uint8_t y = 80) {
    for (int i = 0; i < frames; ++i) {
      // drawn_ outlives the call, so the box moves on 4 pixels per frame across calls; paint wraps
      // it, and at width 320 frame 80 is back at column 0.
      f.paint(y, 128, 128, static_cast<uint32_t>(drawn_ * 4));
      ++drawn_;
      // Encoding comes before the clock moves, so the first frame falls on the clock's starting
      // time.
      rec.encodeFrame(f.luma(), f.chroma(), f.width);
      clock_.advanceNs(kFrameNs);
      if (pcm != nullptr) pumpAudio(*pcm);
    }
  }
  void pumpAudio(FakePcmSource& pcm) {
    // The target grows by one frame time per call and whole 20 ms blocks are sent until it is
    // reached. The first call needs 33.3 ms and sends two blocks (40 ms), the second needs 66.7 ms
    // and sends two more (80 ms), the third needs just under 100 ms and sends one.
    soundNs_ += kFrameNs;
    while (static_cast<int64_t>(pcm.emitted) * 1000000000LL / 48000 < soundNs_) pcm.emit(960);
  }

  nlohmann::json probe(const std::string& path, const std::string& extra = "") {
    const std::string out = runCapture(
        "ffprobe -v error -count_packets -show_entries "
        "stream=codec_name,profile,sample_rate,channels,nb_read_packets,width,height:"
        "format=duration " +
        extra + " -of json '" + path + "' 2>/dev/null");
    // With exceptions off, unreadable output gives a discarded value instead of a throw;
    // contains() is false on it, so callers can check that first.
    return nlohmann::json::parse(out, nullptr, false);
  }

  fs::path dir_;
  platform::FakeClock clock_;
  int drawn_ = 0;
  int64_t soundNs_ = 0;
};

TEST_F(RecordingTest, TenSecondsWithSoundGiveACleanH264AndAacFile) {
  std::atomic<bool> soundStopped{false};
  auto pcmOwned = std::make_unique<FakePcmSource>();
  pcmOwned->stoppedOut = &soundStopped;
  // Ownership moves into the recording below; this pointer lets the test go on pushing sound and
  // is not used after finalize.
  FakePcmSource* pcm = pcmOwned.get();
  auto rec =
      Recording::start(1, (dir_ / "f.mp4").string(), params(320, 180), clock_, std::move(pcmOwned));
  ASSERT_NE(rec, nullptr);
  SyntheticFrame f(320, 180);
  feed(*rec, f, 299, pcm);
  // The last frame has a colour of its own.
  f.paint(220, 128, 128, 0);
  rec->encodeFrame(f.luma(), f.chroma(), f.width);
  clock_.advanceNs(kFrameNs);
  pumpAudio(*pcm);
  const RecordingStatus st = rec->status();
  EXPECT_EQ(st.videoSamples, 300U);
  EXPECT_EQ(st.framesEncoded, 300U);
  // Ten seconds are 500 blocks of 960, or 480000 samples; at 1024 samples per AAC frame that makes
  // 468 full frames, so 460 leaves room for encoder delay.
  EXPECT_GT(st.audioSamples, 460U);
  EXPECT_EQ(st.audioSkippedBeforeIdr, 0U);
  EXPECT_FALSE(st.writeFailed);
  rec->finalize();
  EXPECT_TRUE(soundStopped);

  const std::string path = (dir_ / "f.mp4").string();
  const nlohmann::json j = probe(path);
  ASSERT_TRUE(j.contains("streams")) << j.dump();
  ASSERT_EQ(j["streams"].size(), 2U) << j.dump();
  const auto& v = j["streams"][0];
  const auto& a = j["streams"][1];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["profile"], "High");
  EXPECT_EQ(v["nb_read_packets"], "300");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["profile"], "LC");
  EXPECT_EQ(a["sample_rate"], "48000");
  EXPECT_EQ(a["channels"], 2);
  const double duration = std::stod(j["format"]["duration"].get<std::string>());
  EXPECT_NEAR(duration, 10.0, 0.1);
  EXPECT_EQ(decodeErrors(path), "");

  // The last decoded picture, shrunk to 8×8 grey: the colour drawn last.
  const std::string grey = runCapture("ffmpeg -nostdin -v error -i '" + path +
                                      "' -vf scale=8:8 -f rawvideo -pix_fmt gray - 2>/dev/null");
  // One byte per pixel gives 64 bytes per picture. The exact total matters because the checks
  // below find their pictures by counting back from the end.
  ASSERT_EQ(grey.size(), 300U * 64U);
  // Grey output is full range: limited-range luma y becomes (y - 16) × 255 / 219.
  const auto full = [](int y) { return (y - 16) * 255 / 219; };
  // The box covers rows from a quarter to half of the height, so the bottom right pixel shows the
  // plain luma. For 220 the expected grey is 204 × 255 / 219 = 237.
  const auto corner = static_cast<uint8_t>(grey[grey.size() - 1]);  // outside the box
  EXPECT_NEAR(corner, full(220), 8);
  // One picture further back is the last one drawn by feed, with luma 80 and expected grey 74.
  EXPECT_NEAR(static_cast<uint8_t>(grey[grey.size() - 64 - 1]), full(80), 8);
}

TEST_F(RecordingTest, RateFactorAndSizeChangesDecodeCleanlyInOneVideoOnlyStream) {
  const std::string path = (dir_ / "g.mp4").string();
  auto rec = Recording::start(2, path, params(640, 360), clock_, nullptr);
  ASSERT_NE(rec, nullptr);
  SyntheticFrame big(640, 360);
  feed(*rec, big, 30, nullptr);
  rec->reopenEncoder(params(640, 360), 26.0F);  // the viewer streams' rate factor
  feed(*rec, big, 30, nullptr);
  rec->reopenEncoder(params(480, 270), 26.0F);  // a display change
  SyntheticFrame small(480, 270);
  feed(*rec, small, 30, nullptr);
  rec->finalize();

  const nlohmann::json j = probe(path);
  ASSERT_EQ(j["streams"].size(), 1U) << j.dump();
  EXPECT_EQ(j["streams"][0]["codec_name"], "h264");
  // Three runs of 30 frames: neither re-make of the encoder may lose or add a picture.
  EXPECT_EQ(j["streams"][0]["nb_read_packets"], "90");
  EXPECT_EQ(decodeErrors(path), "");
  const std::string sizes =
      runCapture("ffprobe -v error -show_entries frame=width -of csv=p=0 '" + path + "'");
  EXPECT_NE(sizes.find("640"), std::string::npos);
  EXPECT_NE(sizes.find("480"), std::string::npos);
}

TEST_F(RecordingTest, DetachAndAttachContinueOneFileWithSoundBesideThePicture) {
  const std::string path = (dir_ / "d.mp4").string();
  auto pcmOwned = std::make_unique<FakePcmSource>();
  FakePcmSource* pcm = pcmOwned.get();
  auto rec = Recording::start(3, path, params(320, 180), clock_, std::move(pcmOwned));
  ASSERT_NE(rec, nullptr);
  SyntheticFrame f(320, 180);
  feed(*rec, f, 60, pcm);
  rec->detach();
  EXPECT_TRUE(rec->status().paused);
  // feed is not used here: clock and sound move on without a picture, so the gap runs from 2 s to
  // 4 s on both timelines.
  for (int i = 0; i < 60; ++i) {  // 2 s detached: the sound is dropped
    clock_.advanceNs(kFrameNs);
    pumpAudio(*pcm);
  }
  // The recording resumes under another capture id and at another picture size, still in the same
  // file.
  ASSERT_TRUE(rec->attach(4, params(256, 144)));
  SyntheticFrame g(256, 144);
  feed(*rec, g, 60, pcm);
  rec->finalize();

  EXPECT_EQ(decodeErrors(path), "");
  // First packet of each stream after the gap.
  const std::string csv = runCapture(
      "ffprobe -v error -show_entries packet=stream_index,pts_time -of csv=p=0 '" + path + "'");
  double firstVideo = -1, firstAudio = -1;
  int videoBeforeGap = 0;
  std::istringstream lines(csv);
  std::string line;
  while (std::getline(lines, line)) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const int stream = std::stoi(line.substr(0, comma));
    const double t = std::stod(line.substr(comma + 1));
    // 3.5 s lies inside the gap: the 60 pictures before it end near 1.97 s and the next one is due
    // at 4 s.
    if (t < 3.5) {
      videoBeforeGap += stream == 0 ? 1 : 0;
      continue;
    }
    if (stream == 0 && firstVideo < 0) firstVideo = t;
    if (stream == 1 && firstAudio < 0) firstAudio = t;
  }
  // The first picture after the gap keeps its own time; none is pulled back to the pause.
  EXPECT_EQ(videoBeforeGap, 60);
  // A stream with no packet after the gap still has -1 here and fails as well.
  ASSERT_GT(firstVideo, 3.9);
  ASSERT_GT(firstAudio, 3.9);
  EXPECT_NEAR(firstAudio, firstVideo, 0.05);
}

TEST_F(RecordingTest, AnExistingFileIsNeverOverwritten) {
  const std::string path = (dir_ / "quendix_x.mp4").string();
  std::ofstream(path) << "keep";
  auto rec = Recording::start(5, path, params(160, 96), clock_, nullptr);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->path(), (dir_ / "quendix_x_2.mp4").string());
  SyntheticFrame f(160, 96);
  feed(*rec, f, 5, nullptr);
  rec->finalize();
  std::ifstream in(path);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_TRUE(fs::exists(dir_ / "quendix_x_2.mp4"));
}

TEST_F(RecordingTest, AFullDiskLogsOneWriteFailureAndKeepsGoing) {
  ::testing::internal::CaptureStderr();
  {
    // On Linux a write to /dev/full fails with "no space left", so no disk has to be filled. The
    // inner scope destroys the recording before stderr is collected, which puts the closing line
    // into the text.
    auto rec = Recording::start(6, "/dev/full", params(160, 96), clock_, nullptr);
    ASSERT_NE(rec, nullptr);
    SyntheticFrame f(160, 96);
    feed(*rec, f, 90, nullptr);
    EXPECT_TRUE(rec->status().writeFailed);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  size_t count = 0;
  for (size_t at = err.find("[Mp4Muxer] write failed: "); at != std::string::npos;
       at = err.find("[Mp4Muxer] write failed: ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1U) << err;
  EXPECT_NE(err.find("[Mp4Muxer] closed: "), std::string::npos);
}

TEST_F(RecordingTest, SoundVideoAndFinalizeFromThreeThreadsRunClean) {
  const std::string path = (dir_ / "t.mp4").string();
  auto pcm = std::make_unique<FakePcmSource>();
  pcm->threaded = true;
  // The source's thread runs before the recording takes it over; until a callback is set, emit
  // just counts its frames.
  ASSERT_TRUE(pcm->start());
  auto rec = Recording::start(7, path, params(160, 96), clock_, std::move(pcm));
  ASSERT_NE(rec, nullptr);
  // It covers encodeFrame and finalize, while status() and the sound thread run without it, so
  // those calls overlap with the encoding.
  std::mutex recordingMutex;  // the capture's recording lock
  std::thread video([&] {
    SyntheticFrame f(160, 96);
    for (int i = 0; i < 60; ++i) {
      f.paint(static_cast<uint8_t>(40 + i), 128, 128, static_cast<uint32_t>(i));
      std::lock_guard lock(recordingMutex);
      rec->encodeFrame(f.luma(), f.chroma(), f.width);
      clock_.advanceNs(kFrameNs);
    }
  });
  std::thread status([&] {
    for (int i = 0; i < 200; ++i) (void)rec->status();
  });
  video.join();
  status.join();
  {
    std::lock_guard lock(recordingMutex);
    rec->finalize();  // the sound still pushing until it is stopped
  }
  EXPECT_EQ(decodeErrors(path), "");
}

TEST(RecordingInterfaceTest, UnknownCapturesGiveNeutralResults) {
  EXPECT_FALSE(CaptureStartRecording(987654, "/tmp/none.mp4"));
  EXPECT_FALSE(CaptureIsRecording(987654));
  EXPECT_EQ(CaptureDetachRecording(987654), nullptr);
  const RecordingStatus st = CaptureGetRecordingStatus(987654);
  EXPECT_FALSE(st.encoderReady);
  EXPECT_EQ(st.framesEncoded, 0U);
  EXPECT_EQ(st.videoSamples, 0U);
  // Stopping an unknown id must simply return; the check after it shows that the refused start
  // left no file behind.
  CaptureStopRecording(987654);
  EXPECT_FALSE(fs::exists("/tmp/none.mp4"));
}

}  // namespace
}  // namespace quendix::host

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program; it has to stand outside the namespaces to name the
// C library's variable.
extern char** environ;

namespace quendix::host {
namespace {

TEST_F(RecordingTest, AWriterKilledMidFileLeavesEveryFlushedFragmentPlayable) {
  const std::string path = (dir_ / "k.mp4").string();
  const std::string ready = (dir_ / "ready").string();
  // A mutable string, because posix_spawn takes its arguments as char* and not const char*.
  std::string child = QX_RECORDING_CRASH_CHILD;
  char* argv[] = {child.data(), const_cast<char*>(path.c_str()), const_cast<char*>(ready.c_str()),
                  nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The result is kept and asserted after the kill and the wait: an assertion returns from the
  // test at once and would leave the child running.
  const bool wasReady = fs::exists(ready);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(wasReady);
  // A child that had ended by itself, with exit code 1 or 2, would fail here.
  ASSERT_TRUE(WIFSIGNALED(status));

  const nlohmann::json j = probe(path);
  ASSERT_TRUE(j.contains("format")) << j.dump();
  // The child draws 96 frames, about 3.2 s, and dies without finalising; what was flushed up to
  // the cut near 3 s has to be readable.
  EXPECT_GE(std::stod(j["format"]["duration"].get<std::string>()), 2.9);
  EXPECT_EQ(decodeErrors(path), "");
}

}  // namespace
}  // namespace quendix::host
