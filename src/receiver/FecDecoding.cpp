/*
 * Recovers a frame's lost data shards from its parity, or only tells whether that would work. All
 * three entry points treat an empty dataShards slot as a lost shard, so bytes held only in
 * frame.assembly need a block there first; otherwise the rebuilders would count them twice in
 * dataReceived. New blocks come from the pool, and the frame owns each one once it sits in its
 * slot.
 */
#include "receiver/FecDecoding.h"

#include <cstring>
#include <vector>

#include "net/ReedSolomon.h"

namespace quendix::viewer {
namespace {

bool allDataPresent(const PendingFrame& frame) {
  return frame.dataReceived == static_cast<int32_t>(frame.dataShards.size());
}

size_t missingData(const PendingFrame& frame) {
  size_t missing = 0;
  for (const ShardPtr& shard : frame.dataShards) missing += shard ? 0 : 1;
  return missing;
}

bool reedSolomonPossible(const PendingFrame& frame, size_t missing) {
  // m counts parity slots, arrived or not, whereas the second test needs as many received parity
  // shards as there are losses: 3 missing with 2 received fails.
  const size_t k = frame.dataShards.size();
  const size_t m = frame.parityShards.size();
  return k + m <= static_cast<size_t>(net::ReedSolomon::kMaxTotalShards) &&
         missing <= static_cast<size_t>(frame.parityReceived);
}

// The one missing index of XOR group g, -1 when none is missing, -2 when more than one is.
int groupMissing(const PendingFrame& frame, size_t g) {
  const size_t k = frame.dataShards.size();
  const size_t m = frame.parityShards.size();
  int missing = -1;
  // With k = 10 and m = 4, group 1 visits shards 1, 5 and 9. The step m must not be zero; callers
  // ensure that by looping over g < m.
  for (size_t i = g; i < k; i += m) {
    if (frame.dataShards[i]) continue;
    if (missing != -1) return -2;
    missing = static_cast<int>(i);
  }
  return missing;
}

}  // namespace

bool rebuildReedSolomon(PendingFrame& frame, ShardPool& pool) {
  const size_t k = frame.dataShards.size();
  const size_t m = frame.parityShards.size();
  std::vector<size_t> missing;
  for (size_t i = 0; i < k; ++i) {
    if (!frame.dataShards[i]) missing.push_back(i);
  }
  if (missing.empty()) return allDataPresent(frame);
  if (!reedSolomonPossible(frame, missing.size())) return false;

  std::vector<const uint8_t*> data(k, nullptr);
  std::vector<const uint8_t*> parity(m, nullptr);
  for (size_t i = 0; i < k; ++i) {
    if (frame.dataShards[i]) data[i] = frame.dataShards[i]->bytes.data();
  }
  for (size_t j = 0; j < m; ++j) {
    if (frame.parityShards[j]) parity[j] = frame.parityShards[j]->bytes.data();
  }
  // The new blocks stay outside the frame until the decoder succeeds, so a failure returns them to
  // the pool and leaves slots and counters untouched.
  std::vector<ShardPtr> rebuilt(missing.size());
  std::vector<uint8_t*> out(missing.size());
  for (size_t n = 0; n < missing.size(); ++n) {
    rebuilt[n] = pool.acquire();
    out[n] = rebuilt[n]->bytes.data();
  }
  if (!net::ReedSolomon::rebuild(static_cast<int>(k), static_cast<int>(m), net::kVideoShardBytes,
                                 data.data(), parity.data(), out.data())) {
    for (ShardPtr& shard : rebuilt) pool.release(std::move(shard));
    return false;
  }
  for (size_t n = 0; n < missing.size(); ++n) {
    rebuilt[n]->length = static_cast<uint16_t>(net::kVideoShardBytes);
    frame.dataShards[missing[n]] = std::move(rebuilt[n]);
    ++frame.dataReceived;
    ++frame.dataBlocks;
  }
  return allDataPresent(frame);
}

bool rebuildXorParity(PendingFrame& frame, ShardPool& pool) {
  const size_t k = frame.dataShards.size();
  const size_t m = frame.parityShards.size();
  for (size_t g = 0; g < m; ++g) {
    const int x = groupMissing(frame, g);
    if (x == -1) continue;
    // Two losses in a group leave one equation for two unknowns, and without the parity shard
    // there is none.
    if (x == -2 || !frame.parityShards[g]) return false;
    ShardPtr block = pool.acquire();
    // Every stored block is zero-padded to 1,400 bytes, so whole blocks XOR as the code wants.
    std::memcpy(block->bytes.data(), frame.parityShards[g]->bytes.data(), net::kVideoShardBytes);
    for (size_t i = g; i < k; i += m) {
      // The lost slot is null and must not be read; parity XORed with the other members leaves
      // exactly its bytes.
      if (static_cast<int>(i) == x) continue;
      const uint8_t* src = frame.dataShards[i]->bytes.data();
      uint8_t* dst = block->bytes.data();
      for (size_t b = 0; b < net::kVideoShardBytes; ++b) dst[b] ^= src[b];
    }
    block->length = static_cast<uint16_t>(net::kVideoShardBytes);
    frame.dataShards[static_cast<size_t>(x)] = std::move(block);
    ++frame.dataReceived;
    ++frame.dataBlocks;
  }
  return allDataPresent(frame);
}

bool parityCanRebuild(const PendingFrame& frame) {
  const size_t missing = missingData(frame);
  if (missing == 0) return true;
  if (frame.parityScheme == 0) return reedSolomonPossible(frame, missing);
  const size_t m = frame.parityShards.size();
  size_t covered = 0;
  for (size_t g = 0; g < m; ++g) {
    const int x = groupMissing(frame, g);
    if (x == -1) continue;
    if (x == -2 || !frame.parityShards[g]) return false;
    ++covered;
  }
  // Each covered group accounts for one lost shard. Without parity shards the loop never runs, so
  // 0 covered against 2 missing gives false.
  return covered == missing;
}

}  // namespace quendix::viewer
