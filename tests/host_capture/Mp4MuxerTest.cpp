// The muxer's rules over a writer that records every call.
#include <gtest/gtest.h>

#include <vector>

#include "host_capture/Mp4Muxer.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

struct Call {
  char kind;  // 'c' create, 'b' begin, 'v' video, 'a' audio, 'x' cut, 'f' finish
  int64_t pts = 0;
  int64_t duration = 0;
  bool key = false;
  std::vector<uint8_t> bytes;
  static Call of(char k, int64_t pts = 0, int64_t duration = 0) {
    Call c{k, pts, duration, false, {}};
    return c;
  }
};

class RecordingWriter final : public platform::Mp4Writer {
 public:
  explicit RecordingWriter(std::vector<Call>& calls) : calls_(calls) {}
  bool create(const std::string&, std::string&) override {
    calls_.push_back(Call::of('c'));
    return true;
  }
  void setAudio(const platform::Mp4AudioConfig&) override { audio = true; }
  bool begin(uint32_t, uint32_t, const std::vector<uint8_t>& sets, std::string&) override {
    calls_.push_back({'b', 0, 0, false, sets});
    return true;
  }
  bool writeVideo(const uint8_t* d, size_t n, int64_t pts, int64_t dur, bool key,
                  std::string&) override {
    calls_.push_back({'v', pts, dur, key, std::vector<uint8_t>(d, d + n)});
    return true;
  }
  bool writeAudio(const uint8_t*, size_t, int64_t pts, int64_t dur, std::string&) override {
    calls_.push_back(Call::of('a', pts, dur));
    return true;
  }
  bool cutFragment(std::string&) override {
    calls_.push_back(Call::of('x'));
    return true;
  }
  bool finish(std::string&) override {
    calls_.push_back(Call::of('f'));
    return true;
  }
  bool audio = false;

 private:
  std::vector<Call>& calls_;
};

const std::vector<uint8_t> kP = {0, 0, 0, 1, 0x41, 0x9a, 1, 2, 3};
const std::vector<uint8_t> kIdrBare = {0, 0, 0, 1, 0x65, 0x88, 1, 2, 3};
const std::vector<uint8_t> kIdr = {0, 0,    0,    1,    0x67, 0x64, 0, 0x1f, 0xac, 0,    0,    0,
                                   1, 0x68, 0xee, 0x3c, 0x80, 0,    0, 1,    0x65, 0x88, 0x84, 9};

class Mp4MuxerTest : public ::testing::Test {
 protected:
  Mp4Muxer& open(bool withAudio) {
    auto w = std::make_unique<RecordingWriter>(calls);
    writer = w.get();
    muxer = std::make_unique<Mp4Muxer>(std::move(w), clock);
    EXPECT_TRUE(
        muxer->open("/nonexistent-dir/x.mp4", 640, 360, withAudio ? 48000 : 0, withAudio ? 2 : 0));
    if (withAudio) muxer->setAudioConfig(platform::Mp4AudioConfig{});
    return *muxer;
  }
  void video(const std::vector<uint8_t>& au, double ptsMs, bool key = false) {
    muxer->writeVideo(au.data(), static_cast<uint32_t>(au.size()), key, ptsMs);
  }
  std::vector<Call> of(char kind) const {
    std::vector<Call> r;
    for (const auto& c : calls) {
      if (c.kind == kind) r.push_back(c);
    }
    return r;
  }
  std::vector<Call> calls;
  RecordingWriter* writer = nullptr;
  platform::FakeClock clock;
  std::unique_ptr<Mp4Muxer> muxer;
};

TEST_F(Mp4MuxerTest, FileStartsAtTheFirstKeyframeWithParameterSets) {
  Mp4Muxer& m = open(true);
  const uint8_t aac[4] = {1, 2, 3, 4};
  video(kP, 0);
  m.appendAudioFrame(aac, 4);
  video(kIdrBare, 10);   // an IDR before any SPS/PPS: skipped
  video({0, 0, 1}, 11);  // too short: ignored, not counted
  m.appendAudioFrame(aac, 4);
  video(kIdr, 40);
  clock.advanceMs(7);
  m.appendAudioFrame(aac, 4);
  EXPECT_EQ(m.counters().videoSkippedBeforeIdr, 2U);
  EXPECT_EQ(m.counters().audioSkippedBeforeIdr, 2U);
  EXPECT_EQ(m.counters().audioDelayMs, 7U);
  const auto begins = of('b');
  ASSERT_EQ(begins.size(), 1U);
  const std::vector<uint8_t> sets = {0, 0, 0, 1, 0x67, 0x64, 0,    0x1f, 0xac,
                                     0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};
  EXPECT_EQ(begins[0].bytes, sets);
  EXPECT_TRUE(of('v').empty());  // a sample waits for the next one to know its duration
  EXPECT_TRUE(writer->audio);

  ::testing::internal::CaptureStderr();
  m.close();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Mp4Muxer] closed: 1 video samples, 1 audio samples, 4 audio bytes, 2 skipped "
            "pre-IDR, 2 audio skipped pre-IDR, sps=5 pps=4\n");
  const auto v = of('v');
  ASSERT_EQ(v.size(), 1U);
  EXPECT_EQ(v[0].pts, 0);
  EXPECT_EQ(v[0].duration, 16);  // a lone sample
  EXPECT_TRUE(v[0].key);
  EXPECT_EQ(v[0].bytes, kIdr);  // the whole access unit, parameter sets in-band
  EXPECT_EQ(calls.back().kind, 'f');
}

TEST_F(Mp4MuxerTest, VideoTimesAreWholeMillisecondsThatStrictlyIncrease) {
  open(false);
  struct Case {
    double ptsMs;
    int64_t time, duration;
  };
  // Each sample lasts until the next one; the last lasts as long as the gap before it.
  const Case cases[] = {
      {100.0, 0, 33},   // the first keyframe: time 0
      {133.9, 33, 1},   // whole ms of 33.9
      {133.9, 34, 1},   // a tie: +1
      {120.0, 35, 65},  // going back: +1
      {200.4, 100, 65},
  };
  video(kIdr, cases[0].ptsMs);
  for (size_t i = 1; i < std::size(cases); ++i) video(kP, cases[i].ptsMs);
  ::testing::internal::CaptureStderr();
  muxer->close();
  (void)::testing::internal::GetCapturedStderr();
  const auto v = of('v');
  ASSERT_EQ(v.size(), std::size(cases));
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].pts, cases[i].time) << i;
    EXPECT_EQ(v[i].duration, cases[i].duration) << i;
    EXPECT_EQ(v[i].key, i == 0) << i;
  }
}

TEST_F(Mp4MuxerTest, FragmentsAreCutOnceASecondAcrossBothTracks) {
  Mp4Muxer& m = open(true);
  const uint8_t aac[3] = {1, 2, 3};
  video(kIdr, 0);
  for (int i = 1; i <= 75; ++i) video(kP, i * 33.4);        // to 2505 ms
  for (int i = 0; i < 60; ++i) m.appendAudioFrame(aac, 3);  // 60 × 1024 samples = 1280 ms
  // Video cuts before 1002 and 2004; audio cuts before its first frame at ≥ 3004 ms: none.
  std::string order;
  for (const auto& c : calls) {
    if (c.kind == 'x') order += 'x';
  }
  EXPECT_EQ(order, "xx");
  // No sample reaches past the next one, across cuts too: a reader summing durations meets
  // each fragment's first time exactly.
  const auto v = of('v');
  ASSERT_EQ(v.size(), 75U);  // the newest waits for its successor
  for (size_t i = 0; i + 1 < v.size(); ++i) EXPECT_EQ(v[i].pts + v[i].duration, v[i + 1].pts) << i;
  const auto a = of('a');
  ASSERT_EQ(a.size(), 60U);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].pts, static_cast<int64_t>(i) * 1024);
    EXPECT_EQ(a[i].duration, 1024);
  }
  // After a pause the next frame follows the video clock.
  clock.advanceMs(4000);
  m.resumeAfterPause();
  m.appendAudioFrame(aac, 3);
  EXPECT_EQ(of('a').back().pts, 4000 * 48);
  EXPECT_EQ(of('x').size(), 3U);
}

TEST_F(Mp4MuxerTest, NoKeyframeWritesNoHeader) {
  Mp4Muxer& m = open(false);
  video(kP, 0);
  video(kP, 33);
  ::testing::internal::CaptureStderr();
  m.close();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("2 skipped pre-IDR"), std::string::npos);
  EXPECT_TRUE(of('b').empty());
  EXPECT_EQ(calls.back().kind, 'f');
  video(kIdr, 66);  // closed: ignored
  EXPECT_TRUE(of('v').empty());
}

}  // namespace
}  // namespace quendix::host
