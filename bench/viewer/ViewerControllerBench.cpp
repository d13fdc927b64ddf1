// The controller's share of one main-display video datagram: the UDP transport's routing hook,
// the receiver mutex and the hand-off to FrameReceiver::ingest, over the same synthetic 60 fps
// stream as BM_FrameReceiverIngest/0 (one keyframe of k = 200, m = 55, then cycled P-frames of
// k = 5..40), so the two figures of one run read as a ratio.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "net/ReedSolomon.h"
#include "net/VideoPacketHeader.h"
#include "platform/NetworkAdapters.h"
#include "platform/fake/FakeClock.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {
namespace {

// One keyframe, then the eight P-frames that are cycled.
constexpr int kStreamFrames = 9;
constexpr int64_t kFrameIntervalNs = 16'666'667;

// The three vectors run in parallel, one entry per datagram in sending order. The keyframe is
// emitted first, so keyframeDatagrams (200 + 55 = 255) is also the index of the first P-frame
// datagram.
struct Stream {
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<bool> startsFrame;
  std::vector<uint16_t> frameIndex;
  size_t keyframeDatagrams = 0;
};

// Built exactly as the receiver benchmark builds its loss-free stream.
Stream buildStream() {
  // A fixed seed keeps the stream identical between runs. Sizes and payload draw from the same
  // generator, so adding or reordering a draw changes every later frame.
  std::mt19937_64 rng(1234);
  Stream stream;
  constexpr size_t kShard = net::kVideoShardBytes;
  for (int n = 0; n < kStreamFrames; ++n) {
    const bool keyframe = n == 0;
    const int k = keyframe ? 200 : 5 + static_cast<int>(rng() % 36);
    const int m = keyframe ? 55 : std::max(2, (k + 2) / 3);
    // Between one byte and a full shard more than k - 1 shards, so the frame needs exactly k of
    // them. The rest of the last shard stays zero, because the encoder reads whole shards.
    const size_t bytes = (k - 1) * kShard + 1 + rng() % kShard;
    std::vector<uint8_t> frame(k * kShard, 0);
    for (size_t i = 0; i < bytes; ++i) frame[i] = static_cast<uint8_t>(rng());
    std::vector<std::vector<uint8_t>> parity(m, std::vector<uint8_t>(kShard));
    std::vector<const uint8_t*> in;
    std::vector<uint8_t*> out;
    for (int i = 0; i < k; ++i) in.push_back(frame.data() + i * kShard);
    for (auto& p : parity) out.push_back(p.data());
    // An empty stream tells the caller that encoding failed.
    if (!net::ReedSolomon::encode(k, m, kShard, in.data(), out.data())) return {};

    net::VideoPacketHeader h;
    h.dataShards = static_cast<uint16_t>(k);
    h.parityShards = static_cast<uint16_t>(m);
    h.width = 1920;
    h.height = 1080;
    h.frameSeq = static_cast<uint16_t>(n);
    // A remainder of zero means the last shard is full, so the full shard size is written instead
    // of 0.
    h.lastShardBytes = static_cast<uint16_t>(bytes % kShard == 0 ? kShard : bytes % kShard);
    h.hashOrStamp = 0;
    // Data shards sent before each parity shard, k / m rounded up. For k = 5, m = 2 it is 3, and
    // the order becomes D0 D1 D2 P0 D3 D4 P1.
    const int group = (k + m - 1) / m;
    int d = 0, p = 0;
    bool first = true;
    // Reuses the frame's header and changes only the flags and index. Parity indices start again
    // at 0, so the parity flag is what tells them from data.
    auto emit = [&](bool isParity, int index, const uint8_t* shard) {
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
    // Runs until both kinds are used up. The keyframe sends 50 groups of four data shards with one
    // parity each, then its last five parity shards on their own.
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

void BM_ControllerPrimaryVideo(benchmark::State& state) {
  Stream stream = buildStream();
  if (stream.datagrams.empty()) {
    state.SkipWithError("parity encode failed");
    return;
  }
  platform::FakeClock clock;
  platform::FakeNetworkAdapters adapters;
  ViewerControllerDeps deps;
  // The clock and adapters are passed as raw pointers. They are declared before the controller, so
  // they are destroyed after it.
  deps.clock = &clock;
  deps.adapters = &adapters;
  deps.udpConfig.stunHost = "127.0.0.1";
  ViewerController controller(std::move(deps));
  size_t delivered = 0;
  controller.setPrimaryFrameSink([&](FinalizedFrame&& f) { delivered += f.bytes.empty() ? 0 : 1; });
  const net::ViewerUdpHooks hooks = controller.makeUdpHooks();

  constexpr uint16_t kCycled = kStreamFrames - 1;
  uint16_t passBase = 0;
  size_t framesStarted = 0;
  size_t next = 0;
  for (auto _ : state) {
    uint8_t* datagram = stream.datagrams[next].data();
    // Renumbers the frame in the stored datagram, so a repeated P-frame arrives as a new one. The
    // first pass uses 0 to 8; passBase then becomes 8, and indices 1 to 8 give 9 to 16 with no
    // gap. The cast lets the number wrap at 16 bits.
    net::storeU16(datagram + 20, static_cast<uint16_t>(passBase + stream.frameIndex[next]));
    if (stream.startsFrame[next]) {
      // Fake time moves only at a frame's first datagram, so the receiver sees 60 fps however fast
      // the loop runs.
      clock.advanceNs(kFrameIntervalNs);
      hooks.tick();
      ++framesStarted;
    }
    hooks.primaryVideo(datagram, stream.datagrams[next].size());
    if (++next == stream.datagrams.size()) {
      next = stream.keyframeDatagrams;
      passBase = static_cast<uint16_t>(passBase + kCycled);
    }
  }
  // Outside the timed loop, one more second and a tick let late deliveries still enter the count.
  clock.advanceMs(1000);
  hooks.tick();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(net::kVideoDatagramBytes));
  // Close to 1 when nearly every started frame came out. The loop can stop in the middle of a
  // frame, which counts as started but not delivered; the max avoids dividing by zero.
  state.counters["delivered_share"] =
      static_cast<double>(delivered) / static_cast<double>(std::max<size_t>(1, framesStarted));
}
BENCHMARK(BM_ControllerPrimaryVideo);

}  // namespace
}  // namespace quendix::viewer
