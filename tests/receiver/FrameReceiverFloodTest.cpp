// 200,000 forged video datagrams, each starting a frame never seen before and claiming the
// largest shard counts, interleaved with a real 60 fps stream from the host's UdpSender. The
// transport hands media from any sender to the receiver (NATs may rewrite the host's address),
// so the forged datagrams reach it exactly as these do.
//
// The receiver's heap is measured, not estimated: this executable replaces operator new and
// delete, and every block allocated inside ingest and tick is tagged and counted until freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <malloc.h>
#include <new>
#include <random>

#include "LongRuns.h"
#include "host_send/UdpSender.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"
#include "receiver/ReceiverTestSupport.h"

namespace {

// Blocks carry a 16-byte prefix: the size and whether the receiver allocated it.
constexpr size_t kPrefix = 16;
thread_local bool tTrack = false;
size_t gLive = 0;  // the test is single-threaded where it tracks
size_t gPeak = 0;

void* allocate(size_t size) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kPrefix));
  if (raw == nullptr) throw std::bad_alloc();
  auto* header = reinterpret_cast<size_t*>(raw);
  header[0] = size;
  header[1] = tTrack ? 1 : 0;
  if (tTrack) {
    gLive += size;
    if (gLive > gPeak) gPeak = gLive;
  }
  return raw + kPrefix;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* raw = static_cast<unsigned char*>(p) - kPrefix;
  const auto* header = reinterpret_cast<const size_t*>(raw);
  if (header[1] != 0) gLive -= header[0];
  std::free(raw);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace quendix::viewer {
namespace {

// 33 s of video with 100 forged datagrams a frame; by default a fifth of it (QUENDIX_LONG_RUNS=1
// for the whole).
int forgedTotal() { return quendix::testing::longRuns() ? 200000 : 40000; }
int realFrames() { return quendix::testing::longRuns() ? 2000 : 400; }
constexpr int kKeyframeEvery = 60;
constexpr int64_t kFrameIntervalUs = 16667;
constexpr uint16_t kLargest = 1024;

// Everything the receiver does, attributed to it.
class Tracked {
 public:
  Tracked() { tTrack = true; }
  ~Tracked() { tTrack = false; }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
};

enum class Placement {
  // Numbers in the half of the sequence space behind the stream: the numbers a forger can use
  // without moving the receiver's sequence reference (any number ahead moves it, and then no
  // receiver can tell the host's frames from the forged ones).
  kBehindTheStream,
  // Numbers ahead of the stream: the reference moves and the real frames are lost, but the
  // receiver's memory must stay within its budget all the same.
  kAheadOfTheStream,
};

struct FloodResult {
  size_t peakHeapBytes = 0;  // the receiver's own heap, caches included
  size_t peakHeldBytes = 0;  // what its budget counts
  size_t maxAssemblies = 0;
  size_t realDelivered = 0;
  size_t wrongBytes = 0;
  uint64_t evictions = 0;
  uint64_t lateKeyframes = 0;
  uint64_t staleDropped = 0;
};

class Flood {
 public:
  Flood(Placement placement, uint64_t seed) : placement_(placement), rng_(seed) {
    receiver_.setFrameCallbacks(
        [this](FinalizedFrame&& f) {
          auto it = sentHashes_.find(f.seq);
          if (it == sentHashes_.end() ||
              net::fnv1a64(f.bytes.data(), f.bytes.size()) != it->second) {
            ++result_.wrongBytes;
          } else {
            ++result_.realDelivered;
          }
        },
        [](NackRequest&&) {}, [] {});
    sender_.controls().pacingRateBps = 0;
    sender_.setFramePacketsSink([this](host::FramePackets& p, bool) { packets_ = p; });
    forged_.resize(net::kVideoDatagramBytes);
  }

  FloodResult run() {
    const size_t baseline = gLive;
    int forgedSent = 0;
    for (int n = 0; n < realFrames(); ++n) {
      const bool keyframe = n % kKeyframeEvery == 0;
      const size_t shards = keyframe ? 150 + rng_() % 51 : 5 + rng_() % 36;
      std::vector<uint8_t> bytes = testing::randomBytes(rng_, (shards - 1) * 1400 + 1 + rng_() % 1400);
      host::FecSendParams params;
      sender_.sendFrameWithFec(bytes.data(), static_cast<uint32_t>(bytes.size()), keyframe, 1920,
                               1080, 0.0, params);
      const uint16_t seq = packets_.frameSeq;
      sentHashes_[seq] = net::fnv1a64(bytes.data(), bytes.size());
      std::vector<std::vector<uint8_t>> real = packets_.data;
      real.insert(real.end(), packets_.parity.begin(), packets_.parity.end());

      // The frame's datagrams with this frame's share of the forged ones between them.
      const int forgedNow = (forgedTotal() - forgedSent) / (realFrames() - n);
      size_t r = 0;
      for (int f = 0; f < forgedNow || r < real.size();) {
        const bool takeReal =
            r < real.size() && (f >= forgedNow || rng_() % (forgedNow + real.size()) < real.size());
        if (takeReal) {
          ingest(real[r].data(), real[r].size());
          ++r;
        } else {
          forge(seq);
          ingest(forged_.data(), forged_.size());
          ++f;
          ++forgedSent;
        }
      }
      advanceUs(kFrameIntervalUs);
    }
    advanceUs(3'000'000);
    result_.peakHeapBytes = gPeak - baseline;
    result_.evictions = receiver_.budgetEvictions();
    result_.lateKeyframes = receiver_.lateKeyframesDropped();
    result_.staleDropped = receiver_.staleDatagramsDropped();
    EXPECT_EQ(forgedSent, forgedTotal());
    return result_;
  }

  const FrameReceiver& receiver() const { return receiver_; }

 private:
  // A forged datagram: a new frame number each time, 1,024 data and 1,024 parity shards,
  // keyframe and parity flags at random, any index, any length.
  void forge(uint16_t realSeq) {
    ++forgedCount_;
    net::VideoPacketHeader h;
    h.flags = static_cast<uint8_t>((rng_() % 2 ? net::kVideoFlagKeyframe : 0) |
                                   (rng_() % 3 == 0 ? net::kVideoFlagParity : 0));
    h.parityScheme = static_cast<uint8_t>(rng_() % 2);
    h.shardIndex = static_cast<uint16_t>(rng_() % kLargest);
    h.dataShards = kLargest;
    h.parityShards = kLargest;
    h.width = 1920;
    h.height = 1080;
    // Behind: at least 65 frames behind the newest (past the remembered window) and no further
    // back than the first frame the receiver saw, up to 30,000.
    const int64_t room = std::min<int64_t>(30000, receiver_.lastExtSeq() - 64);
    h.frameSeq = placement_ == Placement::kAheadOfTheStream
                     ? static_cast<uint16_t>(realSeq + 1000 + forgedCount_)
                 : room > 0 ? static_cast<uint16_t>(realSeq - 65 - forgedCount_ % room)
                            : static_cast<uint16_t>(realSeq - 1000 - forgedCount_);
    h.lastShardBytes = static_cast<uint16_t>(1 + rng_() % 1400);
    h.hashOrStamp = rng_();
    h.write(forged_.data());
    forgedLength_ = net::kVideoHeaderBytes + rng_() % (net::kVideoShardBytes + 1);
  }

  void ingest(const uint8_t* data, size_t size) {
    if (data == forged_.data()) size = forgedLength_;
    {
      Tracked tracked;
      receiver_.ingest(data, size);
    }
    observe();
  }

  void observe() {
    const size_t held = receiver_.heldBytes();
    result_.peakHeldBytes = std::max(result_.peakHeldBytes, held);
    result_.maxAssemblies = std::max(result_.maxAssemblies, receiver_.assemblyCount());
    ASSERT_LE(held, receiver_.budget().maxBytes);
    ASSERT_LE(receiver_.assemblyCount(), receiver_.budget().maxAssemblies);
  }

  void advanceUs(int64_t us) {
    const int64_t end = clock_.steadyNs() + us * 1000;
    while (clock_.steadyNs() < end) {
      clock_.advanceNs(std::min<int64_t>(1'000'000, end - clock_.steadyNs()));
      {
        Tracked tracked;
        receiver_.tick();
      }
      observe();
    }
  }

  Placement placement_;
  std::mt19937_64 rng_;
  platform::FakeClock clock_;
  platform::FakeEnv env_;
  host::UdpSender sender_{clock_, env_};
  host::FramePackets packets_;
  FrameReceiver receiver_{clock_, IdrLifecycle::kEnabled};
  std::map<uint16_t, uint64_t> sentHashes_;
  std::vector<uint8_t> forged_;
  size_t forgedLength_ = 0;
  uint64_t forgedCount_ = 0;
  FloodResult result_;
};

uint64_t testSeed() {
  const char* fixed = std::getenv("QUENDIX_TEST_SEED");
  return fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
}

TEST(FrameReceiverFlood, ForgedFramesBehindTheStreamCostNoMemoryAndNoRealFrame) {
  const uint64_t seed = testSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed << " (QUENDIX_TEST_SEED replays it)");
  Flood flood(Placement::kBehindTheStream, seed);
  const FloodResult r = flood.run();
  std::printf(
      "behind: peak heap %zu B, peak held %zu B (budget %zu B), max assemblies %zu, %zu real "
      "frames delivered, %llu late keyframe datagrams, %llu stale, %llu evictions\n",
      r.peakHeapBytes, r.peakHeldBytes, flood.receiver().budget().maxBytes, r.maxAssemblies,
      r.realDelivered, static_cast<unsigned long long>(r.lateKeyframes),
      static_cast<unsigned long long>(r.staleDropped),
      static_cast<unsigned long long>(r.evictions));
  EXPECT_EQ(r.realDelivered, static_cast<size_t>(realFrames()));
  EXPECT_EQ(r.wrongBytes, 0u);
  EXPECT_LE(r.peakHeapBytes, flood.receiver().budget().maxBytes);
  // About half the forged datagrams claim a keyframe: each used to open a 1.4 MB assembly.
  EXPECT_GT(r.lateKeyframes, static_cast<uint64_t>(forgedTotal() / 3));
  EXPECT_GT(r.staleDropped, static_cast<uint64_t>(forgedTotal() / 4));
}

TEST(FrameReceiverFlood, ForgedFramesAheadOfTheStreamStayWithinTheBudget) {
  const uint64_t seed = testSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed << " (QUENDIX_TEST_SEED replays it)");
  Flood flood(Placement::kAheadOfTheStream, seed);
  const FloodResult r = flood.run();
  std::printf(
      "ahead: peak heap %zu B, peak held %zu B (budget %zu B), max assemblies %zu, %llu "
      "evictions\n",
      r.peakHeapBytes, r.peakHeldBytes, flood.receiver().budget().maxBytes, r.maxAssemblies,
      static_cast<unsigned long long>(r.evictions));
  EXPECT_EQ(r.wrongBytes, 0u);
  EXPECT_LE(r.peakHeapBytes, flood.receiver().budget().maxBytes);
  EXPECT_GT(r.evictions, 0u);
}

}  // namespace
}  // namespace quendix::viewer
