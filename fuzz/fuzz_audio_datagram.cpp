// Audio datagrams from the network into the viewer's parser and jitter queue. Input: records
// [head byte, u16 length, datagram]; the head byte's low 7 bits times 40 frames are read out
// of the queue after each datagram (the render thread's pull), its top bit resets the player.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "channels/AudioPacketHeader.h"
#include "channels/AudioPlayer.h"

namespace {

class QueueOnly final : public quendix::channels::AudioPlayer {
 public:
  bool start(int32_t rate, int32_t channels) override { return initDecoder(rate, channels); }
  void stop() override { reset(); }
  [[nodiscard]] bool isRunning() const override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quendix::fuzz::initLogging();
  using quendix::channels::AudioPacketHeader;
  QueueOnly player;
  if (!player.start(48000, 2)) return 0;
  quendix::fuzz::RecordReader in(data, size);
  std::vector<float> out;
  while (!in.done()) {
    const uint8_t head = in.byte();
    const auto datagram = in.chunk();
    if (head & 0x80) {
      player.stop();
      if (!player.start(48000, 2)) return 0;
    }
    if (auto h = AudioPacketHeader::parse(datagram.data(), datagram.size())) {
      QX_FUZZ_CHECK(h->payloadLength > 0);
      QX_FUZZ_CHECK(h->payloadLength <= datagram.size() - AudioPacketHeader::kBytes);
      player.pushPacket(datagram.data() + AudioPacketHeader::kBytes, h->payloadLength, h->sequence);
    }
    QX_FUZZ_CHECK(player.queuedFrames() <= QueueOnly::kMaxQueuedFrames);
    const size_t frames = static_cast<size_t>(head & 0x7F) * 40;
    out.assign(frames * 2, 1.0f);
    QX_FUZZ_CHECK(player.readSamples(out.data(), frames) == frames);
  }
  return 0;
}
