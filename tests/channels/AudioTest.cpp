// The audio datagram, the capture's targets and block handling, the jitter queue and the
// remote-audio rules, over fake devices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channels/AudioCapture.h"
#include "channels/AudioPacketHeader.h"
#include "channels/AudioPlayer.h"
#include "channels/AudioRemoteState.h"
#include "channels/AudioTestSupport.h"
#include "channels/OpusCodec.h"
#include "platform/fake/FakeAudio.h"

namespace quendix::channels {
namespace {

using testing::LogLines;
using testing::waitFor;

// Pins the byte layout in both directions. The sequence 0x1234 is stored low byte first, as 34 12,
// at offsets 2 and 20; the payload length 3 is at offset 22 and the payload begins at 32, so the
// datagram is 35 bytes long.
TEST(AudioPacketHeaderTest, GoldenBytes) {
  const uint8_t payload[] = {0xAA, 0xBB, 0xCC};
  const auto d = AudioPacketHeader::build(0x1234, 1234.5, payload, sizeof(payload));
  const std::vector<uint8_t> expected = {
      0x20, 0x00, 0x34, 0x12, 0xE0, 0x01, 0x02, 0x00,  // type, reserved, sequence, format
      0x00, 0x00, 0x00, 0x00,                          // reserved
      0x00, 0x00, 0x00, 0x00, 0x00, 0x4A, 0x93, 0x40,  // 1234.5 as a little-endian double
      0x34, 0x12, 0x03, 0x00,                          // sequence copy, payload length
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // reserved
      0xAA, 0xBB, 0xCC};
  EXPECT_EQ(d, expected);
  const auto h = AudioPacketHeader::parse(d.data(), d.size());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sequence, 0x1234);
  EXPECT_EQ(h->payloadLength, 3);
  EXPECT_EQ(h->captureTimeMs, 1234.5);
}

TEST(AudioPacketHeaderTest, ParseRefusesWhatThePlayerMustNotSee) {
  const uint8_t payload[] = {1, 2, 3, 4};
  const auto good = AudioPacketHeader::build(7, 0, payload, sizeof(payload));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  // Copies the good datagram and overwrites one byte, so each case differs from an accepted one in
  // a single respect.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  // The good datagram is 36 bytes: 32 of header and 4 of payload, with the length in byte 22. A
  // length of 5 would need 37 bytes and is refused; a length of 3 leaves one spare byte at the
  // end, which is tolerated.
  const Case cases[] = {
      {"whole", good, true},
      {"payload length 0", with(22, 0), false},
      {"payload past the end", with(22, 5), false},
      {"one byte short", cut(good.size() - 1), false},
      {"header only", cut(32), false},
      {"shorter than a header", cut(31), false},
      {"probe marker", with(0, 0xFE), false},
      {"no audio bit", with(0, 0x01), false},
      {"shorter payload than the datagram", with(22, 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioPacketHeader::parse(c.bytes.data(), c.bytes.size()).has_value(), c.accepted)
        << c.name;
  }
  EXPECT_FALSE(AudioPacketHeader::parse(nullptr, 0));
}

// A capture on a scripted source, with the datagrams of one target and the raw blocks kept.
class AudioCaptureTest : public ::testing::Test {
 protected:
  AudioCaptureTest() : source(std::make_shared<platform::FakeAudioSource>()) {}
  // The stop has to happen here, in the destructor body. Members are destroyed in reverse order,
  // so the datagrams, the samples and the mutex would go before the capture, while its callbacks
  // could still be using them.
  ~AudioCaptureTest() override {
    if (capture) capture->stop();
  }

  // Builds a new capture on the current source. The factory holds its own copy of the shared
  // pointer, so replacing the source later affects only captures made afterwards. Targets belong
  // to the capture, so they must be added again after each call.
  AudioCapturePulse& make() {
    capture = std::make_unique<AudioCapturePulse>(
        [s = source] { return std::make_unique<platform::FakeAudioCaptureDevice>(s); });
    capture->setPcmCallback([this](const float* samples, uint32_t frames) {
      std::lock_guard lock(mutex);
      pcm.insert(pcm.end(), samples, samples + frames * 2);
      ++blocks;
    });
    return *capture;
  }
  // Needs make() first, as it uses the capture directly. All ids registered here write into the
  // same vector.
  void listen(const std::string& id) {
    capture->addTarget(id, [this](std::vector<uint8_t> d) {
      std::lock_guard lock(mutex);
      datagrams.push_back(std::move(d));
    });
  }
  size_t blockCount() {
    std::lock_guard lock(mutex);
    return blocks;
  }
  size_t datagramCount() {
    std::lock_guard lock(mutex);
    return datagrams.size();
  }

  std::shared_ptr<platform::FakeAudioSource> source;
  std::unique_ptr<AudioCapturePulse> capture;
  std::mutex mutex;
  std::vector<float> pcm;
  size_t blocks = 0;
  std::vector<std::vector<uint8_t>> datagrams;
};

// Mono is copied to both sides, stereo passes unchanged, and of six channels the first two are
// taken without mixing in the others: a frame of 0.1 to 0.6 gives 0.1 and 0.2.
TEST_F(AudioCaptureTest, ChannelsBecomeStereo) {
  struct Case {
    int32_t channels;
    std::vector<float> frame;
    float left, right;
  };
  const Case cases[] = {
      {1, {0.25f}, 0.25f, 0.25f},
      {2, {0.25f, -0.5f}, 0.25f, -0.5f},
      {6, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 0.1f, 0.2f},
  };
  for (const auto& c : cases) {
    source = std::make_shared<platform::FakeAudioSource>();
    source->format.channels = c.channels;
    std::vector<float> block;
    for (int i = 0; i < 960; ++i) block.insert(block.end(), c.frame.begin(), c.frame.end());
    // Pushed before the start, so the capture finds exactly one block of 960 frames waiting.
    source->push(block);
    {
      // The fixture lives through all the cases, so the samples and the count of the previous one
      // must be cleared before the next capture runs.
      std::lock_guard lock(mutex);
      pcm.clear();
      blocks = 0;
    }
    make().start();
    ASSERT_TRUE(waitFor([&] { return blockCount() == 1; })) << c.channels;
    capture->stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(pcm.size(), 1920u);
    EXPECT_EQ(pcm[0], c.left) << c.channels;
    EXPECT_EQ(pcm[1], c.right) << c.channels;
    // Indexes 1918 and 1919 are the last of the 960 stereo frames; checking them as well as the
    // first shows that the channel step holds to the end of the block.
    EXPECT_EQ(pcm[1918], c.left) << c.channels;
    EXPECT_EQ(pcm[1919], c.right) << c.channels;
  }
}

TEST_F(AudioCaptureTest, SilenceIsEncodedAndSequenceAdvancesWithoutTargets) {
  // Uneven reads: 500 + 460 frames make the first 20 ms block, 960 more the second.
  source->push(std::vector<float>(1000, 0.0f));
  source->push(std::vector<float>(920, 0.0f));
  source->push(std::vector<float>(1920, 0.0f));
  make().start();
  ASSERT_TRUE(waitFor([&] { return blockCount() == 2; }));
  // Waited for separately, because the block count alone does not show that the sequence has moved
  // on. It advances with each block even when nobody receives a datagram.
  ASSERT_TRUE(waitFor([&] { return capture->nextSequence() == 2; }));
  EXPECT_TRUE(capture->started());
  EXPECT_TRUE(capture->startDone());
  EXPECT_EQ(datagramCount(), 0u);

  listen("a");
  // Blocks 0 and 1 went by without a target, so the first datagram a late target gets carries
  // sequence 2.
  source->push(std::vector<float>(1920, 0.0f));
  ASSERT_TRUE(waitFor([&] { return datagramCount() == 1; }));
  std::lock_guard lock(mutex);
  const auto& d = datagrams[0];
  ASSERT_GT(d.size(), 32u);
  EXPECT_EQ(d[2], 2);  // the sequence before the increment, at 2 and at 20
  EXPECT_EQ(d[20], 2);
  EXPECT_EQ(std::memcmp(d.data() + 4, "\xE0\x01\x02\x00", 4), 0);
  // The length is put together low byte first and must cover all that follows the 32-byte header.
  EXPECT_EQ(d[22] | (d[23] << 8), static_cast<int>(d.size() - 32));
}

TEST_F(AudioCaptureTest, TargetsAreAddedOnceAndEachGetsItsOwnCopy) {
  LogLines log;
  make();
  listen("a");
  // The second add under the same id is ignored: the count stays at one, nothing more is logged,
  // and a single block later yields one datagram in the vector, not two.
  listen("a");
  std::vector<std::vector<uint8_t>> second;
  capture->addTarget("b", [&](std::vector<uint8_t> d) {
    std::lock_guard lock(mutex);
    second.push_back(std::move(d));
  });
  EXPECT_EQ(capture->targetCount(), 2u);
  EXPECT_EQ(log.count("addTarget: a (queued, total=1)"), 1);
  EXPECT_EQ(log.count("addTarget: b (queued, total=2)"), 1);
  capture->removeTarget("nobody");
  EXPECT_EQ(log.count("removeTarget"), 0);

  capture->start();
  source->push(std::vector<float>(1920, 0.1f));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mutex);
    return datagrams.size() == 1 && second.size() == 1;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(datagrams[0], second[0]);
    // Equal bytes at different addresses: each callback owns its vector and may move or change it
    // without touching the other's.
    EXPECT_NE(datagrams[0].data(), second[0].data());
  }
  capture->removeTarget("a");
  EXPECT_EQ(log.count("removeTarget: a (remaining=1)"), 1);
  EXPECT_TRUE(capture->hasTargets());
  capture->removeTarget("b");
  EXPECT_FALSE(capture->hasTargets());
}

TEST_F(AudioCaptureTest, UnknownEndpointFallsBackToTheDefault) {
  LogLines log;
  // Leaves "no_such_sink" out of the ids the source knows, so opening it fails and the capture
  // goes on to the default.
  source->knownIds = {"sink_a"};
  make().start("no_such_sink");
  ASSERT_TRUE(waitFor([&] { return capture->startDone(); }));
  EXPECT_TRUE(capture->started());
  EXPECT_EQ(log.count("Open of audio endpoint no_such_sink failed: No such entity — falling "
                      "back to default"),
            1);
  capture->stop();
  EXPECT_EQ(log.count("stopped"), 1);

  // A running capture keeps its endpoint: a second start with another id changes nothing.
  make().start("sink_a");
  ASSERT_TRUE(waitFor([&] { return capture->startDone(); }));
  // Starting while running reports success but does not open "other", which is why that id is
  // missing from the list of opened endpoints below.
  EXPECT_TRUE(capture->start("other"));
  capture->stop();
  std::lock_guard lock(source->mutex);
  // The empty string is the default endpoint, tried right after the unknown one.
  EXPECT_EQ(source->opened, (std::vector<std::string>{"no_such_sink", "", "sink_a"}));
}

TEST_F(AudioCaptureTest, FailedStartIsReportedAndEndsTheThread) {
  LogLines log;
  source->failDefault = true;
  make().start();
  // startDone() becomes true on failure as well, so a caller waiting on it does not hang;
  // started() stays false.
  ASSERT_TRUE(waitFor([&] { return capture->startDone(); }));
  EXPECT_FALSE(capture->started());
  ASSERT_TRUE(waitFor([&] { return !capture->isRunning(); }));
  EXPECT_EQ(log.count("Default audio endpoint failed"), 1);
}

TEST_F(AudioCaptureTest, DeviceLossEndsCaptureAndStartWorksAgain) {
  make().start();
  ASSERT_TRUE(waitFor([&] { return capture->started(); }));
  source->lose();
  ASSERT_TRUE(waitFor([&] { return !capture->isRunning(); }));
  {
    std::lock_guard lock(source->mutex);
    // Cleared under the source's mutex before the restart, so the device opened next does not find
    // the loss still set.
    source->lost = false;
  }
  // The ended thread is still joinable; starting over it must not end the process.
  ASSERT_TRUE(capture->start());
  ASSERT_TRUE(waitFor([&] { return capture->started(); }));
  source->push(std::vector<float>(1920, 0.0f));
  ASSERT_TRUE(waitFor([&] { return blockCount() == 1; }));
}

TEST_F(AudioCaptureTest, PcmCallbackMayChangeWhileCapturing) {
  make().start();
  ASSERT_TRUE(waitFor([&] { return capture->started(); }));
  std::atomic<int> seen{0};
  // Swaps the callback in and out while blocks are being delivered. How many blocks meet a
  // callback here depends on timing, so nothing is checked inside the loop.
  for (int i = 0; i < 50; ++i) {
    source->push(std::vector<float>(1920, 0.0f));
    capture->setPcmCallback([&](const float*, uint32_t) { ++seen; });
    capture->setPcmCallback({});
  }
  // This callback stays in place and one more block follows it, so at least one call is certain
  // whatever the loop above caught.
  capture->setPcmCallback([&](const float*, uint32_t) { ++seen; });
  source->push(std::vector<float>(1920, 0.0f));
  EXPECT_TRUE(waitFor([&] { return seen.load() > 0; }));
}

// One Opus packet of 20 ms of a quiet tone.
std::vector<uint8_t> opusPacket() {
  // Encoded once, on the first call, and returned as a copy each time.
  static const std::vector<uint8_t> packet = [] {
    int err = 0;
    auto enc = OpusAudioEncoder::create(48000, 2, err);
    std::vector<float> pcm(1920);
    for (size_t i = 0; i < 960; ++i) {
      // Both channels get the same sample, at 2i and 2i + 1; 960 frames at 48000 Hz are 20 ms.
      pcm[2 * i] = pcm[2 * i + 1] =
          0.1f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000));
    }
    std::vector<uint8_t> out(4000);
    const int32_t n = enc->encode(pcm.data(), out.data(), out.size());
    // A failed encode gives an empty packet instead of a bad size; the first queue test asserts
    // that the packet is not empty before relying on it.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }();
  return packet;
}

// A player without a device or thread: the tests push packets and pull samples themselves, so the
// state of the queue after each step is exact. start() does not create the decoder here, so
// initDecoder() must be called before packets are accepted.
class JitterQueue : public AudioPlayer {
 public:
  bool start(int32_t, int32_t) override { return true; }
  void stop() override {}
  [[nodiscard]] bool isRunning() const override { return false; }
  void push(std::initializer_list<int> seqs) {
    const auto p = opusPacket();
    // Each number carries the same valid packet, since these tests look only at the order of the
    // sequences.
    for (int s : seqs) pushPacket(p.data(), p.size(), static_cast<uint16_t>(s));
  }
  // By default takes 960 frames, which is exactly one queued packet.
  void play(size_t frames = 960) {
    std::vector<float> out(frames * 2);
    readSamples(out.data(), frames);
  }
  std::vector<uint16_t> q() const { return queuedSequences(); }
};

using Seqs = std::vector<uint16_t>;

TEST(JitterQueueTest, OrderDuplicatesLateAndOverflow) {
  ASSERT_FALSE(opusPacket().empty());
  JitterQueue j;
  j.push({10});
  EXPECT_TRUE(j.q().empty()) << "no decoder yet";
  ASSERT_TRUE(j.initDecoder(48000, 2));

  // 11 arrives after 12 and is sorted in before it; its second copy is dropped.
  j.push({10, 12, 11, 11});
  EXPECT_EQ(j.q(), (Seqs{10, 11, 12}));

  // The reset forgets what was played before, so each section starts with no lower limit on the
  // sequence.
  j.reset();
  ASSERT_TRUE(j.initDecoder(48000, 2));
  j.push({65535});
  j.play();
  j.push({0, 65535});
  EXPECT_EQ(j.q(), (Seqs{0})) << "0 follows 65535 across the wrap; 65535 itself was played";

  j.reset();
  ASSERT_TRUE(j.initDecoder(48000, 2));
  j.push({5});
  j.play();
  // 5 has been played, so a repeat of 5 and the older 4 come too late; only 6 is still ahead.
  j.push({5, 4, 6});
  EXPECT_EQ(j.q(), (Seqs{6}));

  j.reset();
  ASSERT_TRUE(j.initDecoder(48000, 2));
  j.push({40000, 39990});
  EXPECT_EQ(j.q(), (Seqs{39990, 40000})) << "any start accepted before the first play";

  j.reset();
  ASSERT_TRUE(j.initDecoder(48000, 2));
  // The queue keeps 15 packets. Pushing 1 to 17 drops the oldest two, 1 and 2, and leaves 3 to 17,
  // which is 300 ms of sound.
  for (int s = 1; s <= 17; ++s) j.push({s});
  Seqs expected;
  for (uint16_t s = 3; s <= 17; ++s) expected.push_back(s);
  EXPECT_EQ(j.q(), expected);
}

TEST(JitterQueueTest, PartlyPlayedHeadIsTheBoundary) {
  JitterQueue j;
  ASSERT_TRUE(j.initDecoder(48000, 2));
  j.push({10, 11});
  j.play(480);  // half of frame 10
  // Frame 10 is still queued with 480 frames left to play. 9 would have to go in front of it and
  // is refused; 10 is a duplicate.
  j.push({9, 10});
  EXPECT_EQ(j.q(), (Seqs{10, 11})) << "nothing may slip in ahead of the half-played head";
  j.play(480);
  EXPECT_EQ(j.q(), (Seqs{11}));
  j.play(960 * 3);  // beyond the queue: silence, no overrun
  EXPECT_TRUE(j.q().empty());
}

TEST(JitterQueueTest, EmptyQueuePlaysSilenceAndBadPacketsAreDropped) {
  LogLines log;
  JitterQueue j;
  ASSERT_TRUE(j.initDecoder(48000, 2));
  // Filled with 1.0 so that a sample the call fails to write is noticed. An empty queue still
  // reports the full 960 frames, all of them zero.
  std::vector<float> out(960 * 2, 1.0f);
  EXPECT_EQ(j.readSamples(out.data(), 960), 960u);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  const uint8_t junk[] = {0xFF, 0xFF, 0xFF};
  j.pushPacket(junk, sizeof(junk), 1);
  j.pushPacket(junk, 0, 2);
  EXPECT_TRUE(j.q().empty());
  // Two bad packets but one log line: the packet of length 0 is dropped without a decoder error.
  EXPECT_EQ(log.count("opus_decode_float failed"), 1);
}

TEST(JitterQueueTest, DecoderCreationFailureIsLogged) {
  LogLines log;
  JitterQueue j;
  // Opus accepts only certain sample rates and 12345 is not among them, hence the bad-argument
  // code -1. The failure leaves the object usable: the next call with 48000 succeeds.
  EXPECT_FALSE(j.initDecoder(12345, 2));
  EXPECT_EQ(log.count("opus_decoder_create failed: -1"), 1);
  EXPECT_TRUE(j.initDecoder(48000, 2));
  EXPECT_EQ(log.count("decoder init: 48000Hz 2ch"), 1);
}

TEST(AudioPlayerPulseTest, RendersQueuedFramesAndEndsWhenTheSinkFails) {
  auto sink = std::make_shared<platform::FakeAudioSink>();
  // The test keeps its own reference to the sink, so it can read the samples and set the write
  // failure while the player owns the device.
  AudioPlayerPulse player(
      [sink] { return std::make_unique<platform::FakeAudioOutputDevice>(sink); });
  ASSERT_TRUE(player.start(48000, 2));
  const auto p = opusPacket();
  // Five packets of 960 stereo frames make 9600 floats, the amount waited for below.
  for (uint16_t s = 0; s < 5; ++s) player.pushPacket(p.data(), p.size(), s);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(sink->mutex);
    return sink->samples.size() >= 960 * 2 * 5;
  }));
  {
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->channels, 2);
    float peak = 0;
    for (float v : sink->samples) peak = std::max(peak, std::abs(v));
    // The sample count alone would not tell sound from silence. The tone was encoded at 0.1, and
    // half of that leaves room for the lossy coding.
    EXPECT_GT(peak, 0.05f);
    sink->failWrite = true;
  }
  ASSERT_TRUE(waitFor([&] { return !player.isRunning(); }));
  // Called after the player has already ended by itself; it must still work and leave the queue
  // empty.
  player.stop();
  EXPECT_EQ(player.queuedFrames(), 0u);
}

// Each case runs its steps on a fresh state, then compares the chosen id and the switch. The order
// of the steps matters: switching on picks from the list already there, while a list that arrives
// later is judged by a stricter rule.
TEST(RemoteAudioStateTest, DeviceAndSwitchRules) {
  const std::vector<RemoteAudioDevice> withDefault = {{"a", "A", false}, {"b", "B", true}};
  const std::vector<RemoteAudioDevice> noDefault = {{"a", "A", false}, {"b", "B", false}};
  const std::vector<RemoteAudioDevice> emptyIdDefault = {{"", "X", true}, {"b", "B", false}};
  struct Case {
    const char* name;
    std::function<void(RemoteAudioState&)> steps;
    std::string chosen;
    bool on;
  };
  const Case cases[] = {
      {"on with an empty list", [](auto& s) { s.onRemoteAudioState(true); }, "", true},
      {"on picks the default",
       [&](auto& s) {
         s.onRemoteAudioDevices(withDefault);
         s.onRemoteAudioState(true);
       },
       "b", true},
      {"on without a default picks the first",
       [&](auto& s) {
         // Switching on falls back to the first entry, "a", when no device is flagged as default.
         s.onRemoteAudioDevices(noDefault);
         s.onRemoteAudioState(true);
       },
       "a", true},
      {"a default with an empty id counts as none",
       [&](auto& s) {
         s.onRemoteAudioDevices(emptyIdDefault);
         s.onRemoteAudioState(true);
       },
       "", true},
      {"list while on and unchosen picks its default",
       [&](auto& s) {
         s.onRemoteAudioState(true);
         s.onRemoteAudioDevices(withDefault);
       },
       "b", true},
      {"list while on without a default stays empty",
       [&](auto& s) {
         s.onRemoteAudioState(true);
         // Unlike switching on, a list that arrives while on does not fall back to its first
         // entry: without a default the choice stays empty.
         s.onRemoteAudioDevices(noDefault);
       },
       "", true},
      {"list while off chooses nothing", [&](auto& s) { s.onRemoteAudioDevices(withDefault); }, "",
       false},
      {"off empties the choice",
       [&](auto& s) {
         s.onRemoteAudioDevices(withDefault);
         s.onRemoteAudioState(true);
         s.onRemoteAudioState(false);
       },
       "", false},
      {"on keeps an earlier choice",
       [&](auto& s) {
         s.onRemoteAudioDevices(withDefault);
         s.onRemoteAudioState(true);
         // The second list has no default and starts with "a", yet "b" stays chosen through both
         // the new list and the repeated switch-on.
         s.onRemoteAudioDevices(noDefault);
         s.onRemoteAudioState(true);
       },
       "b", true},
  };
  for (const auto& c : cases) {
    RemoteAudioState s;
    int rebuilds = 0;
    // Set before the steps run, so their rebuilds are counted. Each case must cause at least one,
    // even the list that arrives while audio is off and changes no choice.
    s.rebuildMenu = [&] { ++rebuilds; };
    c.steps(s);
    EXPECT_EQ(s.deviceId(), c.chosen) << c.name;
    EXPECT_EQ(s.active(), c.on) << c.name;
    EXPECT_GT(rebuilds, 0) << c.name;
  }
}

}  // namespace
}  // namespace quendix::channels
