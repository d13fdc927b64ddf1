#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/VideoPacketHeader.h"

namespace quendix::viewer {

// A whole encoded frame handed on by a FrameReceiver.
struct FinalizedFrame {
  std::vector<uint8_t> bytes;  // (k - 1) x 1,400 bytes plus the last shard's length
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t seq = 0;  // as sent: the low 16 bits of the extended number
  bool keyframe = false;
  bool fecRecovered = false;  // needed parity or retransmission to complete
  double ptsMs = 0.0;
  uint64_t fnv1a = 0;  // 0 = unchecked
};

// A retransmission request; the single value -1 in both lists asks for the whole frame.
struct NackRequest {
  uint16_t frameSeq = 0;
  std::vector<int32_t> dataIndices;  // ascending
  std::vector<int32_t> fecIndices;   // ascending
};

enum class RepairHoldEvent : uint8_t {
  kEntered = 1,
  kRecovered = 2,
  kExpiredTtl = 3,
  kExpiredNack = 4,
  kAbandonedConcurrent = 5,
};

enum class BreakCause : uint8_t {
  kNone = 0,
  kSeqGapDeliver = 1,
  kFinalizeUnrecoverable = 2,
  kNackTimeout = 3,
  kHashMismatch = 4,
};

// Why a pending frame was resolved.
enum class ResolveReason : uint8_t {
  kNone = 0,
  kFastPath = 1,
  kDistanceAge = 2,
  kOverflow = 3,
  kTickTimeout = 4,
};

// What was known about a frame when it could not be completed.
struct LossRecord {
  ResolveReason reason = ResolveReason::kNone;
  uint16_t missData = 0;
  uint16_t missFec = 0;
  uint16_t totalData = 0;
  uint16_t ageMs = 0;
  bool nackPoss = false;  // a NACK callback exists and something was missing
  bool distress = false;  // the receiver was in a loss stall
};

// Passed with every reference-chain break.
struct RefChainBreakInfo {
  BreakCause cause = BreakCause::kNone;
  uint16_t expectedSeq = 0;
  uint16_t currentSeq = 0;
  uint16_t pending = 0;      // saturated
  uint16_t nackPending = 0;  // frames in the repair map, saturated
  bool fecFailSeen = false;
  ResolveReason reason = ResolveReason::kNone;
  uint16_t missData = 0;
  uint16_t missFec = 0;
  uint16_t totalData = 0;
  uint16_t ageMs = 0;
  bool nackPoss = false;
  bool distress = false;
};

// Counters owned by the controller; the feedback and diagnostics threads read them without the
// receiver's lock, hence atomics. A null pointer is not counted.
//
// framesLost counts each frame once that parity could not complete (even if a retransmission
// completes it later) or that is never handed on because of what the path did to it or to the
// frames it depends on: given up, damaged, dropped behind a broken chain or a gap, or passed by
// a keyframe before it arrived. Drops for other reasons count nothing of their own: another
// stream's frames beyond a keyframe's window, a late copy of a keyframe, what a reset forgets.
struct ReceiverCounters {
  std::atomic<uint32_t>* framesDelivered = nullptr;
  std::atomic<uint32_t>* framesRecovered = nullptr;
  std::atomic<uint32_t>* framesLost = nullptr;
  std::atomic<uint32_t>* lateShards = nullptr;
  std::atomic<uint32_t>* dataShardsSeen = nullptr;
  std::atomic<uint32_t>* framesNacked = nullptr;
};

// One parity shard, or a data shard the parity coder needs: always a full zero-padded 1,400-byte
// block, so that the coder can read it in place. Bytes a datagram carries beyond 1,400 are never read by assembly
// or by the decoders, so they are not kept.
struct Shard {
  uint16_t length = 0;  // meaningful bytes, at most 1,400
  std::array<uint8_t, net::kVideoShardBytes> bytes;
};
using ShardPtr = std::unique_ptr<Shard>;

// One frame still collecting shards (the value of the pending and repair maps).
//
// A FrameReceiver copies each data shard once, straight to its place in `assembly`, which becomes
// the delivered frame's bytes. The assembly grows with the shards that arrive, never from the
// header's counts alone: a shard far beyond what has arrived goes into a block in `dataShards`
// instead and joins the assembly when the frame is complete. When parity must be used the data
// shards are also copied into blocks (the form the parity decoders read); rebuilt shards are
// copied back into `assembly`. Data shard i is present when `inAssembly[i]` or `dataShards[i]` is
// set.
struct PendingFrame {
  std::vector<ShardPtr> dataShards;    // k slots; null = missing (or only in assembly)
  std::vector<ShardPtr> parityShards;  // m slots; null = missing
  std::vector<uint8_t> assembly;       // up to k x 1,400 bytes, zero where nothing was written
  std::vector<uint8_t> inAssembly;     // k flags: data shard i is in place in assembly
  int32_t dataReceived = 0;
  int32_t parityReceived = 0;
  int32_t dataCount = 0;
  int32_t parityCount = 0;
  uint8_t parityScheme = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t lastShardBytes = 0;  // first valid non-zero header value; 0 until then
  bool keyframe = false;
  double ptsMs = 0.0;
  int64_t firstArrivalNs = 0;
  bool nacked = false;
  bool retried = false;
  bool expanded = false;
  int64_t nackDeadlineNs = 0;
  uint64_t fnv1a = 0;  // first non-zero unstamped hash; 0 = unchecked
  int32_t dataBlocks = 0;     // non-null entries of dataShards
  size_t accountedBytes = 0;  // this frame's share of its receiver's held bytes
};

// What one FrameReceiver may hold in frames still collecting shards plus frames waiting for a
// repair. Over either limit, the oldest frame other than a keyframe is evicted (a keyframe only
// when nothing else is left). The bytes are every buffer those frames own: the assembly, shard
// blocks and per-shard bookkeeping.
struct ReceiverBudget {
  // The 8 collecting frames and 56 in repair: more than a second of 60 fps video NACKed at once.
  size_t maxAssemblies = 64;
  // Room for the largest frame accepted (1,024 data and 1,024 parity shards, about 4.3 MB with
  // its parity blocks) several times over, beside the P-frames in repair.
  size_t maxBytes = size_t{16} << 20;
};

}  // namespace quendix::viewer
