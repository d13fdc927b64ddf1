#pragma once

#include <cstddef>
#include <cstdint>

namespace quendix::net {

// The video wire's parity code: systematic Cauchy Reed-Solomon over GF(2^8) with the
// polynomial 0x11D. Parity shard j (0 <= j < m) is the sum over data shards i of
// c(j, i) * D_i with c(j, i) = inverse(((k + j) mod 256) XOR i). The code is defined while
// k + m <= 256; the host keeps k + m at or below 255.
//
// Both functions are thread-safe and allocate nothing on repeated calls with the same (k, m).
class ReedSolomon {
 public:
  static constexpr int kMaxTotalShards = 256;

  // Writes m parity shards of `shardBytes` bytes each from k data shards of the same size.
  // False (and nothing written) when k < 1, m < 0 or k + m > 256.
  [[nodiscard]] static bool encode(int k, int m, size_t shardBytes, const uint8_t* const* data,
                                   uint8_t* const* parity);

  // Rebuilds every missing data shard. `data[i]` is null for a missing data shard and
  // `parity[j]` null for a missing parity shard; every present shard is `shardBytes` long
  // (zero-padded by the caller). The present data shards and the lowest-indexed present
  // parity shards are used. `missingOut` holds one `shardBytes` buffer per missing data index,
  // in ascending index order. False (and nothing written) when fewer parity shards than
  // missing data shards are present, or k + m > 256.
  [[nodiscard]] static bool rebuild(int k, int m, size_t shardBytes, const uint8_t* const* data,
                                    const uint8_t* const* parity, uint8_t* const* missingOut);
};

}  // namespace quendix::net
