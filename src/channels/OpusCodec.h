#pragma once

// Opus for the host's sound: 48 kHz stereo music at 64 kbit/s in 20 ms frames.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quendix::channels {

class OpusAudioEncoder {
 public:
  static constexpr int32_t kFrames = 960;  // 20 ms at 48 kHz
  static constexpr size_t kMaxPacketBytes = 4000;

  // Null with `error` set to the Opus error code on failure.
  static std::unique_ptr<OpusAudioEncoder> create(int32_t sampleRate, int32_t channels, int& error);
  ~OpusAudioEncoder();
  OpusAudioEncoder(const OpusAudioEncoder&) = delete;
  OpusAudioEncoder& operator=(const OpusAudioEncoder&) = delete;

  // One packet from kFrames interleaved frames; its size, 0 or below when encoding failed.
  int32_t encode(const float* pcm, uint8_t* out, size_t outCapacity);

 private:
  explicit OpusAudioEncoder(void* state) : state_(state) {}
  void* state_;
};

class OpusAudioDecoder {
 public:
  static constexpr int32_t kMaxFrames = 5760;  // 120 ms, the longest Opus packet

  static std::unique_ptr<OpusAudioDecoder> create(int32_t sampleRate, int32_t channels, int& error);
  ~OpusAudioDecoder();
  OpusAudioDecoder(const OpusAudioDecoder&) = delete;
  OpusAudioDecoder& operator=(const OpusAudioDecoder&) = delete;

  // Decoded frames per channel written to `out` (resized to fit), or the Opus error (≤ 0).
  int32_t decode(const uint8_t* data, size_t size, std::vector<float>& out);
  [[nodiscard]] int32_t channels() const { return channels_; }

 private:
  OpusAudioDecoder(void* state, int32_t channels) : state_(state), channels_(channels) {}
  void* state_;
  int32_t channels_;
};

}  // namespace quendix::channels
