#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "host_send/FramePacketiser.h"
#include "net/ReedSolomon.h"
#include "net/VideoPacketHeader.h"

namespace {

using namespace quendix;
using net::kVideoShardBytes;

// A P-frame at the default 33 % parity, as the sender cuts it.
struct PacketiseInput {
  explicit PacketiseInput(uint32_t bytes) : frame(bytes) {
    std::mt19937 rng(9);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    counts = host::shardCounts(bytes, host::parityDivisor(false, 33));
  }
  std::vector<uint8_t> frame;
  host::ShardCounts counts;
};

// Header, hash, parity and stamps of every datagram, each built into the one send buffer; the
// socket send is left out.
void BM_PacketiseFrame(benchmark::State& state) {
  PacketiseInput in(static_cast<uint32_t>(state.range(0)));
  host::FramePacketiser packetiser;
  std::array<uint8_t, net::kVideoDatagramBytes> datagram{};
  host::FrameShape shape;
  shape.width = 1920;
  shape.height = 1080;
  for (auto _ : state) {
    ++shape.frameSeq;
    packetiser.prepare(in.frame.data(), static_cast<uint32_t>(in.frame.size()), in.counts, shape);
    for (uint32_t n = 0; n < packetiser.packetCount(); ++n) {
      packetiser.build(n, datagram.data());
      benchmark::DoNotOptimize(datagram.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.frame.size()));
  state.counters["k"] = in.counts.dataShards;
  state.counters["m"] = in.counts.parityShards;
}
BENCHMARK(BM_PacketiseFrame)->Arg(20000)->Arg(300000);

// Floor 1: the frame hash alone (byte-serial, and on the wire).
void BM_PacketiseFloorFnv(benchmark::State& state) {
  PacketiseInput in(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(net::fnv1a64(in.frame.data(), in.frame.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.frame.size()));
}
BENCHMARK(BM_PacketiseFloorFnv)->Arg(20000)->Arg(300000);

// Floor 2: the ISA-L parity of the same k and m alone.
void BM_PacketiseFloorParity(benchmark::State& state) {
  PacketiseInput in(static_cast<uint32_t>(state.range(0)));
  const int k = static_cast<int>(in.counts.dataShards);
  const int m = static_cast<int>(in.counts.parityShards);
  in.frame.resize(static_cast<size_t>(k) * kVideoShardBytes);  // padded in place, for the floor
  std::vector<const uint8_t*> data;
  for (int i = 0; i < k; ++i)
    data.push_back(in.frame.data() + static_cast<size_t>(i) * kVideoShardBytes);
  std::vector<uint8_t> parity(static_cast<size_t>(m) * kVideoShardBytes);
  std::vector<uint8_t*> parityPtrs;
  for (int j = 0; j < m; ++j)
    parityPtrs.push_back(parity.data() + static_cast<size_t>(j) * kVideoShardBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        net::ReedSolomon::encode(k, m, kVideoShardBytes, data.data(), parityPtrs.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PacketiseFloorParity)->Arg(20000)->Arg(300000);

}  // namespace
