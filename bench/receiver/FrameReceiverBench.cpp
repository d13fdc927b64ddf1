// FrameReceiver ingest cost per datagram over a synthetic 60 fps stream: one keyframe of
// k = 200, m = 55, then P-frames of k = 5..40 with a third of parity; losses at the given rate,
// never more per frame than its parity can rebuild. After the keyframe a small set of pre-built
// P-frames is cycled with advancing sequence numbers, so the input stays cache-resident and the
// figure times the receiver rather than misses on a multi-megabyte input.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "net/ReedSolomon.h"
#include "net/VideoPacketHeader.h"
#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"

// Every allocation of the process is counted, so that a benchmark can show it makes none per
// item (a relaxed increment: no measurable cost to the others).
namespace {
std::atomic<uint64_t> gAllocations{0};
void* countedAllocate(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return countedAllocate(size); }
void* operator new[](size_t size) { return countedAllocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace quendix::viewer {
namespace {

// The keyframe plus the P-frames cycled after it (about 350 KB of datagrams).
constexpr int kStreamFrames = 9;
constexpr int64_t kFrameIntervalNs = 16'666'667;

struct Stream {
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<bool> startsFrame;  // the clock moves on one frame interval before this datagram
  std::vector<uint16_t> frameIndex;  // which built frame the datagram belongs to
  size_t keyframeDatagrams = 0;      // the leading datagrams, ingested once
};

Stream buildStream(int lossPercent, bool withHash) {
  std::mt19937_64 rng(1234);
  Stream stream;
  constexpr size_t kShard = net::kVideoShardBytes;
  for (int n = 0; n < kStreamFrames; ++n) {
    const bool keyframe = n == 0;
    const int k = keyframe ? 200 : 5 + static_cast<int>(rng() % 36);
    const int m = keyframe ? 55 : std::max(2, (k + 2) / 3);
    const size_t bytes = (k - 1) * kShard + 1 + rng() % kShard;
    std::vector<uint8_t> frame(k * kShard, 0);
    for (size_t i = 0; i < bytes; ++i) frame[i] = static_cast<uint8_t>(rng());
    std::vector<std::vector<uint8_t>> parity(m, std::vector<uint8_t>(kShard));
    std::vector<const uint8_t*> in;
    std::vector<uint8_t*> out;
    for (int i = 0; i < k; ++i) in.push_back(frame.data() + i * kShard);
    for (auto& p : parity) out.push_back(p.data());
    if (!net::ReedSolomon::encode(k, m, kShard, in.data(), out.data())) return {};

    net::VideoPacketHeader h;
    h.flags = keyframe ? net::kVideoFlagKeyframe : 0;
    h.dataShards = static_cast<uint16_t>(k);
    h.parityShards = static_cast<uint16_t>(m);
    h.width = 1920;
    h.height = 1080;
    h.frameSeq = static_cast<uint16_t>(n);
    h.lastShardBytes = static_cast<uint16_t>(bytes % kShard == 0 ? kShard : bytes % kShard);
    h.hashOrStamp = withHash ? net::fnv1a64(frame.data(), bytes) : 0;
    const int group = (k + m - 1) / m;
    int d = 0, p = 0, lost = 0;
    bool first = true;
    auto emit = [&](bool isParity, int index, const uint8_t* shard) {
      if (lost < m && static_cast<int>(rng() % 100) < lossPercent) {
        ++lost;
        return;
      }
      h.flags = static_cast<uint8_t>((keyframe ? net::kVideoFlagKeyframe : 0) |
                                     (isParity ? net::kVideoFlagParity : 0));
      h.shardIndex = static_cast<uint16_t>(index);
      std::vector<uint8_t> datagram(net::kVideoDatagramBytes);
      h.write(datagram.data());
      std::copy(shard, shard + kShard, datagram.begin() + net::kVideoHeaderBytes);
      stream.datagrams.push_back(std::move(datagram));
      stream.startsFrame.push_back(first);
      stream.frameIndex.push_back(static_cast<uint16_t>(n));
      if (keyframe) ++stream.keyframeDatagrams;
      first = false;
    };
    while (d < k || p < m) {
      for (int g = 0; g < group && d < k; ++g, ++d) emit(false, d, frame.data() + d * kShard);
      if (p < m) {
        emit(true, p, parity[p].data());
        ++p;
      }
    }
  }
  return stream;
}

void ingestStream(benchmark::State& state, int lossPercent, bool withHash) {
  Stream stream = buildStream(lossPercent, withHash);
  if (stream.datagrams.empty()) {
    state.SkipWithError("parity encode failed");
    return;
  }
  platform::FakeClock clock;
  FrameReceiver receiver(clock, IdrLifecycle::kEnabled);
  size_t delivered = 0;
  receiver.setFrameCallbacks([&](FinalizedFrame&& f) { delivered += f.bytes.empty() ? 0 : 1; },
                             [](NackRequest&&) {}, [] {});
  // Each pass over the P-frames continues the sequence numbers, so the receiver sees one long
  // stream; rewriting a datagram's number just before it is ingested touches a line about to be
  // read anyway.
  constexpr uint16_t kCycled = kStreamFrames - 1;
  uint16_t passBase = 0;
  size_t framesStarted = 0;
  size_t next = 0;
  for (auto _ : state) {
    uint8_t* datagram = stream.datagrams[next].data();
    net::storeU16(datagram + 20, static_cast<uint16_t>(passBase + stream.frameIndex[next]));
    if (stream.startsFrame[next]) {
      clock.advanceNs(kFrameIntervalNs);
      receiver.tick();
      ++framesStarted;
    }
    receiver.ingest(datagram, stream.datagrams[next].size());
    if (++next == stream.datagrams.size()) {
      next = stream.keyframeDatagrams;
      passBase = static_cast<uint16_t>(passBase + kCycled);
    }
  }
  clock.advanceMs(1000);
  receiver.tick();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(net::kVideoDatagramBytes));
  // Every frame must come out, or the figure would time a broken chain's cheap drops.
  state.counters["delivered_share"] =
      static_cast<double>(delivered) / static_cast<double>(std::max<size_t>(1, framesStarted));
}

void BM_FrameReceiverIngest(benchmark::State& state) {
  ingestStream(state, static_cast<int>(state.range(0)), false);
}
BENCHMARK(BM_FrameReceiverIngest)->Arg(0)->Arg(1)->Arg(5);

// The same stream with the frame hash on the wire: FNV-1a over every byte is byte-serial and
// dominates (compare BM_Fnv1a64).
void BM_FrameReceiverIngestHashed(benchmark::State& state) {
  ingestStream(state, static_cast<int>(state.range(0)), true);
}
BENCHMARK(BM_FrameReceiverIngestHashed)->Arg(0);

// Forged datagrams into a receiver that is following the stream above: each starts a frame
// never seen before and claims 1,024 data and 1,024 parity shards, half of them keyframes, a
// third parity, any index. Their numbers lie in the half of the sequence space behind the
// stream (a number ahead would move the receiver's sequence reference, and no receiver can
// tell it from the host's). Compare with BM_FrameReceiverIngest/0: a forged datagram must cost
// no more than twice a real one, and allocate nothing.
void BM_FrameReceiverForgedFlood(benchmark::State& state) {
  Stream stream = buildStream(0, false);
  if (stream.datagrams.empty()) {
    state.SkipWithError("parity encode failed");
    return;
  }
  platform::FakeClock clock;
  FrameReceiver receiver(clock, IdrLifecycle::kEnabled);
  size_t delivered = 0;
  receiver.setFrameCallbacks([&](FinalizedFrame&& f) { delivered += f.bytes.empty() ? 0 : 1; },
                             [](NackRequest&&) {}, [] {});
  // 2,000 frames of the stream first, so that the forged numbers below lie behind it.
  size_t framesStarted = 0;
  uint16_t passBase = 0;
  constexpr uint16_t kCycled = kStreamFrames - 1;
  for (size_t i = 0; receiver.lastExtSeq() < 2000;) {
    uint8_t* d = stream.datagrams[i].data();
    net::storeU16(d + 20, static_cast<uint16_t>(passBase + stream.frameIndex[i]));
    if (stream.startsFrame[i]) {
      clock.advanceNs(kFrameIntervalNs);
      receiver.tick();
      ++framesStarted;
    }
    receiver.ingest(d, stream.datagrams[i].size());
    if (++i == stream.datagrams.size()) {
      i = stream.keyframeDatagrams;
      passBase = static_cast<uint16_t>(passBase + kCycled);
    }
  }
  const auto streamSeq = static_cast<uint16_t>(receiver.lastExtSeq());

  std::mt19937_64 rng(99);
  constexpr size_t kForgedSet = 64;
  std::vector<std::vector<uint8_t>> forged;
  for (size_t n = 0; n < kForgedSet; ++n) {
    net::VideoPacketHeader h;
    h.flags = static_cast<uint8_t>((n % 2 ? net::kVideoFlagKeyframe : 0) |
                                   (n % 3 == 0 ? net::kVideoFlagParity : 0));
    h.parityScheme = static_cast<uint8_t>(n % 2);
    h.shardIndex = static_cast<uint16_t>(rng() % 1024);
    h.dataShards = 1024;
    h.parityShards = 1024;
    h.width = 1920;
    h.height = 1080;
    h.lastShardBytes = static_cast<uint16_t>(1 + rng() % 1400);
    h.hashOrStamp = rng();
    std::vector<uint8_t> datagram(net::kVideoDatagramBytes);
    h.write(datagram.data());
    for (size_t b = net::kVideoHeaderBytes; b < datagram.size(); ++b) {
      datagram[b] = static_cast<uint8_t>(rng());
    }
    forged.push_back(std::move(datagram));
  }

  uint32_t fresh = 0;
  size_t next = 0;
  const uint64_t allocationsBefore = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    uint8_t* datagram = forged[next].data();
    net::storeU16(datagram + 20, static_cast<uint16_t>(streamSeq - 65 - fresh % 1900));
    receiver.ingest(datagram, forged[next].size());
    ++fresh;
    if (++next == kForgedSet) next = 0;
  }
  const uint64_t allocations = gAllocations.load(std::memory_order_relaxed) - allocationsBefore;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_datagram"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["held_bytes"] = static_cast<double>(receiver.heldBytes());
  // The stream the receiver follows was whole before the flood.
  state.counters["delivered_share"] =
      static_cast<double>(delivered) / static_cast<double>(std::max<size_t>(1, framesStarted));
  if (allocations > 0) state.SkipWithError("forged datagrams allocated");
}
BENCHMARK(BM_FrameReceiverForgedFlood);

}  // namespace
}  // namespace quendix::viewer
