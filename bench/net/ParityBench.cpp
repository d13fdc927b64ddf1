/*
 * Measures how fast parity shards are encoded and lost data shards rebuilt, plus the speed of a
 * 64-bit hash over one large buffer. The two encoders run on identical seeded input and the same
 * list of shard counts, so their figures compare directly. Encoding throughput counts the data
 * bytes read, while rebuilding counts only the bytes recovered, so those rates are not on the same
 * scale.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "net/ScalarReedSolomon.h"
#include "net/ReedSolomon.h"
#include "net/VideoPacketHeader.h"

namespace {

using quendix::net::kVideoShardBytes;
using quendix::net::ReedSolomon;

// k random data shards and m parity buffers of the wire's shard size.
struct ParityInput {
  // The outer vectors get their final size before any pointer is taken, since growing them later
  // could leave the pointers dangling. A copy of this struct would still point into the original's
  // shards.
  ParityInput(int k, int m) {
    std::mt19937 rng(42);
    // Drawn as int because the standard distribution doesn't support 8-bit types.
    std::uniform_int_distribution<int> byte(0, 255);
    data.assign(k, std::vector<uint8_t>(kVideoShardBytes));
    parity.assign(m, std::vector<uint8_t>(kVideoShardBytes));
    for (auto& shard : data) {
      for (auto& b : shard) b = static_cast<uint8_t>(byte(rng));
      dataPtrs.push_back(shard.data());
    }
    for (auto& shard : parity) parityPtrs.push_back(shard.data());
  }
  std::vector<std::vector<uint8_t>> data, parity;
  std::vector<const uint8_t*> dataPtrs;
  std::vector<uint8_t*> parityPtrs;
};

void encodeArgs(benchmark::internal::Benchmark* b) {
  // Spelling out the first pair's type lets the others be plain braces. The last two shapes both
  // total 255 shards.
  for (auto [k, m] : {std::pair{10, 4}, {50, 17}, {100, 34}, {127, 128}, {200, 55}}) {
    b->Args({k, m});
  }
}

void BM_ParityEncodeIsal(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  ParityInput in(k, m);
  for (auto _ : state) {
    const bool ok =
        ReedSolomon::encode(k, m, kVideoShardBytes, in.dataPtrs.data(), in.parityPtrs.data());
    benchmark::DoNotOptimize(ok);
    // Makes the compiler treat the parity buffers as read, so their writes can't be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{k} * kVideoShardBytes);
}
BENCHMARK(BM_ParityEncodeIsal)->Apply(encodeArgs);

// The floor of the comparison: the plain table coder of the tests.
void BM_ParityEncodeScalar(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  ParityInput in(k, m);
  for (auto _ : state) {
    quendix::oracle::scalarEncode(k, m, kVideoShardBytes, in.dataPtrs.data(), in.parityPtrs.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{k} * kVideoShardBytes);
}
BENCHMARK(BM_ParityEncodeScalar)->Apply(encodeArgs);

// Rebuild of `missing` data shards spread over the frame, from the lowest parity shards.
void BM_ParityRebuild(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const int missing = static_cast<int>(state.range(2));
  ParityInput in(k, m);
  (void)ReedSolomon::encode(k, m, kVideoShardBytes, in.dataPtrs.data(), in.parityPtrs.data());
  // Only the pointers are copied; the shards stay owned by the input.
  std::vector<const uint8_t*> data = in.dataPtrs;
  // A null pointer marks a lost shard. For k = 200 and 55 missing the indices run 0, 3, 7, 10 up
  // to 196; they are distinct as long as missing doesn't exceed k.
  for (int n = 0; n < missing; ++n) data[static_cast<size_t>(n) * k / missing] = nullptr;
  std::vector<const uint8_t*> parity(in.parityPtrs.begin(), in.parityPtrs.end());
  // One output buffer for each lost shard, allocated ahead of the timed loop.
  std::vector<std::vector<uint8_t>> out(missing, std::vector<uint8_t>(kVideoShardBytes));
  std::vector<uint8_t*> outPtrs;
  for (auto& shard : out) outPtrs.push_back(shard.data());
  for (auto _ : state) {
    const bool ok =
        ReedSolomon::rebuild(k, m, kVideoShardBytes, data.data(), parity.data(), outPtrs.data());
    if (!ok) state.SkipWithError("rebuild failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{missing} * kVideoShardBytes);
}
BENCHMARK(BM_ParityRebuild)
    ->Args({200, 55, 55})
    ->Args({100, 34, 10})
    ->Unit(benchmark::kMicrosecond);

void BM_Fnv1a64(benchmark::State& state) {
  std::vector<uint8_t> frame(300'000);
  std::mt19937 rng(1);
  for (auto& b : frame) b = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    benchmark::DoNotOptimize(quendix::net::fnv1a64(frame.data(), frame.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_Fnv1a64);

}  // namespace
