/*
 * Cuts an encoded frame into equal-sized datagrams with Reed-Solomon parity, and estimates what a
 * video rate costs on the wire. shardCounts() settles how many data and parity shards there are,
 * prepare() hashes the frame, computes the parity and lays out the send order, and build() writes
 * one datagram at a time from that state. prepare() replaces everything that belongs to a frame,
 * while the stamp counter runs on. The rate functions use the same shard counts, so the estimate
 * follows the sender's parity rules.
 */
#include "host_send/FramePacketiser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "net/ReedSolomon.h"

namespace quendix::host {

using net::kVideoDatagramBytes;
using net::kVideoHeaderBytes;
using net::kVideoShardBytes;

// The percentage falls to the nearest step below it: 20 gives 7, one parity shard for every seven
// data shards. Even 0 percent gives 10, so this never turns parity off.
uint32_t parityDivisor(bool fullParity, uint32_t fecPercent) {
  if (fullParity) return 1;
  if (fecPercent >= 50) return 2;
  if (fecPercent >= 33) return 3;
  if (fecPercent >= 25) return 4;
  if (fecPercent >= 15) return 7;
  return 10;
}

// With 1,400-byte shards, 30,000 bytes and a divisor of 4 give k = 22 and m = 6. The sum is done
// in 64 bits so that a size near the 32-bit limit cannot wrap. An empty frame gives no shards at
// all; the divisor must not be 0.
ShardCounts shardCounts(uint32_t bytes, uint32_t divisor) {
  ShardCounts counts;
  const uint32_t k =
      static_cast<uint32_t>((uint64_t{bytes} + kVideoShardBytes - 1) / kVideoShardBytes);
  counts.dataShards = k;
  if (k >= kMaxShardsWithParity) {
    counts.oversize = true;
    return counts;
  }
  uint32_t m = (k + divisor - 1) / divisor;
  // Two parity shards at least, so that one lost datagram of a small frame is never fatal.
  if (m < 2 && k >= 2) m = 2;
  // Near the limit the parity shrinks instead of the frame being refused: k = 240 with a divisor
  // of 10 asks for 24 and gets 15.
  if (k + m > kMaxShardsWithParity) m = kMaxShardsWithParity - k;
  counts.parityShards = m;
  return counts;
}

// Example: 1 Mbit/s at 30 fps and 25 percent is 4,167 bytes a frame, so 3 data and 2 parity
// shards, which is about 1.72 Mbit/s on the wire.
double wireBpsFor(double videoBps, int32_t fps, uint32_t fecPercent) {
  if (videoBps <= 0) return 0;
  const double frames = fps > 0 ? fps : 30;
  const double bytes = std::min(videoBps / 8 / frames, double{UINT32_MAX});
  const ShardCounts c =
      shardCounts(static_cast<uint32_t>(std::ceil(bytes)), parityDivisor(false, fecPercent));
  return frames * (c.dataShards + c.parityShards) * double{kVideoDatagramBytes} * 8;
}

double videoBpsFor(double wireBps, int32_t fps, uint32_t fecPercent) {
  // The wire rate grows with the video's in whole shards: halve the interval.
  double lo = 0, hi = std::max(wireBps, 1.0);
  // lo only ever moves to a rate whose wire cost fits, so the result never exceeds the budget. If
  // even one datagram per frame is too much, it stays 0.
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2;
    (wireBpsFor(mid, fps, fecPercent) <= wireBps ? lo : hi) = mid;
  }
  return lo;
}

void FramePacketiser::prepare(const uint8_t* frame, uint32_t bytes, const ShardCounts& counts,
                              const FrameShape& shape) {
  frame_ = frame;
  bytes_ = bytes;
  const uint32_t k = counts.dataShards;
  const uint32_t m = counts.parityShards;
  const uint32_t tailBytes = bytes % kVideoShardBytes;

  header_ = net::VideoPacketHeader{};
  header_.flags = shape.flagsBase;
  header_.parityScheme = 0;
  header_.dataShards = static_cast<uint16_t>(k);
  header_.parityShards = static_cast<uint16_t>(m);
  header_.width = shape.width;
  header_.height = shape.height;
  header_.ptsMs = shape.ptsMs;
  header_.frameSeq = shape.frameSeq;
  // A remainder of 0 means that the last shard is full: 2,800 bytes give 1,400 here, 3,000 bytes
  // give 200.
  header_.lastShardBytes = static_cast<uint16_t>(tailBytes == 0 ? kVideoShardBytes : tailBytes);
  hash_ = net::fnv1a64(frame, bytes);
  header_.hashOrStamp = hash_;

  if (k > 0) {
    const size_t lastOffset = static_cast<size_t>(k - 1) * kVideoShardBytes;
    const size_t lastBytes = bytes - lastOffset;
    // Parity and build() both read whole shards, so the short end is copied and padded; reading it
    // in place would run past the frame. The zeros also wipe what an earlier frame left in the
    // buffer.
    std::memcpy(tail_.data(), frame + lastOffset, lastBytes);
    std::memset(tail_.data() + lastBytes, 0, kVideoShardBytes - lastBytes);
  }

  if (m > 0 && k > 0 && k + m <= kMaxShardsWithParity) {
    dataPtrs_.resize(k);
    for (uint32_t i = 0; i + 1 < k; ++i) dataPtrs_[i] = frame + size_t{i} * kVideoShardBytes;
    dataPtrs_[k - 1] = tail_.data();
    parity_.resize(size_t{m} * kVideoShardBytes);
    // The parity pointers are set after parity_ is resized, since growing it can move its storage.
    parityPtrs_.resize(m);
    for (uint32_t j = 0; j < m; ++j) parityPtrs_[j] = parity_.data() + size_t{j} * kVideoShardBytes;
    // The shape is valid by construction (k + m <= 255), so the codec cannot refuse it.
    (void)net::ReedSolomon::encode(static_cast<int>(k), static_cast<int>(m), kVideoShardBytes,
                                   dataPtrs_.data(), parityPtrs_.data());
  }

  // g data datagrams, then one parity datagram; the parity left over follows the last data.
  order_.clear();
  // k = 22 and m = 6 give groups of 4: five times four data and one parity, then two data and one
  // parity. Without parity the group exceeds k, so one pass emits everything.
  const uint32_t group = m > 0 ? (k + m - 1) / m : k + 1;
  uint32_t nextData = 0;
  uint32_t nextParity = 0;
  while (nextData < k || nextParity < m) {
    for (uint32_t n = 0; n < group && nextData < k; ++n) {
      order_.push_back({false, static_cast<uint16_t>(nextData++), false});
    }
    if (nextParity < m) order_.push_back({true, static_cast<uint16_t>(nextParity++), false});
  }
}

// Call it once per datagram: each data datagram built moves the stamp counter, so building one
// again would shift later stamps.
FramePacketiser::Datagram FramePacketiser::build(uint32_t n, uint8_t* out) {
  Datagram d = order_[n];
  net::VideoPacketHeader header = header_;
  header.shardIndex = d.index;
  const uint8_t* payload;
  if (d.parity) {
    header.flags |= net::kVideoFlagParity;
    payload = parity_.data() + size_t{d.index} * kVideoShardBytes;
  } else {
    if (++dataPacketCounter_ >= kStampEveryDataPackets) {
      dataPacketCounter_ = 0;
      d.stamped = true;
      order_[n].stamped = true;
      header.flags |= net::kVideoFlagWallStamp;
      // Hash and stamp share this field, so a stamped datagram carries no frame hash. Parity
      // datagrams are not counted and keep theirs.
      header.hashOrStamp = 0;
    }
    const bool last = d.index + 1u == header_.dataShards;
    payload = last ? tail_.data() : frame_ + size_t{d.index} * kVideoShardBytes;
  }
  header.write(out);
  std::memcpy(out + kVideoHeaderBytes, payload, kVideoShardBytes);
  return d;
}

// Works on finished bytes: the flags are byte 0 and the stamp starts at byte 24, so both must
// match the layout that header.write() produces.
bool FramePacketiser::writeStamp(uint8_t* datagram, uint64_t stamp) {
  if ((datagram[0] & net::kVideoFlagWallStamp) == 0) return false;
  net::storeU64(datagram + 24, stamp);
  return true;
}

void FramePacketiser::clearStamp(uint8_t* datagram) {
  datagram[0] = static_cast<uint8_t>(datagram[0] & ~net::kVideoFlagWallStamp);
  net::storeU64(datagram + 24, 0);
}

}  // namespace quendix::host
