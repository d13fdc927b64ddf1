#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/ByteOrder.h"

namespace quendix::net {

// A video datagram: this 32-byte header and one 1,400-byte shard (the last data shard of a
// frame is zero-padded), 1,432 bytes in all.
inline constexpr size_t kVideoHeaderBytes = 32;
inline constexpr size_t kVideoShardBytes = 1400;
inline constexpr size_t kVideoDatagramBytes = kVideoHeaderBytes + kVideoShardBytes;
// The most data shards of one frame that the viewer assembles; the host sends no larger frame.
inline constexpr uint32_t kVideoMaxDataShards = 1024;

// Flag bits of header byte 0.
inline constexpr uint8_t kVideoFlagKeyframe = 0x01;
inline constexpr uint8_t kVideoFlagParity = 0x04;
inline constexpr uint8_t kVideoFlagWallStamp = 0x08;  // the uint64 at 24 is a wall-clock stamp
inline constexpr uint8_t kVideoFlagAudio = 0x20;      // never set on video: marks audio
inline constexpr int kVideoSlotShift = 6;             // bits 7-6: display slot

struct VideoPacketHeader {
  uint8_t flags = 0;
  uint8_t parityScheme = 0;  // 0 Reed-Solomon, anything else XOR parity
  uint16_t shardIndex = 0;   // within the data or the parity shards
  uint16_t dataShards = 0;   // k
  uint16_t parityShards = 0; // m
  uint16_t width = 0;
  uint16_t height = 0;
  double ptsMs = 0.0;
  uint16_t frameSeq = 0;
  uint16_t lastShardBytes = 0;  // 1 to 1,400; 0 is read as 1,400
  uint64_t hashOrStamp = 0;     // FNV-1a-64 of the frame (0 = unchecked) or the wall stamp

  uint8_t slot() const { return static_cast<uint8_t>(flags >> kVideoSlotShift); }
  bool isKeyframe() const { return flags & kVideoFlagKeyframe; }
  bool isParity() const { return flags & kVideoFlagParity; }
  bool hasWallStamp() const { return flags & kVideoFlagWallStamp; }

  // Reads the first 32 bytes; nothing when fewer are given.
  static std::optional<VideoPacketHeader> read(const uint8_t* data, size_t size) {
    if (size < kVideoHeaderBytes) return std::nullopt;
    VideoPacketHeader h;
    h.flags = data[0];
    h.parityScheme = data[1];
    h.shardIndex = loadU16(data + 2);
    h.dataShards = loadU16(data + 4);
    h.parityShards = loadU16(data + 6);
    h.width = loadU16(data + 8);
    h.height = loadU16(data + 10);
    h.ptsMs = loadF64(data + 12);
    h.frameSeq = loadU16(data + 20);
    h.lastShardBytes = loadU16(data + 22);
    h.hashOrStamp = loadU64(data + 24);
    return h;
  }

  void write(uint8_t* out) const {
    out[0] = flags;
    out[1] = parityScheme;
    storeU16(out + 2, shardIndex);
    storeU16(out + 4, dataShards);
    storeU16(out + 6, parityShards);
    storeU16(out + 8, width);
    storeU16(out + 10, height);
    storeF64(out + 12, ptsMs);
    storeU16(out + 20, frameSeq);
    storeU16(out + 22, lastShardBytes);
    storeU64(out + 24, hashOrStamp);
  }
};

// The bandwidth-probe datagram: marker 0xFE, phase, index, total, burst count, filler 0xAA.
inline constexpr size_t kProbeHeaderBytes = 32;
inline constexpr uint8_t kProbeMarker = 0xFE;

// FNV-1a-64 of a whole frame, as carried in the header.
inline uint64_t fnv1a64(const uint8_t* data, size_t size) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace quendix::net
