#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "net/VideoPacketHeader.h"
#include "platform/Clock.h"

namespace quendix::host {

// Frames of this many data shards or more go out without parity: k + m must stay at or below
// 255 and the viewer must keep up with the rebuild.
inline constexpr uint32_t kMaxShardsWithParity = 255;
// The viewer accepts at most this many data shards; the sender drops larger frames.
inline constexpr uint32_t kViewerMaxDataShards = net::kVideoMaxDataShards;
// Every this many data datagrams, counted across frames, one carries an echo stamp.
inline constexpr uint32_t kStampEveryDataPackets = 100;

// Parity divisor d (m = ceil(k / d)): 1 for full parity, else from the parity percentage.
[[nodiscard]] uint32_t parityDivisor(bool fullParity, uint32_t fecPercent);

struct ShardCounts {
  uint32_t dataShards = 0;    // k = ceil(bytes / 1400); may exceed 16 bits for absurd sizes
  uint32_t parityShards = 0;  // m
  bool oversize = false;      // k >= 255: no parity
};
[[nodiscard]] ShardCounts shardCounts(uint32_t bytes, uint32_t divisor);

// What a video rate costs on the wire as the sender sends it: frames of videoBps / fps each cut
// into shards, their parity (two shards at least per frame of two or more) and every datagram's
// header. At a low rate the parity's floor and the headers are a large share of it.
[[nodiscard]] double wireBpsFor(double videoBps, int32_t fps, uint32_t fecPercent);
// The video rate whose wire rate is at most `wireBps` (the inverse of wireBpsFor).
[[nodiscard]] double videoBpsFor(double wireBps, int32_t fps, uint32_t fecPercent);

// The header fields that are the same in every datagram of a frame.
struct FrameShape {
  uint8_t flagsBase = 0;  // display slot bits and keyframe
  uint16_t width = 0;
  uint16_t height = 0;
  double ptsMs = 0.0;
  uint16_t frameSeq = 0;
};

// Cuts one frame into datagrams: hash, parity and headers, in the interleaved send order (g data
// datagrams, then one parity datagram, with g = ceil(k / m)). Keeps the stamp counter across
// frames. Single-threaded: the sender thread owns it.
class FramePacketiser {
 public:
  struct Datagram {
    bool parity = false;
    uint16_t index = 0;  // within the data or the parity shards
    bool stamped = false;
  };

  // Hashes the frame and computes its parity from pointers into it (only the last shard is
  // copied, to pad it). `frame` must stay valid and unchanged until the frame's last build().
  // `counts` must come from shardCounts() and fit 16 bits.
  void prepare(const uint8_t* frame, uint32_t bytes, const ShardCounts& counts,
               const FrameShape& shape);

  uint32_t packetCount() const { return static_cast<uint32_t>(order_.size()); }
  // Which shard datagram number n carries (whether it is stamped is known once built).
  Datagram slot(uint32_t n) const { return order_[n]; }
  uint64_t frameHash() const { return hash_; }

  // Writes datagram number n (0-based, in send order) of the prepared frame, 1,432 bytes, to
  // `out`. Data datagrams advance the stamp counter; a stamped one carries the stamp flag and a
  // zero stamp (which the viewer does not answer) until writeStamp() gives it its token as it
  // leaves, so that the echo measures the path and not the host's own pacing of the frame.
  Datagram build(uint32_t n, uint8_t* out);

  uint32_t dataPacketCounter() const { return dataPacketCounter_; }

  // Puts `stamp` in a stamped datagram; false when it has no stamp flag.
  static bool writeStamp(uint8_t* datagram, uint64_t stamp);
  // Takes the stamp flag off a datagram that cannot be stamped, leaving its frame unchecked.
  static void clearStamp(uint8_t* datagram);

 private:
  const uint8_t* frame_ = nullptr;
  uint32_t bytes_ = 0;
  uint64_t hash_ = 0;
  net::VideoPacketHeader header_;
  std::vector<Datagram> order_;
  std::array<uint8_t, net::kVideoShardBytes> tail_{};  // the zero-padded last data shard
  std::vector<uint8_t> parity_;                        // m shards of 1,400 bytes
  std::vector<const uint8_t*> dataPtrs_;
  std::vector<uint8_t*> parityPtrs_;
  uint32_t dataPacketCounter_ = 0;
};

}  // namespace quendix::host
