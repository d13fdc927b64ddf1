// The session's audio player: replaced and dropped on the control worker while the receive
// thread keeps delivering datagrams.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "channels/AudioPlayer.h"
#include "channels/OpusCodec.h"
#include "platform/fake/FakeAudio.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {
namespace {

// Gives the tests one valid Opus packet. The 1920 interleaved floats are 960 stereo samples, 20 ms
// at 48 kHz, which is a frame length Opus accepts. If encode returns zero or less, the result is
// an empty vector, so the caller has to check it before sending.
std::vector<uint8_t> opusPacket() {
  int err = 0;
  auto enc = channels::OpusAudioEncoder::create(48000, 2, err);
  std::vector<float> pcm(1920, 0.05f);
  std::vector<uint8_t> out(4000);
  const int32_t n = enc->encode(pcm.data(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Runs starts and stops on this thread against a steady stream of datagrams on another. Apart from
// the counts, the check is that no delivery touches a player that is being replaced or dropped.
TEST(ViewerAudioTest, PlayerReplacedWhileDatagramsArrive) {
  ViewerController controller;
  auto sink = std::make_shared<platform::FakeAudioSink>();
  std::atomic<int> made{0};
  controller.makeAudioPlayer = [&] {
    ++made;
    return std::make_shared<channels::AudioPlayerPulse>(
        [sink] { return std::make_unique<platform::FakeAudioOutputDevice>(sink); });
  };
  const auto packet = opusPacket();
  ASSERT_FALSE(packet.empty());
  controller.deliverAudio(packet.data(), packet.size(), 1);  // no player yet: dropped

  std::atomic<bool> done{false};
  std::thread receiver([&] {
    // Sixteen bits wide, so a long run wraps from 65535 to 0 and the player sees that too.
    uint16_t seq = 0;
    while (!done) controller.deliverAudio(packet.data(), packet.size(), seq++);
  });
  for (int i = 0; i < 20; ++i) {
    controller.startAudioPlayer(48000, 2);
    ASSERT_TRUE(controller.audioPlayer());
    // Stops in rounds 0, 3, 6 and so on up to 18. In the other rounds the next start finds a live
    // player and has to replace it, so both paths run under load.
    if (i % 3 == 0) controller.stopAudioPlayer();
  }
  done = true;
  receiver.join();
  // One factory call per start, replaced player or not. It is read before the next start, which
  // would add another.
  EXPECT_EQ(made.load(), 20);
  controller.startAudioPlayer(0, 0);  // "audio-started" with a format Opus refuses
  auto player = controller.audioPlayer();
  ASSERT_TRUE(player);
  EXPECT_FALSE(player->isRunning());
  controller.deliverAudio(packet.data(), packet.size(), 7);
  // The refused player stays installed, so this datagram does reach a player; one that isn't
  // running must queue nothing.
  EXPECT_EQ(player->queuedFrames(), 0u);
  controller.stopAudioPlayer();
  EXPECT_FALSE(controller.audioPlayer());
}

}  // namespace
}  // namespace quendix::viewer
