#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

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
