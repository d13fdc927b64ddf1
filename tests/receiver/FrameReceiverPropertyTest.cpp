// Random frames packetised by the host's UdpSender (or the test packetiser across a 16-bit
// wrap), carried over an in-memory link with random loss and reordering, into a FrameReceiver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "host_send/UdpSender.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"
#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using testing::Datagram;

// Five keyframes, at frames 0, 60, 120, 180 and 240. 300 stays far below 65,536, so no sequence
// number repeats and the maps keyed by it hold one entry a frame.
constexpr int kFrames = 300;
constexpr int kKeyframeEvery = 60;
constexpr int64_t kFrameIntervalUs = 16667;  // 60 fps
constexpr int64_t kNsPerUs = 1000;

// A frame as sent, with what the link did to its first transmission. Shards resent for a NACK are
// not added to the arrival counts, so recoverable() says whether the frame could be rebuilt
// without any repair.
struct SentFrame {
  std::vector<uint8_t> bytes;
  bool keyframe = false;
  std::vector<Datagram> data;
  std::vector<Datagram> parity;
  std::vector<Datagram> sendOrder;
  std::set<int> droppedData;
  int arrivedData = 0;
  int arrivedParity = 0;
  bool recoverable() const {
    const int k = static_cast<int>(data.size());
    // Either all k data shards came, or any k of data and parity together, which counts only up to
    // 255 shards in total. With k = 200 and 55 parity shards, 200 of the 255 are enough.
    return arrivedData == k ||
           (k + static_cast<int>(parity.size()) <= 255 && arrivedData + arrivedParity >= k);
  }
};

enum class Source { kUdpSender, kTestPacketiserAcrossWrap };

struct Link {
  Source source;
  double lossRate;
  bool answerNacks;
};

// One run over one link. run() sends all frames and lets time pass while the callbacks collect
// deliveries, NACKs and chain breaks; check() then compares these with the record of what was sent
// and dropped, so it must come after run().
class PropertyRun {
 public:
  PropertyRun(const Link& link, uint64_t seed) : link_(link), rng_(seed) {
    receiver_.setFrameCallbacks([this](FinalizedFrame&& f) { delivered_.push_back(std::move(f)); },
                                [this](NackRequest&& n) { nacks_.push_back(std::move(n)); }, [] {});
    receiver_.setRefChainBreakCallback(
        [this](const RefChainBreakInfo& info, bool) { breaks_.push_back(info); });
    receiver_.setCounters({&delivered, &recovered, &lost, &late, &seen, &nacked});
    sender_.controls().pacingRateBps = 0;
    // Keeps a copy of the packets of the latest frame only; produce() takes them straight after
    // the send, before the next frame overwrites them.
    sender_.setFramePacketsSink([this](host::FramePackets& p, bool) { lastPackets_ = p; });
  }

  void run() {
    for (int n = 0; n < kFrames; ++n) {
      const bool keyframe = n % kKeyframeEvery == 0;
      const size_t shards = keyframe ? 150 + rng_() % 51 : 5 + rng_() % 36;
      // The size needs exactly the chosen number of 1,400-byte shards: for 5 shards it lies
      // between 5,601 and 7,000 bytes, so the last shard holds at least one byte.
      const size_t bytes = (shards - 1) * 1400 + 1 + rng_() % 1400;
      SentFrame frame = produce(testing::randomBytes(rng_, bytes), keyframe);
      const uint16_t seq = seqOf(frame);
      // Datagrams leave 12 us apart and arrive 1 to 3 ms later: neighbours swap places.
      int64_t at = clock_.steadyNs();
      for (const Datagram& d : frame.sendOrder) {
        at += 12 * kNsPerUs;
        const bool parity = d[0] & net::kVideoFlagParity;
        const uint16_t index = net::loadU16(d.data() + 2);
        // A lost data shard is remembered by index, because check() expects the NACK to name it.
        // Lost parity shows only in the lower arrival count.
        if (uniform() < link_.lossRate) {
          if (!parity) frame.droppedData.insert(index);
          continue;
        }
        (parity ? frame.arrivedParity : frame.arrivedData) += 1;
        inFlight_.emplace(at + static_cast<int64_t>(1000 + rng_() % 2000) * kNsPerUs, d);
      }
      // The frame must be stored before time moves on: a NACK raised during advanceUs is answered
      // from frames_.
      frames_[seq] = std::move(frame);
      order_.push_back(seq);
      advanceUs(kFrameIntervalUs);
    }
    advanceUs(5'000'000);  // every time-out runs out
  }

  void check() {
    // Delivered frames are byte-identical and strictly in sending order.
    int lastIndex = -1;
    std::set<uint16_t> deliveredSeqs;
    for (const FinalizedFrame& f : delivered_) {
      SCOPED_TRACE(::testing::Message() << "delivered seq " << f.seq);
      ASSERT_TRUE(frames_.count(f.seq));
      EXPECT_EQ(f.bytes, frames_[f.seq].bytes);
      // Order is judged by position in the sending order, since sequence number 0 rightly follows
      // 65535 after the wrap. The strict comparison also catches a frame delivered twice.
      const int index = indexOf(f.seq);
      EXPECT_GT(index, lastIndex);
      lastIndex = index;
      deliveredSeqs.insert(f.seq);
    }
    // Every recoverable frame whose chain back to its keyframe is recoverable is delivered;
    // with NACKs answered, no NACK goes unanswered.
    for (const RefChainBreakInfo& b : breaks_) {
      if (link_.answerNacks) {
        EXPECT_NE(b.cause, BreakCause::kNackTimeout) << b.expectedSeq;
      }
    }
    bool chainIntact = false;
    int expectedDelivered = 0;
    for (int i = 0; i < kFrames; ++i) {
      const SentFrame& f = frames_[order_[i]];
      if (f.keyframe) chainIntact = true;
      // An unrecoverable frame ends the expectation until the next keyframe: if frame 7 fails, 8
      // to 59 are not required and 60 starts afresh. This is a lower bound, as answered NACKs may
      // rescue more.
      chainIntact = chainIntact && f.recoverable();
      if (!chainIntact) continue;
      ++expectedDelivered;
      EXPECT_TRUE(deliveredSeqs.count(order_[i])) << "frame " << i << " seq " << order_[i];
    }
    // Unrecoverable frames that sent anything are NACKed, naming at least what was dropped.
    std::map<uint16_t, const NackRequest*> firstNack;
    // emplace keeps the first NACK for a frame and ignores retries, which may name fewer shards
    // once some have arrived.
    for (const NackRequest& n : nacks_) firstNack.emplace(n.frameSeq, &n);
    int unrecoverable = 0;
    for (const auto& [seq, f] : frames_) {
      // A frame of which nothing arrived gave the receiver no shard header to work from, so no
      // NACK is demanded for it.
      if (f.recoverable() || f.arrivedData + f.arrivedParity == 0) continue;
      ++unrecoverable;
      // A frame behind a keyframe that overtook it is given up without a NACK.
      const int index = indexOf(seq);
      bool overtaken = false;
      // Looks for a delivered keyframe among the next eight frames. With keyframe 60 delivered,
      // frames 52 to 59 may lack a NACK; frame 51 may not.
      for (int j = index + 1; j < std::min(kFrames, index + 9); ++j) {
        overtaken = overtaken || (frames_[order_[j]].keyframe && deliveredSeqs.count(order_[j]));
      }
      auto it = firstNack.find(seq);
      if (overtaken && it == firstNack.end()) continue;
      if (it == firstNack.end()) {
        ADD_FAILURE() << "no NACK for unrecoverable seq " << seq;
        continue;
      }
      const std::vector<int32_t>& named = it->second->dataIndices;
      // A lone -1 asks for the whole frame and so covers any dropped shard. Otherwise the list may
      // name more than was dropped, but not less.
      if (named == std::vector<int32_t>{-1}) continue;
      for (int index : f.droppedData) {
        EXPECT_TRUE(std::count(named.begin(), named.end(), index)) << seq << " / " << index;
      }
    }
    if (!link_.answerNacks) {
      // At least, not exactly: frames dropped behind a broken chain count as lost too. With NACKs
      // answered, unrecoverable frames can be repaired, so the bound would not hold.
      EXPECT_GE(lost.load(), static_cast<uint32_t>(unrecoverable));
    }
    EXPECT_EQ(receiver_.repairCount(), 0u);
    EXPECT_EQ(receiver_.pendingCount(), 0u);
    EXPECT_FALSE(receiver_.holdActive());
    // Without loss the link still reorders, and that alone must not cost a frame or draw a NACK.
    if (link_.lossRate == 0) {
      EXPECT_EQ(delivered_.size(), static_cast<size_t>(kFrames));
      EXPECT_TRUE(nacks_.empty());
    }
    std::printf(
        "loss %.0f%% answer=%d: %zu delivered (%d expected), %u recovered, %zu NACKs, "
        "%d unrecoverable, %zu breaks\n",
        link_.lossRate * 100, link_.answerNacks ? 1 : 0, delivered_.size(), expectedDelivered,
        recovered.load(), nacks_.size(), unrecoverable, breaks_.size());
  }

  std::atomic<uint32_t> delivered{0}, recovered{0}, lost{0}, late{0}, seen{0}, nacked{0};

 private:
  SentFrame produce(std::vector<uint8_t> bytes, bool keyframe) {
    SentFrame f;
    f.keyframe = keyframe;
    if (link_.source == Source::kUdpSender) {
      host::FecSendParams params;
      sender_.sendFrameWithFec(bytes.data(), static_cast<uint32_t>(bytes.size()), keyframe, 1920,
                               1080, 0.0, params);
      f.data = std::move(lastPackets_.data);
      f.parity = std::move(lastPackets_.parity);
    } else {
      const int k = static_cast<int>((bytes.size() + 1399) / 1400);
      // Parity equals the data for a keyframe, else a third rounded up, at least 2, and is capped
      // to keep the total at 255. So k = 5 gives 2, k = 40 gives 14, and a keyframe of 150 gives
      // 105, not 150.
      int m = keyframe ? k : (k + 2) / 3;
      if (k >= 2) m = std::max(m, 2);
      m = std::min(m, 255 - k);
      testing::WireFrame w = testing::packetise(bytes, nextSeq_++, keyframe, m);
      f.data = std::move(w.data);
      f.parity = std::move(w.parity);
    }
    // Borrowed for its interleaved() alone, so both sources send their shards in the same pattern.
    testing::WireFrame order;
    order.k = static_cast<int>(f.data.size());
    order.m = static_cast<int>(f.parity.size());
    order.data = f.data;
    order.parity = f.parity;
    f.sendOrder = order.interleaved();
    f.bytes = std::move(bytes);
    return f;
  }

  static uint16_t seqOf(const SentFrame& f) { return net::loadU16(f.data[0].data() + 20); }
  int indexOf(uint16_t seq) const {
    // A number that was never sent yields order_.size(), one past the last valid index.
    return static_cast<int>(std::find(order_.begin(), order_.end(), seq) - order_.begin());
  }
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  // Moves time on in 1 ms steps: due datagrams arrive, NACK answers are queued, the receiver
  // ticks (the receive loop wakes at least every 10 ms).
  void advanceUs(int64_t us) {
    const int64_t end = clock_.steadyNs() + us * kNsPerUs;
    while (clock_.steadyNs() < end) {
      const int64_t step = std::min<int64_t>(1'000'000, end - clock_.steadyNs());
      clock_.advanceNs(step);
      // The map is sorted by arrival time, which is what reorders the datagrams; those due at the
      // same instant keep the order they were queued in.
      while (!inFlight_.empty() && inFlight_.begin()->first <= clock_.steadyNs()) {
        Datagram d = std::move(inFlight_.begin()->second);
        inFlight_.erase(inFlight_.begin());
        receiver_.ingest(d.data(), d.size());
      }
      receiver_.tick();
      // Comes after ingest and tick, as either may raise a NACK through the callback.
      answerNacks();
    }
  }

  // Resends the named shards (all of them for a whole-frame request), 5 ms later, without loss.
  void answerNacks() {
    // The cursor moves past a NACK whether or not it is answered, so none is handled twice.
    for (; answered_ < nacks_.size(); ++answered_) {
      if (!link_.answerNacks) continue;
      const NackRequest& n = nacks_[answered_];
      auto it = frames_.find(n.frameSeq);
      if (it == frames_.end()) continue;
      const int64_t at = clock_.steadyNs() + 5'000'000;
      auto resend = [&](const std::vector<int32_t>& indices, const std::vector<Datagram>& all) {
        if (indices == std::vector<int32_t>{-1}) {
          for (const Datagram& d : all) inFlight_.emplace(at, d);
          return;
        }
        for (int32_t i : indices) {
          // Indices outside the frame's shards are ignored.
          if (i >= 0 && static_cast<size_t>(i) < all.size()) inFlight_.emplace(at, all[i]);
        }
      };
      resend(n.dataIndices, it->second.data);
      resend(n.fecIndices, it->second.parity);
    }
  }

  Link link_;
  std::mt19937_64 rng_;
  platform::FakeClock clock_;
  platform::FakeEnv env_;
  host::UdpSender sender_{clock_, env_};
  host::FramePackets lastPackets_;
  FrameReceiver receiver_{clock_, IdrLifecycle::kEnabled};
  std::multimap<int64_t, Datagram> inFlight_;
  std::map<uint16_t, SentFrame> frames_;
  std::vector<uint16_t> order_;
  // The 137th frame wraps to 0, between the keyframes at 120 and 180, so the wrap falls inside a
  // running chain.
  uint16_t nextSeq_ = 65400;
  std::vector<FinalizedFrame> delivered_;
  std::vector<NackRequest> nacks_;
  size_t answered_ = 0;
  std::vector<RefChainBreakInfo> breaks_;
};

TEST(FrameReceiverProperty, LossAndReorderingOverTheWire) {
  // QUENDIX_TEST_SEED replays a failed run.
  const char* fixed = std::getenv("QUENDIX_TEST_SEED");
  const uint64_t seed = fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  for (Source source : {Source::kUdpSender, Source::kTestPacketiserAcrossWrap}) {
    for (double loss : {0.0, 0.01, 0.05, 0.20}) {
      for (bool answer : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (source == Source::kUdpSender ? "UdpSender" : "wrap")
                                          << " loss " << loss << " answered " << answer);
        // The loss rate shifts the seed by 0, 10, 50 or 200. Answering NACKs draws no random
        // numbers, so the answered and unanswered runs of a pair see the same frames, losses and
        // delays.
        PropertyRun run(Link{source, loss, answer}, seed + static_cast<uint64_t>(loss * 1000));
        run.run();
        run.check();
      }
    }
  }
}

}  // namespace
}  // namespace quendix::viewer
