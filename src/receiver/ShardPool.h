#pragma once

#include <cstddef>
#include <vector>

#include "receiver/FrameReceiverTypes.h"

namespace quendix::viewer {

// Recycles shard blocks so that the per-datagram path allocates nothing once the stream runs.
// Not thread-safe: owned by one FrameReceiver and used under its caller's lock.
class ShardPool {
 public:
  // Enough free blocks for a few keyframes of 255 shards in flight; beyond that, blocks go back
  // to the heap so that a burst does not pin memory for the rest of the session.
  static constexpr size_t kMaxFreeShards = 2048;

  // A block with undefined contents (the caller writes it whole).
  ShardPtr acquire() {
    if (free_.empty()) return ShardPtr(new Shard);
    ShardPtr shard = std::move(free_.back());
    free_.pop_back();
    return shard;
  }

  void release(ShardPtr shard) {
    if (shard && free_.size() < kMaxFreeShards) free_.push_back(std::move(shard));
  }

  // Returns every shard of the frame and empties its slot lists (their capacity is kept).
  void releaseFrame(PendingFrame& frame) {
    for (ShardPtr& shard : frame.dataShards) release(std::move(shard));
    for (ShardPtr& shard : frame.parityShards) release(std::move(shard));
    frame.dataShards.clear();
    frame.parityShards.clear();
  }

 private:
  std::vector<ShardPtr> free_;
};

}  // namespace quendix::viewer
