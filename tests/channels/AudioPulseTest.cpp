// The capture and playback on a real PulseAudio server with null sinks of our own: a 440 Hz
// tone played into a sink is captured from its monitor, Opus-encoded, decoded and measured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/AudioCapture.h"
#include "channels/AudioPacketHeader.h"
#include "channels/AudioPlayer.h"
#include "channels/AudioTestSupport.h"
#include "channels/OpusCodec.h"
#include "platform/AudioDevice.h"

namespace quendix::channels {
namespace {

using testing::LogLines;
using testing::NullSink;
using testing::peakFrequency;
using testing::TonePlayer;
using testing::uniqueName;
using testing::waitFor;

// The sink is loaded before the list is read, so its id has to be in the answer. The loop goes
// through the whole list instead of stopping at the match, because it also counts the entries
// flagged as default.
TEST(AudioPulseTest, ListsOurSinkAmongTheOutputs) {
  REQUIRE_SOUND_SERVER();
  NullSink sink(uniqueName("list"));
  ASSERT_TRUE(sink.loaded());
  const auto endpoints = platform::listOutputEndpoints();
  bool found = false;
  int defaults = 0;
  for (const auto& e : endpoints) {
    found = found || e.id == sink.name();
    defaults += e.isDefault ? 1 : 0;
  }
  EXPECT_TRUE(found);
  // Zero passes as well as one: the test only requires that the flag is not set on two endpoints.
  EXPECT_LE(defaults, 1);
}

TEST(AudioPulseTest, ToneThroughMonitorAndOpusKeepsItsPitch) {
  REQUIRE_SOUND_SERVER();
  NullSink sink(uniqueName("tone"));
  ASSERT_TRUE(sink.loaded());
  AudioCapturePulse capture;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> datagrams;
  // The lock is needed because the datagrams arrive while the wait below is reading the vector's
  // size.
  capture.addTarget("viewer", [&](std::vector<uint8_t> d) {
    std::lock_guard lock(mutex);
    datagrams.push_back(std::move(d));
  });
  LogLines log;
  ASSERT_TRUE(capture.start(sink.name()));
  // startDone() only says that the attempt is over; started() then says whether it succeeded.
  // Checking started() alone right after start() would race with the opening of the device.
  ASSERT_TRUE(waitFor([&] { return capture.startDone(); }));
  ASSERT_TRUE(capture.started());
  EXPECT_EQ(log.count("Using audio endpoint: " + sink.name()), 1);
  {
    TonePlayer tone(sink.name(), 440);
    // A second and a half of sound; the first packets may still be silence.
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(mutex);
      // Each datagram decodes to 960 frames, 20 ms at 48 kHz, so 100 of them hold 2 s, twice the
      // part that is measured.
      return datagrams.size() >= 100;
    }));
  }
  // Stopped before the mutex is taken for decoding, since the callback needs the same mutex to
  // finish.
  capture.stop();

  int err = 0;
  auto decoder = OpusAudioDecoder::create(48000, 2, err);
  ASSERT_TRUE(decoder);
  std::vector<float> pcm;
  std::vector<float> frame;
  uint16_t expectSeq = 0;
  bool firstSeq = true;
  std::lock_guard lock(mutex);
  for (const auto& d : datagrams) {
    const auto h = AudioPacketHeader::parse(d.data(), d.size());
    ASSERT_TRUE(h);
    if (!firstSeq) {
      EXPECT_EQ(h->sequence, expectSeq);
    }
    firstSeq = false;
    // The cast makes the expected number wrap like the 16-bit field: after 65535 comes 0.
    expectSeq = static_cast<uint16_t>(h->sequence + 1);
    // The Opus payload starts at byte 32, right after the header. The result counts frames per
    // channel, so a return of 960 goes with 1920 interleaved floats.
    ASSERT_EQ(decoder->decode(d.data() + 32, h->payloadLength, frame), 960);
    pcm.insert(pcm.end(), frame.begin(), frame.end());
  }
  // The last second holds the tone.
  std::vector<float> tail(pcm.end() - 48000 * 2, pcm.end());
  // The search covers 380 to 500 Hz and the peak must lie within 435 to 445.
  EXPECT_NEAR(peakFrequency(tail, 380, 500), 440, 5);
}

TEST(AudioPulseTest, PlayerIntoOneSinkIsHeardOnItsMonitor) {
  REQUIRE_SOUND_SERVER();
  NullSink a(uniqueName("play_a"));
  NullSink b(uniqueName("play_b"));
  ASSERT_TRUE(a.loaded() && b.loaded());
  // A captures the tone; its datagrams go straight into a player on B; B's monitor is recorded.
  AudioPlayerPulse player({}, b.name());
  // The player starts before the captures because packets pushed before a decoder exists are
  // dropped.
  ASSERT_TRUE(player.start(48000, 2));
  // Declared after the player, so on an early return it is destroyed first and its callback does
  // not outlive the player it refers to.
  AudioCapturePulse fromA;
  fromA.addTarget("viewer", [&](std::vector<uint8_t> d) {
    if (auto h = AudioPacketHeader::parse(d.data(), d.size())) {
      player.pushPacket(d.data() + 32, h->payloadLength, h->sequence);
    }
  });
  AudioCapturePulse fromB;
  std::mutex mutex;
  std::vector<float> recorded;
  fromB.setPcmCallback([&](const float* s, uint32_t frames) {
    std::lock_guard lock(mutex);
    recorded.insert(recorded.end(), s, s + frames * 2);
  });
  ASSERT_TRUE(fromA.start(a.name()));
  ASSERT_TRUE(fromB.start(b.name()));
  ASSERT_TRUE(waitFor([&] { return fromA.started() && fromB.started(); }));
  {
    TonePlayer tone(a.name(), 440);
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(mutex);
      // Counted in floats: 48000 frames x 2 channels x 2 s = 192000. Silence recorded before the
      // tone counts too, so only the last second is measured.
      return recorded.size() >= 48000 * 2 * 2;
    }));
  }
  fromA.stop();
  fromB.stop();
  player.stop();
  std::lock_guard lock(mutex);
  std::vector<float> tail(recorded.end() - 48000 * 2, recorded.end());
  EXPECT_NEAR(peakFrequency(tail, 380, 500), 440, 5);
}

TEST(AudioPulseTest, UnknownSinkFallsBackAndUnloadingEndsCapture) {
  REQUIRE_SOUND_SERVER();
  LogLines log;
  {
    AudioCapturePulse capture;
    // start() returns true even for a name that does not exist; the failed open shows up only in
    // the log, followed by the attempt on the default.
    ASSERT_TRUE(capture.start("qx_no_such_sink"));
    ASSERT_TRUE(waitFor([&] { return capture.startDone(); }));
    EXPECT_EQ(log.count("Open of audio endpoint qx_no_such_sink failed"), 1);
    EXPECT_EQ(log.count("falling back to default"), 1);
  }

  NullSink sink(uniqueName("gone"));
  ASSERT_TRUE(sink.loaded());
  AudioCapturePulse capture;
  ASSERT_TRUE(capture.start(sink.name()));
  ASSERT_TRUE(waitFor([&] { return capture.startDone(); }));
  ASSERT_TRUE(capture.started());
  sink.unload();
  // The stream does not move to another source: the capture ends by itself.
  ASSERT_TRUE(waitFor([&] { return !capture.isRunning(); }));
  EXPECT_EQ(log.count("audio device lost"), 1);

  NullSink again(uniqueName("again"));
  ASSERT_TRUE(again.loaded());
  // The same object is started again without a stop() in between, although its previous run ended
  // by itself.
  ASSERT_TRUE(capture.start(again.name()));
  ASSERT_TRUE(waitFor([&] { return capture.startDone(); }));
  EXPECT_TRUE(capture.started());
  EXPECT_TRUE(capture.isRunning());
}

}  // namespace
}  // namespace quendix::channels
