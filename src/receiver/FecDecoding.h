#pragma once

#include "receiver/FrameReceiverTypes.h"
#include "receiver/ShardPool.h"

namespace quendix::viewer {

// Rebuilders of a frame's missing data shards. Both write each rebuilt shard (a full 1,400-byte
// block) into its empty data slot and count it in dataReceived and dataBlocks; they return true
// when every data slot is then filled. Called on the receive thread under the receiver's lock.

// Reed-Solomon (parity scheme 0) through net::ReedSolomon: uses the present data shards and the
// lowest-indexed present parity shards. Changes nothing when fewer parity shards arrived than
// data shards are missing, or when k + m > 256 (the code is undefined there).
[[nodiscard]] bool rebuildReedSolomon(PendingFrame& frame, ShardPool& pool);

// XOR parity (any other scheme): group g = data shards g, g + m, g + 2m, ... with parity shard g.
// Goes group by group and stops at the first group it cannot rebuild; groups rebuilt before it
// keep their shards.
[[nodiscard]] bool rebuildXorParity(PendingFrame& frame, ShardPool& pool);

// Whether the frame's scheme can rebuild every missing data shard from what is present now.
[[nodiscard]] bool parityCanRebuild(const PendingFrame& frame);

}  // namespace quendix::viewer
