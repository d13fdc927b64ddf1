// Datagrams the host never sent must not wedge the receiver: after a flood of forged frames ends,
// the host's next keyframe restores the picture and the stream decodes again.
//
// A small session runs on a fake clock: a host sending 60 fps that answers NACKs and keyframe
// requests, and a viewer that asks for a keyframe on a chain break and again every 500 ms while
// frozen (unless a keyframe is in flight), as the session's keyframe recovery does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>

#include "LongRuns.h"
#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"
#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using testing::Datagram;
using testing::packetise;
using testing::WireFrame;

constexpr int64_t kFrameUs = 16667;
constexpr uint16_t kLargest = 1024;

// How the forged frame numbers are chosen.
enum class Numbers {
  kRandom,       // any number, each datagram
  kSweep,        // every number in turn, from the host's current one on
  kFarAhead,     // a run of numbers starting 20,000 ahead of the host
  kFarBehind,    // a run of numbers starting 20,000 behind the host
};

struct ForgedFlood {
  const char* name;
  Numbers numbers;
  uint16_t k;       // data shards claimed
  bool keyframe;    // keyframe flag
  int datagrams;    // over 3 s
};

class Session {
 public:
  explicit Session(uint64_t seed, uint16_t firstSeq) : rng_(seed), nextSeq_(firstSeq) {
    receiver_.setFrameCallbacks([this](FinalizedFrame&& f) { onFrame(std::move(f)); },
                                [this](NackRequest&& n) { nacks_.push_back(std::move(n)); },
                                [this] { onKeyframeNeeded(); });
    receiver_.setRefChainBreakCallback([this](const RefChainBreakInfo&, bool first) {
      if (!first || frozen_) return;
      frozen_ = true;
      receiver_.setExtAwaiting(true);
      lastRequestUs_ = nowUs_;
    });
    receiver_.setRttMs(20.0);
  }

  // Runs `ms` of the session; `forged` datagrams are spread evenly over it.
  void run(int64_t ms, const ForgedFlood* flood = nullptr) {
    const int64_t endUs = nowUs_ + ms * 1000;
    const double forgedPerUs = flood ? static_cast<double>(flood->datagrams) / (ms * 1000.0) : 0;
    double forgedDue = 0;
    while (nowUs_ < endUs) {
      if (nowUs_ >= nextFrameUs_) {
        sendFrame();
        nextFrameUs_ += kFrameUs;
      }
      if (flood != nullptr) {
        forgedDue += forgedPerUs * 1000;
        while (forgedDue >= 1) {
          forge(*flood);
          forgedDue -= 1;
        }
      }
      receiver_.tick();
      answerNacks();
      viewerRetry();
      clock_.advanceMs(1);
      nowUs_ += 1000;
    }
  }

  // Frames of the host handed on intact and decodable (a frozen viewer drops all but keyframes).
  int decodedSince(int64_t fromUs) const {
    int n = 0;
    for (int64_t at : decodedAtUs_) n += at >= fromUs ? 1 : 0;
    return n;
  }
  int decodedBetween(int64_t fromUs, int64_t toUs) const {
    int n = 0;
    for (int64_t at : decodedAtUs_) n += at >= fromUs && at < toUs ? 1 : 0;
    return n;
  }
  int64_t nowUs() const { return nowUs_; }
  int keyframeRequests() const { return keyframeRequests_; }
  int wrongFrames() const { return wrongFrames_; }
  FrameReceiver& receiver() { return receiver_; }

 private:
  void sendFrame() {
    const bool keyframe = sentAny_ == false || keyframeAsked_;
    keyframeAsked_ = false;
    sentAny_ = true;
    const size_t shards = keyframe ? 40 + rng_() % 20 : 2 + rng_() % 6;
    std::vector<uint8_t> bytes((shards - 1) * 1400 + 1 + rng_() % 1400);
    uint64_t word = rng_();
    for (size_t i = 0; i < bytes.size(); i += 8) {
      word = word * 6364136223846793005ULL + 1442695040888963407ULL;
      std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, bytes.size() - i));
    }
    WireFrame frame = packetise(std::move(bytes), nextSeq_++, keyframe, keyframe ? 8 : 2);
    hashes_[frame.seq] = net::fnv1a64(frame.bytes.data(), frame.bytes.size());
    for (const Datagram& d : frame.interleaved()) feed(d);
    history_.push_back(std::move(frame));
    if (history_.size() > 120) {
      hashes_.erase(history_.front().seq);
      history_.pop_front();
    }
  }

  void answerNacks() {
    std::vector<NackRequest> nacks = std::move(nacks_);
    nacks_.clear();
    for (const NackRequest& nack : nacks) {
      for (const WireFrame& frame : history_) {
        if (frame.seq != nack.frameSeq) continue;
        const bool whole = nack.dataIndices.size() == 1 && nack.dataIndices[0] == -1;
        for (int i = 0; i < frame.k; ++i) {
          if (whole || std::find(nack.dataIndices.begin(), nack.dataIndices.end(), i) !=
                           nack.dataIndices.end()) {
            feed(frame.data[i]);
          }
        }
      }
    }
  }

  void forge(const ForgedFlood& flood) {
    net::VideoPacketHeader h;
    h.flags = flood.keyframe ? net::kVideoFlagKeyframe : 0;
    h.shardIndex = static_cast<uint16_t>(rng_() % flood.k);
    h.dataShards = flood.k;
    h.parityShards = static_cast<uint16_t>(rng_() % 3 == 0 ? 0 : rng_() % 64);
    h.width = 1920;
    h.height = 1080;
    switch (flood.numbers) {
      case Numbers::kRandom: h.frameSeq = static_cast<uint16_t>(rng_()); break;
      case Numbers::kSweep: h.frameSeq = static_cast<uint16_t>(nextSeq_ + forgedCount_); break;
      case Numbers::kFarAhead:
        h.frameSeq = static_cast<uint16_t>(nextSeq_ + 20000 + forgedCount_ / 8);
        break;
      case Numbers::kFarBehind:
        h.frameSeq = static_cast<uint16_t>(nextSeq_ - 20000 + forgedCount_ / 8);
        break;
    }
    ++forgedCount_;
    h.lastShardBytes = static_cast<uint16_t>(1 + rng_() % 1400);
    h.hashOrStamp = rng_() % 2 ? rng_() : 0;
    h.write(forged_.data());
    receiver_.ingest(forged_.data(), forged_.size());
  }

  void feed(const Datagram& d) { receiver_.ingest(d.data(), d.size()); }

  void onFrame(FinalizedFrame&& f) {
    auto it = hashes_.find(f.seq);
    if (it == hashes_.end() || net::fnv1a64(f.bytes.data(), f.bytes.size()) != it->second) {
      ++wrongFrames_;
      return;
    }
    if (f.keyframe) {
      frozen_ = false;
      receiver_.setExtAwaiting(false);
    }
    if (!frozen_) decodedAtUs_.push_back(nowUs_);
  }

  void onKeyframeNeeded() {
    if (!receiver_.idrHoldActive("fec-on-idr")) requestKeyframe();
  }

  void viewerRetry() {
    if (!frozen_ || nowUs_ - lastRequestUs_ < 500000) return;
    lastRequestUs_ = nowUs_;
    if (!receiver_.idrHoldActive("akf-retry")) requestKeyframe();
  }

  void requestKeyframe() {
    ++keyframeRequests_;
    keyframeAsked_ = true;
  }

  std::mt19937_64 rng_;
  platform::FakeClock clock_;
  FrameReceiver receiver_{clock_, IdrLifecycle::kEnabled};
  uint16_t nextSeq_;
  int64_t nowUs_ = 0;
  int64_t nextFrameUs_ = 0;
  bool sentAny_ = false;
  bool keyframeAsked_ = false;
  bool frozen_ = false;
  int64_t lastRequestUs_ = 0;
  int keyframeRequests_ = 0;
  int wrongFrames_ = 0;
  uint64_t forgedCount_ = 0;
  std::deque<WireFrame> history_;
  std::map<uint16_t, uint64_t> hashes_;
  std::vector<NackRequest> nacks_;
  std::vector<int64_t> decodedAtUs_;
  std::vector<uint8_t> forged_ = std::vector<uint8_t>(net::kVideoDatagramBytes, 0xA5);
};

bool fullFloods() { return quendix::testing::longRuns(); }

// 3 s of forged datagrams while the host streams, then the stream watched: decoding resumes
// within 2 s and the next 5 s decode nearly every frame the host sent. By default three patterns
// run at 6,000 datagrams; QUENDIX_LONG_RUNS=1 runs every pattern at its full count (the
// probe's was 23,000 keyframe shards) from three host positions.
TEST(FrameReceiverTrust, ForgedFloodNeverWedgesTheReceiver) {
  const ForgedFlood floods[] = {
      {"keyframes k=1024, any number", Numbers::kRandom, kLargest, true, 23000},
      {"frames k=1024, any number", Numbers::kRandom, kLargest, false, 8000},
      {"frames k=2, every number", Numbers::kSweep, 2, false, 8000},
      {"keyframes k=1024, every number", Numbers::kSweep, kLargest, true, 23000},
      {"keyframes k=1024, far ahead", Numbers::kFarAhead, kLargest, true, 23000},
      {"keyframes k=1024, far behind", Numbers::kFarBehind, kLargest, true, 23000},
      {"keyframes k=3, any number", Numbers::kRandom, 3, true, 23000},
  };
  const uint16_t firstSeqs[] = {100, 40000, 65500};
  const bool full = fullFloods();
  for (size_t n = 0; n < (full ? std::size(floods) : 3); ++n) {
    const ForgedFlood& flood = floods[n];
    for (size_t s = 0; s < (full ? std::size(firstSeqs) : 1); ++s) {
      const uint16_t firstSeq = firstSeqs[(n + s) % std::size(firstSeqs)];
      SCOPED_TRACE(::testing::Message() << flood.name << ", host from " << firstSeq);
      Session session(firstSeq * 31 + 7, firstSeq);
      session.run(1000);
      ASSERT_GT(session.decodedSince(0), 50);
      ForgedFlood scaled = flood;
      if (!full) scaled.datagrams = std::min(scaled.datagrams, 6000);
      session.run(3000, &scaled);
      const int64_t floodEndUs = session.nowUs();
      session.run(7000);
      EXPECT_GT(session.decodedBetween(floodEndUs, floodEndUs + 2'000'000), 0);
      EXPECT_GE(session.decodedBetween(floodEndUs + 2'000'000, floodEndUs + 7'000'000), 290);
      EXPECT_EQ(session.wrongFrames(), 0);
      EXPECT_LE(session.receiver().heldBytes(), session.receiver().budget().maxBytes);
    }
  }
}

// One receiver fed frame by frame, with the lines it logs.
class FrameReceiverTrustSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder.attach(receiver);
    receiver.setRttMs(20.0);
  }
  // Host frames [from, to): a keyframe where asked, 16 ms apart, ticking every ms.
  void stream(uint16_t from, uint16_t to, int keyframeAt = -1) {
    for (uint16_t seq = from; seq != to; ++seq) {
      const bool keyframe = seq == keyframeAt;
      WireFrame f = packetise(testing::randomBytes(rng, keyframe ? 30000 : 3000), seq, keyframe,
                              keyframe ? 4 : 2);
      for (const Datagram& d : f.interleaved()) feed(d);
      for (int ms = 0; ms < 16; ++ms) {
        clock.advanceMs(1);
        receiver.tick();
      }
    }
  }
  void feed(const Datagram& d) { receiver.ingest(d.data(), d.size()); }
  int delivered(uint16_t from, uint16_t to) const {
    int n = 0;
    for (const FinalizedFrame& f : recorder.frames) {
      n += static_cast<uint16_t>(f.seq - from) < static_cast<uint16_t>(to - from) ? 1 : 0;
    }
    return n;
  }

  std::mt19937_64 rng{11};
  platform::FakeClock clock;
  FrameReceiver receiver{clock, IdrLifecycle::kEnabled};
  testing::Recorder recorder;
  testing::LogCapture log;
};

// A keyframe of 1,024 shards that gets one shard far ahead of the stream is held for repair and
// moves the sequence reference; the host's next keyframe must end that for good: it and every
// frame after it are handed on, and the stuck keyframe neither holds nor breaks the chain again.
TEST_F(FrameReceiverTrustSteps, KeyframeThatCannotCompleteGivesWayToTheHostsNextKeyframe) {
  stream(0, 60, 0);
  ASSERT_EQ(delivered(0, 60), 60);
  const uint16_t forgedSeq = 60 + 5000;
  feed(testing::headerOnly(forgedSeq, 7, kLargest, 0, net::kVideoFlagKeyframe));
  stream(60, 90);
  ASSERT_TRUE(log.has("KEYFRAME-REPAIR-HOLD seq=" + std::to_string(forgedSeq) +
                      " missingData=1023"));
  ASSERT_TRUE(receiver.isInRepair(forgedSeq));

  stream(90, 200, 90);
  EXPECT_EQ(delivered(90, 200), 110);
  EXPECT_FALSE(receiver.isInRepair(forgedSeq));
  EXPECT_FALSE(receiver.chainBroken());
  EXPECT_FALSE(receiver.holdActive());
  EXPECT_EQ(receiver.lastExtSeq(), 199);
  EXPECT_TRUE(log.has("RECEIVER-REANCHOR"));
  // Nothing after the keyframe broke the chain.
  const size_t breaksAtKeyframe = recorder.breaks.size();
  stream(200, 400);
  EXPECT_EQ(recorder.breaks.size(), breaksAtKeyframe);
  EXPECT_EQ(delivered(200, 400), 200);
}

// A forged frame that completes far ahead is handed on and moves the last frame handed on out of
// the host's reach: the receiver notices that nothing is handed on while the host's frames keep
// arriving, asks for a keyframe, and takes the host's keyframe although it lies far behind.
TEST_F(FrameReceiverTrustSteps, ForgedFrameHandedOnFarAheadDoesNotStopTheStream) {
  stream(0, 60, 0);
  const uint16_t forgedSeq = 60 + 5000;
  feed(testing::headerOnly(forgedSeq, 0, 1, 0, net::kVideoFlagKeyframe, 500));
  ASSERT_EQ(recorder.frames.back().seq, forgedSeq);
  const int requestsBefore = recorder.keyframeNeeded;

  stream(60, 160);  // 1.6 s of frames that can no longer be handed on
  EXPECT_TRUE(receiver.chainBroken());
  EXPECT_EQ(recorder.keyframeNeeded, requestsBefore + 1);
  EXPECT_TRUE(log.has("RECEIVER-STALL"));

  stream(160, 300, 160);
  EXPECT_EQ(delivered(160, 300), 140);
  EXPECT_EQ(receiver.resyncs(), 1u);
  EXPECT_TRUE(log.has("RECEIVER-RESYNC"));
  EXPECT_FALSE(receiver.chainBroken());

  // While the stream flows, an old keyframe is still a replay and dropped.
  const uint64_t late = receiver.lateKeyframesDropped();
  feed(testing::headerOnly(100, 0, 2, 0, net::kVideoFlagKeyframe));
  EXPECT_FALSE(receiver.isPending(100));
  EXPECT_EQ(receiver.lateKeyframesDropped(), late + 1);
}

}  // namespace
}  // namespace quendix::viewer
