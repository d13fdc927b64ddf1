#pragma once
// AAC-LC encoding of interleaved float stereo at 48 kHz (libavcodec's native "aac" encoder).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Mp4Writer.h"

namespace quendix::platform {

// Not thread-safe: the caller serialises every call.
class AacEncoder {
 public:
  enum class OpenResult { kOk, kCreateFailed, kInitFailed };
  using PacketSink = std::function<void(const uint8_t* data, size_t size)>;

  AacEncoder();
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // 48,000 Hz stereo, 192 kbit/s, global header. `code` gets libavcodec's error on failure.
  OpenResult open(int& code);
  bool isOpen() const;
  // The track description for the MP4 writer (valid once open).
  Mp4AudioConfig config() const;

  // Takes `frames` interleaved stereo samples (clamped to -1..1, NaN as silence) and hands
  // every finished 1,024-sample AAC frame to `sink`. False on an encoder error.
  bool encode(const float* interleaved, uint32_t frames, const PacketSink& sink);
  // Encodes what the FIFO holds and drains the encoder; the encoder is finished afterwards.
  void drain(const PacketSink& sink);
  // Drops samples waiting for a whole frame (after a pause).
  void clearPending();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendix::platform
