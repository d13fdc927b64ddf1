#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "net/VideoPacketHeader.h"
#include "net/ViewerUdpTransport.h"
#include "platform/NetworkAdapters.h"
#include "platform/Resolver.h"

namespace {

using quendix::net::ViewerUdpTransport;

// Routing one 1,432-byte video datagram to the primary receiver's hook (the hot path of the
// receive loop), beside a memcpy of the same datagram as the floor.
void BM_UdpRouteDatagram(benchmark::State& state) {
  quendix::platform::FakeNetworkAdapters adapters;
  size_t routed = 0;
  quendix::net::ViewerUdpHooks hooks;
  hooks.primaryVideo = [&routed](const uint8_t*, size_t size) { routed += size; };
  ViewerUdpTransport transport({}, hooks, quendix::platform::systemClock(),
                               quendix::platform::systemResolver(), adapters);
  std::vector<uint8_t> datagram(1432, 0x5A);
  datagram[0] = 0x01;  // keyframe shard of the main display
  const quendix::platform::SocketAddress from{0xC0000201, 50000};
  for (auto _ : state) {
    transport.routeDatagram(datagram.data(), datagram.size(), from);
    benchmark::DoNotOptimize(routed);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_UdpRouteDatagram);

// Forged keyframe shards (k = 1,024, any shard index, every sequence number) from a sender the
// host never announced, once the host's source is known: refused at the routing step. Compare
// per datagram with BM_FrameReceiverIngest/0, a real datagram accepted: a refusal must cost no
// more than 1.5 times that.
void BM_ViewerUdpStrangerFlood(benchmark::State& state) {
  quendix::platform::FakeNetworkAdapters adapters;
  size_t routed = 0;
  quendix::net::ViewerUdpHooks hooks;
  hooks.primaryVideo = [&routed](const uint8_t*, size_t size) { routed += size; };
  hooks.subDisplayVideo = [&routed](uint8_t, const uint8_t*, size_t size) { routed += size; };
  ViewerUdpTransport transport({}, hooks, quendix::platform::systemClock(),
                               quendix::platform::systemResolver(), adapters);
  std::vector<uint8_t> host(1432, 0x5A);
  host[0] = 0x00;
  transport.routeDatagram(host.data(), host.size(), {0xC0000201, 50000});
  routed = 0;

  constexpr size_t kForged = 64;
  std::mt19937 rng(23);
  std::vector<std::vector<uint8_t>> forged(kForged, std::vector<uint8_t>(1432, 0xA5));
  for (size_t i = 0; i < kForged; ++i) {
    quendix::net::VideoPacketHeader h;
    h.flags = static_cast<uint8_t>(quendix::net::kVideoFlagKeyframe | ((i % 4) << 6));
    h.shardIndex = static_cast<uint16_t>(rng() % 1024);
    h.dataShards = 1024;
    h.frameSeq = static_cast<uint16_t>(rng());
    h.write(forged[i].data());
  }
  const quendix::platform::SocketAddress stranger{0xCB007105, 40000};
  size_t next = 0;
  for (auto _ : state) {
    const auto& d = forged[next];
    transport.routeDatagram(d.data(), d.size(), stranger);
    next = (next + 1) % kForged;
  }
  if (routed != 0) state.SkipWithError("a stranger's datagram was routed");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1432));
}
BENCHMARK(BM_ViewerUdpStrangerFlood);

void BM_UdpRouteDatagramFloorMemcpy(benchmark::State& state) {
  std::vector<uint8_t> source(1432, 0x5A), target(1432);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_UdpRouteDatagramFloorMemcpy);

}  // namespace
