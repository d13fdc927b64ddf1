/*
 * Drives keyframe recovery on a fake clock and checks what it sends and when. A chain break, a
 * decoder error or a direct call freezes the primary display or one sub-display; repeated calls to
 * retryPrimaryAkf() or tickSubAkf() ask for keyframes, and a keyframe ends the freeze. Hooks write
 * messages and effects into one list with their times, so their order can be compared. Primary
 * state lives in the recovery object, while per-slot state lives in a map that the fixture owns
 * and passes in. A test has to advance the clock before a tick can find anything due.
 */
#include "viewer/KeyframeRecovery.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"
#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;
using testing::LogCapture;

// One recorded effect, in order: a message sent, or a hook the recovery code called.
struct Event {
  int64_t atMs;  // steady ms since the fixture started
  // JSON text for a message, so it starts with a brace; plain words for a hook. sentOfType() tells
  // them apart by that first character.
  std::string what;
};

class KeyframeRecoveryTest : public ::testing::Test {
 protected:
  // Both start times are read from clock_, which works because clock_ is declared before them:
  // members are initialized in the order of declaration, not in the order written here.
  KeyframeRecoveryTest() : startMs_(clock_.steadyMs()), startWallMs_(clock_.wallMs()) {
    KeyframeRecovery::Hooks hooks;
    hooks.sendControl = [this](const json& m) { record(m.dump()); };
    hooks.peerConnected = [this] { return connected_; };
    hooks.setPrimaryExtAwaiting = [this] { record("ext-awaiting"); };
    hooks.primaryIdrHoldActive = [this](const char*) { return primaryHold_; };
    hooks.flushDecodeQueue = [this] { record("flush"); };
    hooks.requestDecoderReset = [this] { record("decoder-reset"); };
    hooks.subReceiver = [this](uint8_t slot) -> FrameReceiver* {
      auto it = receivers_.find(slot);
      return it == receivers_.end() ? nullptr : it->second.get();
    };
    hooks.subViewerFrame = [this](int logicalId, int displayIndex, const uint8_t*, unsigned size,
                                  bool keyframe, int width, int height) {
      record("frame logicalId=" + std::to_string(logicalId) + " display=" +
             std::to_string(displayIndex) + " size=" + std::to_string(size) +
             " key=" + std::to_string(keyframe) + " " + std::to_string(width) + "x" +
             std::to_string(height));
    };
    recovery_ = std::make_unique<KeyframeRecovery>(clock_, std::move(hooks));
  }

  void record(std::string what) { events_.push_back({clock_.steadyMs() - startMs_, std::move(what)}); }
  int64_t nowMs() const { return clock_.steadyMs() - startMs_; }
  // Freeze messages carry wall-clock times, while events are stamped in steady time. Both advance
  // with the same fake clock, so a test time converts by adding the wall time at the start.
  int64_t wallAt(int64_t ms) const { return startWallMs_ + ms; }

  // The map key and r.slot must agree, while displayIndex is the physical display and may be
  // another number. Tests that give them different values show which of the two a message or the
  // mask uses.
  void addSubDisplay(uint8_t slot, uint8_t displayIndex, bool withReceiver = true) {
    SubDisplayRuntime r;
    r.slot = slot;
    r.displayIndex = displayIndex;
    runtimes_[slot] = r;
    if (withReceiver) {
      receivers_[slot] = std::make_unique<FrameReceiver>(clock_, IdrLifecycle::kEnabled);
      receivers_[slot]->setDisplay(displayIndex);
    }
  }

  // The messages of a given type with their times.
  std::vector<std::pair<int64_t, json>> sentOfType(const std::string& type) const {
    std::vector<std::pair<int64_t, json>> out;
    for (const Event& e : events_) {
      if (e.what.empty() || e.what[0] != '{') continue;
      json m = json::parse(e.what);
      if (m.value("type", "") == type) out.emplace_back(e.atMs, m);
    }
    return out;
  }

  platform::FakeClock clock_;
  const int64_t startMs_;
  const int64_t startWallMs_;
  bool connected_ = true;
  bool primaryHold_ = false;
  std::vector<Event> events_;
  SubDisplayRuntimeMap runtimes_;
  std::map<uint8_t, std::unique_ptr<FrameReceiver>> receivers_;
  // Declared last and so destroyed first, before the clock, the records and the receivers that its
  // hooks reach.
  std::unique_ptr<KeyframeRecovery> recovery_;
};

// The numbers come back in the expected log lines as expectedSeq=41 currentSeq=44 pending=2
// nackPending=1. Fields not set here keep their defaults, which the logs show as 0 for fecFailSeen
// and distress.
RefChainBreakInfo breakOf(BreakCause cause) {
  RefChainBreakInfo info;
  info.cause = cause;
  info.expectedSeq = 41;
  info.currentSeq = 44;
  info.pending = 2;
  info.nackPending = 1;
  return info;
}

TEST_F(KeyframeRecoveryTest, RequestKeyframeCarriesIndexAndReasonOnlyWhenGiven) {
  struct Case {
    int displayIndex;
    const char* reason;
    bool connected;
    const char* expected;  // null: nothing sent
  };
  // An index of -1 names no display and leaves displayIndex out, whereas 0 is a display and is
  // written. A null reason leaves that key out too. Without a connection nothing is sent.
  const Case cases[] = {
      {-1, "fec-on-idr", true, R"({"reason":"fec-on-idr","type":"request-keyframe"})"},
      {-1, "", true, R"({"type":"request-keyframe"})"},
      {-1, nullptr, true, R"({"type":"request-keyframe"})"},
      {0, "manual", true, R"({"displayIndex":0,"reason":"manual","type":"request-keyframe"})"},
      {3, nullptr, true, R"({"displayIndex":3,"type":"request-keyframe"})"},
      {-1, "akf-retry", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.displayIndex) + " " + (c.reason ? c.reason : "(null)"));
    events_.clear();
    connected_ = c.connected;
    recovery_->requestKeyframe(c.displayIndex, c.reason);
    if (c.expected) {
      ASSERT_EQ(events_.size(), 1u);
      EXPECT_EQ(events_[0].what, c.expected);
    } else {
      EXPECT_TRUE(events_.empty());
    }
  }
}

// FEC-BREAK enters once, retries every 500 ms except while a keyframe is in flight, and the
// first keyframe ends the freeze with the hold time.
TEST_F(KeyframeRecoveryTest, PrimaryAkfSequenceFromChainBreakToKeyframe) {
  LogCapture log;
  recovery_->onPrimaryRefChainBreak(breakOf(BreakCause::kFinalizeUnrecoverable), true);
  // The receiver is marked, the freeze reported and the decode queue flushed, in that order. No
  // keyframe is asked for yet: after a chain break the first request comes from the retry, 500 ms
  // later.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0].what, "ext-awaiting");
  EXPECT_EQ(events_[1].what,
            R"({"cause":"finalize-unrecoverable","displayId":-1,"enteredAtMs":)" +
                std::to_string(wallAt(0)) +
                R"(,"source":"FEC","target":"primary","type":"viewer-freeze-enter"})");
  EXPECT_EQ(events_[2].what, "flush");
  EXPECT_TRUE(recovery_->awaitingKeyframe());
  EXPECT_EQ(recovery_->freezeCause(), "finalize-unrecoverable");
  EXPECT_TRUE(log.has("PRIMARY-AKF enter: source=FEC cause=finalize-unrecoverable expectedSeq=41 "
                      "currentSeq=44 pending=2 nackPending=1 fecFailSeen=0"));

  // A second break while frozen only counts and logs.
  events_.clear();
  recovery_->onPrimaryRefChainBreak(breakOf(BreakCause::kNackTimeout), false);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(log.has("FEC-BREAK attr: cause=nack-timeout expectedSeq=41 currentSeq=44 pending=2 "
                      "nackPending=1 fecFailSeen=0 first=0 distress=0"));

  // The decode thread asks every 10 ms; a keyframe is in flight from 1100 to 1700 ms.
  for (int t = 10; t <= 2400; t += 10) {
    clock_.advanceMs(10);
    primaryHold_ = t >= 1100 && t < 1700;
    recovery_->retryPrimaryAkf();
  }
  std::vector<int64_t> times;
  for (const auto& [at, m] : sentOfType("request-keyframe")) {
    EXPECT_EQ(m.dump(), R"({"reason":"akf-retry","type":"request-keyframe"})");
    times.push_back(at);
  }
  // A retry held back does not restart the interval. The one due at 1500 (1000 + 500) waits for
  // the hold to end and goes out with the first call after it, at 1700; the next follows at 2200,
  // and 2700 lies past the loop.
  EXPECT_EQ(times, (std::vector<int64_t>{500, 1000, 1700, 2200}));
  EXPECT_EQ(recovery_->akfRetries(), 4u);
  EXPECT_TRUE(log.has("PRIMARY-AKF retry: requesting keyframe (dropped=0 retries=4 elapsed=2200ms)"));

  events_.clear();
  recovery_->noteDroppedWhileAwaiting();
  // True means that this keyframe ended a freeze. The hold is the time since entry, 2400 ms, not
  // since the last retry at 2200.
  ASSERT_TRUE(recovery_->onPrimaryKeyframe(1920, 1080, 5000));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].what, R"({"displayId":-1,"holdMs":2400,"recoveredAtMs":)" +
                                 std::to_string(wallAt(2400)) +
                                 R"(,"target":"primary","type":"viewer-freeze-exit"})");
  EXPECT_TRUE(log.has("PRIMARY-AKF recovered: source=FEC keyframe received (1920x1080 5000 bytes) "
                      "hold=2400ms dropped=1 retries=4"));
  EXPECT_FALSE(recovery_->awaitingKeyframe());
  EXPECT_EQ(recovery_->freezeCause(), "");
  EXPECT_EQ(recovery_->akfRetries(), 0u);

  // No freeze: a keyframe changes nothing and retries stay silent.
  events_.clear();
  EXPECT_FALSE(recovery_->onPrimaryKeyframe(1920, 1080, 5000));
  EXPECT_TRUE(events_.empty());
}

TEST_F(KeyframeRecoveryTest, RefreshWhileFrozenRestartsClockWithoutSecondEnter) {
  recovery_->markPrimaryAkfEntry();
  recovery_->enterPrimaryAkf(AkfSource::kDisplaySwitch, "display-switch");
  ASSERT_EQ(sentOfType("viewer-freeze-enter").size(), 1u);
  EXPECT_EQ(sentOfType("viewer-freeze-enter")[0].second["source"], "DISPLAY-SWITCH");

  clock_.advanceMs(700);
  recovery_->markPrimaryAkfEntry();
  recovery_->enterPrimaryAkf(AkfSource::kPipelineReset, "pipeline-reset");
  // Already frozen, the second entry replaces source, cause and start time but is not reported
  // again, so the one exit later matches one enter.
  EXPECT_EQ(sentOfType("viewer-freeze-enter").size(), 1u);
  EXPECT_EQ(recovery_->akfSource(), 3);
  EXPECT_EQ(recovery_->freezeCause(), "pipeline-reset");
  EXPECT_EQ(recovery_->akfEnteredMs(), clock_.steadyMs());

  // Neither entry is FEC, so the primary receiver is not marked; the hold counts from 700 ms.
  clock_.advanceMs(1234);
  ASSERT_TRUE(recovery_->onPrimaryKeyframe(1280, 720, 100));
  const auto exits = sentOfType("viewer-freeze-exit");
  ASSERT_EQ(exits.size(), 1u);
  // Counted from the second entry; from the first it would be 700 + 1234 = 1934.
  EXPECT_EQ(exits[0].second["holdMs"], 1234);
  for (const Event& e : events_) EXPECT_NE(e.what, "ext-awaiting");
}

TEST_F(KeyframeRecoveryTest, DecoderAkfFromIdleThenSuppressed) {
  LogCapture log;
  // The literal does not fit a signed 32-bit value, so it is cast and ends up negative. The cause
  // prints the same bits as unsigned hex, which gives 0xc00d36b2 again.
  recovery_->enterDecoderAkf("ProcessOutput", static_cast<int32_t>(0xC00D36B2u));
  // Unlike a chain break, a decoder error asks for a keyframe at once. The decoder reset is
  // ordered before that request, so it does not come behind the keyframe the request brings.
  ASSERT_EQ(events_.size(), 3u);
  const json enter = json::parse(events_[0].what);
  EXPECT_EQ(enter["type"], "viewer-freeze-enter");
  EXPECT_EQ(enter["source"], "DECODER");
  EXPECT_EQ(enter["cause"], "decoder-ProcessOutput-0xc00d36b2");
  EXPECT_EQ(enter["target"], "primary");
  EXPECT_EQ(events_[1].what, "decoder-reset");
  EXPECT_EQ(events_[2].what, R"({"reason":"decoder-error","type":"request-keyframe"})");
  EXPECT_TRUE(log.has("DECODER-AKF enter: stage=ProcessOutput hr=0xc00d36b2 — resetting decoder + "
                      "freezing until keyframe"));

  events_.clear();
  // The freeze in force wins: no second reset, request or report, and the cause stays that of the
  // first error. -11 prints as fffffff5, its 32-bit two's complement form.
  recovery_->enterDecoderAkf("send", -11);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(
      log.has("DECODER-AKF suppressed: already-awaiting-keyframe (stage=send hr=0xfffffff5)"));
  EXPECT_EQ(recovery_->freezeCause(), "decoder-ProcessOutput-0xc00d36b2");
}

TEST_F(KeyframeRecoveryTest, DecoderCauseIsCutTo79Characters) {
  const std::string stage(120, 's');
  // Uncut, this would be 8 characters of prefix, 120 of the stage and 11 of -0x00000001, 139 in
  // all. The start is kept, so a long stage pushes the error number out.
  recovery_->enterDecoderAkf(stage.c_str(), 1);
  const std::string cause = recovery_->freezeCause();
  EXPECT_EQ(cause.size(), KeyframeRecovery::kDecoderCauseMax);
  EXPECT_EQ(cause.substr(0, 9), "decoder-s");
  // Needed because an entry during a freeze is suppressed and would leave the old cause in place.
  recovery_->reset();
  recovery_->enterDecoderAkf(nullptr, 1);
  EXPECT_EQ(recovery_->freezeCause(), "decoder-unknown-0x00000001");
}

TEST_F(KeyframeRecoveryTest, BreakAttributionCounters) {
  struct Case {
    const char* name;
    BreakCause cause;
    ResolveReason reason;
    bool fecFailSeen;
    bool distress;
    std::vector<uint32_t> expected;  // sgd fin nto noFf da ov tt ds
  };
  // The cause picks one of the first three counters, or none for a hash mismatch. noFf rises when
  // fecFailSeen is false, for a seq gap, a finalize and a hash mismatch alike. The last four
  // belong to finalize breaks: the nack timeout has overflow and distress set and still leaves
  // them at 0. The fast path has no counter of its own, so there only fin rises.
  const Case cases[] = {
      {"seq gap", BreakCause::kSeqGapDeliver, ResolveReason::kNone, false, true,
       {1, 0, 0, 1, 0, 0, 0, 0}},
      {"finalize distance-age", BreakCause::kFinalizeUnrecoverable, ResolveReason::kDistanceAge,
       true, true, {0, 1, 0, 0, 1, 0, 0, 1}},
      {"finalize overflow", BreakCause::kFinalizeUnrecoverable, ResolveReason::kOverflow, false,
       false, {0, 1, 0, 1, 0, 1, 0, 0}},
      {"finalize tick", BreakCause::kFinalizeUnrecoverable, ResolveReason::kTickTimeout, true,
       false, {0, 1, 0, 0, 0, 0, 1, 0}},
      {"finalize fast path", BreakCause::kFinalizeUnrecoverable, ResolveReason::kFastPath, true,
       false, {0, 1, 0, 0, 0, 0, 0, 0}},
      {"nack timeout", BreakCause::kNackTimeout, ResolveReason::kOverflow, true, true,
       {0, 0, 1, 0, 0, 0, 0, 0}},
      {"hash mismatch", BreakCause::kHashMismatch, ResolveReason::kNone, false, false,
       {0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BreakCounters& b = recovery_->breakCounters();
    // One recovery object serves all the cases and its counters add up, so they are set to zero by
    // hand through the reference.
    for (auto* counter : {&b.brkSeqGap, &b.brkFinalize, &b.brkNackTimeout, &b.brkNoFecFail,
                          &b.finDistanceAge, &b.finOverflow, &b.finTickTimeout, &b.finDistress}) {
      *counter = 0;
    }
    RefChainBreakInfo info = breakOf(c.cause);
    info.reason = c.reason;
    info.fecFailSeen = c.fecFailSeen;
    info.distress = c.distress;
    recovery_->onPrimaryRefChainBreak(info, false);
    const std::vector<uint32_t> got{b.brkSeqGap,      b.brkFinalize, b.brkNackTimeout,
                                    b.brkNoFecFail,   b.finDistanceAge, b.finOverflow,
                                    b.finTickTimeout, b.finDistress};
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(KeyframeRecoveryTest, FinalizeBreakLogsTheLossRecord) {
  LogCapture log;
  RefChainBreakInfo info = breakOf(BreakCause::kFinalizeUnrecoverable);
  info.reason = ResolveReason::kDistanceAge;
  // The log puts this over totalData, as missData=3/12. The nack-timeout line checked in an
  // earlier test has no such loss figures and no reason.
  info.missData = 3;
  info.totalData = 12;
  info.missFec = 1;
  info.ageMs = 250;
  info.nackPoss = true;
  recovery_->onPrimaryRefChainBreak(info, false);
  EXPECT_TRUE(log.has("FEC-BREAK attr: cause=finalize-unrecoverable reason=distance-age "
                      "expectedSeq=41 currentSeq=44 pending=2 nackPending=1 fecFailSeen=0 first=0 "
                      "missData=3/12 missFec=1 age=250ms nackPoss=1 distress=0"));
}

// SUB-AKF: a request every 500 ms, the receiver reset with "sub-soft-budget" at 3 s and again
// with "sub-hard-budget" at 5 s, then retries only; a keyframe ends it with the hold time.
TEST_F(KeyframeRecoveryTest, SubAkfSequenceWithSoftAndHardBudgets) {
  LogCapture log;
  // Slot 1 shows display 2, so the two numbers can be told apart: logs name both, messages carry
  // displayId 2, and the mask has the bit of the display, 1 << 2 = 0x4.
  addSubDisplay(1, 2);
  FrameReceiver& receiver = *receivers_[1];
  recovery_->onSubRefChainBreak(runtimes_, 1, breakOf(BreakCause::kNackTimeout), true);
  EXPECT_TRUE(receiver.extAwaiting());
  EXPECT_EQ(recovery_->subAkfMask(), 0x4);
  // The slot's receiver is marked directly, so the freeze report is the only event; no request
  // goes out before the first 500 ms are over.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].what, R"({"cause":"nack-timeout","displayId":2,"enteredAtMs":)" +
                                 std::to_string(wallAt(0)) +
                                 R"(,"source":"FEC","target":"secondary","type":"viewer-freeze-enter"})");
  EXPECT_TRUE(log.has("SUB-AKF enter: logicalId=1 display=2 source=FEC cause=nack-timeout mask=0x4"));

  // Later breaks of the same chain do nothing.
  recovery_->onSubRefChainBreak(runtimes_, 1, breakOf(BreakCause::kSeqGapDeliver), false);
  EXPECT_EQ(events_.size(), 1u);

  bool resetAtSoft = false;
  for (int t = 100; t <= 6000; t += 100) {
    clock_.advanceMs(100);
    // Set again right before the tick, so finding it cleared afterwards shows that this tick reset
    // the receiver.
    if (t == 3000) receiver.setExtAwaiting(true);
    recovery_->tickSubAkf(runtimes_);
    if (t == 3000) resetAtSoft = !receiver.extAwaiting();
  }
  EXPECT_TRUE(resetAtSoft);
  std::vector<std::pair<int64_t, std::string>> requests;
  for (const auto& [at, m] : sentOfType("request-keyframe")) {
    EXPECT_EQ(m["displayIndex"], 2);
    requests.emplace_back(at, m["reason"].get<std::string>());
  }
  // At 3000 and 5000 an interval request and a budget request fall on the same tick, the interval
  // one first. Each budget fires once, and the interval requests carry on at the same pace, twelve
  // in 6000 ms.
  const std::vector<std::pair<int64_t, std::string>> expected{
      {500, "sub-akf-retry"},   {1000, "sub-akf-retry"}, {1500, "sub-akf-retry"},
      {2000, "sub-akf-retry"},  {2500, "sub-akf-retry"}, {3000, "sub-akf-retry"},
      {3000, "sub-soft-budget"}, {3500, "sub-akf-retry"}, {4000, "sub-akf-retry"},
      {4500, "sub-akf-retry"},  {5000, "sub-akf-retry"}, {5000, "sub-hard-budget"},
      {5500, "sub-akf-retry"},  {6000, "sub-akf-retry"}};
  EXPECT_EQ(requests, expected);
  EXPECT_TRUE(log.has("SUB-AKF soft-budget reset: logicalId=1 display=2 elapsed=3000ms"));
  // The 11 is made of the ten interval requests up to 5000 plus a budget request, so both kinds
  // are counted.
  EXPECT_TRUE(log.has("SUB-AKF hard-budget escalation: logicalId=1 display=2 elapsed=5000ms "
                      "retries=11 (session intact, second decoder reset)"));
  EXPECT_TRUE(log.has("SUB-AKF retry: logicalId=1 display=2 retries=1 elapsed=500ms"));

  // A non-keyframe passes through to the window and is logged once as the first after entry.
  events_.clear();
  clock_.advanceMs(100);
  FinalizedFrame delta;
  delta.bytes.assign(300, 1);
  delta.width = 1280;
  delta.height = 1024;
  recovery_->onSubDisplayFrame(runtimes_, 1, 2, std::move(delta));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].what, "frame logicalId=1 display=2 size=300 key=0 1280x1024");
  EXPECT_TRUE(log.has("SUB-AKF first-finalize-after-enter: logicalId=1 display=2 isKeyframe=0 "
                      "frameSize=300 elapsed=6100ms"));

  events_.clear();
  clock_.advanceMs(100);
  FinalizedFrame key;
  key.bytes.assign(900, 2);
  key.keyframe = true;
  key.width = 1280;
  key.height = 1024;
  recovery_->onSubDisplayFrame(runtimes_, 1, 2, std::move(key));
  // The exit message goes out before the keyframe reaches the window. The hold is counted from
  // entry, 6000 + 100 + 100 = 6200; the budget resets did not restart it.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].what, R"({"displayId":2,"holdMs":6200,"recoveredAtMs":)" +
                                 std::to_string(wallAt(6200)) +
                                 R"(,"target":"secondary","type":"viewer-freeze-exit"})");
  EXPECT_EQ(events_[1].what, "frame logicalId=1 display=2 size=900 key=1 1280x1024");
  EXPECT_EQ(recovery_->subAkfMask(), 0);
  EXPECT_EQ(log.countContaining("first-finalize-after-enter"), 1);
  EXPECT_TRUE(log.has("SUB-AKF recovered: logicalId=1 display=2 holdMs=6200 mask=0x0"));

  // Idle again: ticks send nothing.
  events_.clear();
  clock_.advanceMs(1000);
  recovery_->tickSubAkf(runtimes_);
  EXPECT_TRUE(events_.empty());
}

TEST_F(KeyframeRecoveryTest, SubAkfRetrySkipsWhileReceiverFollowsKeyframe) {
  addSubDisplay(1, 0);
  FrameReceiver& receiver = *receivers_[1];
  recovery_->onSubRefChainBreak(runtimes_, 1, breakOf(BreakCause::kSeqGapDeliver), true);
  // The first datagram of a two-shard keyframe: the receiver now follows it for 900 ms.
  clock_.advanceMs(400);
  const auto datagram = testing::headerOnly(7, 0, 2, 0, net::kVideoFlagKeyframe | (1 << 6));
  receiver.ingest(datagram.data(), datagram.size());
  // Asserted because the ticks below would prove nothing about a hold if the receiver were not
  // following the keyframe.
  ASSERT_TRUE(receiver.idrHoldActive("test"));

  for (int t = 500; t <= 1400; t += 100) {
    clock_.advanceMs(100);
    recovery_->tickSubAkf(runtimes_);
  }
  // Held at 500 (stamp moved to 500) and 1000; the follow ends at 1300, so the next request
  // goes out 500 ms after the last stamp.
  std::vector<int64_t> times;
  for (const auto& [at, m] : sentOfType("request-keyframe")) times.push_back(at);
  EXPECT_EQ(times, (std::vector<int64_t>{}));
  for (int t = 1500; t <= 1600; t += 100) {
    clock_.advanceMs(100);
    recovery_->tickSubAkf(runtimes_);
  }
  for (const auto& [at, m] : sentOfType("request-keyframe")) times.push_back(at);
  // A held tick restarts the interval here, which the primary's retry does not do: 1000 + 500 =
  // 1500, although the follow was over at 1300. All events are read again, so this also shows that
  // no earlier request was sent.
  EXPECT_EQ(times, (std::vector<int64_t>{1500}));
}

TEST_F(KeyframeRecoveryTest, SubAkfWithoutReceiverStillAsksAndBudgetsRequest) {
  addSubDisplay(3, 1, /*withReceiver=*/false);
  recovery_->enterSubAkf(runtimes_, 3, nullptr);
  EXPECT_EQ(sentOfType("viewer-freeze-enter")[0].second["cause"], "unknown");
  for (int t = 100; t <= 3000; t += 100) {
    clock_.advanceMs(100);
    recovery_->tickSubAkf(runtimes_);
  }
  const auto requests = sentOfType("request-keyframe");
  // Six interval requests from 500 to 3000 plus the soft-budget one. With no receiver to reset,
  // the budget still asks for a keyframe.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests.back().second["reason"], "sub-soft-budget");
}

TEST_F(KeyframeRecoveryTest, SubAkfEntryNeedsRuntimeAndIsNotRepeated) {
  recovery_->enterSubAkf(runtimes_, 2, "nack-timeout");  // no entry for the slot
  EXPECT_TRUE(events_.empty());
  addSubDisplay(2, 1);
  recovery_->enterSubAkf(runtimes_, 2, "nack-timeout");
  clock_.advanceMs(300);
  recovery_->enterSubAkf(runtimes_, 2, "seq-gap-deliver");
  EXPECT_EQ(sentOfType("viewer-freeze-enter").size(), 1u);
  // The first entry's time is kept, 300 ms back. A sub-display freeze is not refreshed by a second
  // entry, in contrast to the primary one.
  EXPECT_EQ(runtimes_[2].akfEnteredMs, clock_.steadyMs() - 300);
  recovery_->onSubAkfRecovered(runtimes_, 7);  // unknown slot: nothing
  EXPECT_EQ(sentOfType("viewer-freeze-exit").size(), 0u);
}

TEST_F(KeyframeRecoveryTest, TopologyRemapReentersWithNewDisplay) {
  addSubDisplay(1, 1);
  recovery_->enterSubAkf(runtimes_, 1, "nack-timeout");
  clock_.advanceMs(3100);
  recovery_->tickSubAkf(runtimes_);
  ASSERT_TRUE(runtimes_[1].softBudgetDone);

  // The slot now shows physical display 4.
  runtimes_[1].displayIndex = 4;
  // Has to come before the entry. With the old freeze still recorded, enterSubAkf() would report
  // nothing, and softBudgetDone would stay set from the old display.
  KeyframeRecovery::resetRecoveryFields(runtimes_[1]);
  recovery_->enterSubAkf(runtimes_, 1, "topology-remap");
  const auto enters = sentOfType("viewer-freeze-enter");
  ASSERT_EQ(enters.size(), 2u);
  EXPECT_EQ(enters[1].second["cause"], "topology-remap");
  EXPECT_EQ(enters[1].second["displayId"], 4);
  EXPECT_FALSE(runtimes_[1].softBudgetDone);
  // The new display's bit is 1 << 4; the bit of display 1, 0x2, is gone.
  EXPECT_EQ(recovery_->subAkfMask(), 0x10);
  EXPECT_EQ(recovery_->subAkfLastEnterMs(), clock_.steadyMs());
}

TEST_F(KeyframeRecoveryTest, MaskLeavesOutDisplaysFromSixteen) {
  addSubDisplay(1, 15);
  addSubDisplay(2, 16);
  addSubDisplay(3, 0);
  recovery_->enterSubAkf(runtimes_, 2, "nack-timeout");
  // The mask has one bit each for displays 0 to 15, so display 16 is frozen and reported without a
  // bit.
  EXPECT_EQ(recovery_->subAkfMask(), 0);
  EXPECT_EQ(sentOfType("viewer-freeze-enter").size(), 1u);  // SUB-AKF still runs
  recovery_->enterSubAkf(runtimes_, 1, "nack-timeout");
  recovery_->enterSubAkf(runtimes_, 3, "nack-timeout");
  // Display 15 gives 1 << 15 and display 0 gives 1 << 0; their slots, 1 and 3, play no part.
  EXPECT_EQ(recovery_->subAkfMask(), 0x8001);
  // Removing an entry (a pipeline reset) and recomputing drops its bit.
  runtimes_.erase(1);
  recovery_->updateSubAkfMask(runtimes_);
  EXPECT_EQ(recovery_->subAkfMask(), 0x1);
}

TEST_F(KeyframeRecoveryTest, FreezeStateAndReset) {
  addSubDisplay(1, 0);
  recovery_->enterSubAkf(runtimes_, 1, "nack-timeout");
  FreezeState s = recovery_->freezeState();
  // This flag speaks for the primary alone; a frozen sub-display shows in the mask.
  EXPECT_FALSE(s.awaitingKeyframe);
  EXPECT_EQ(s.subAkfMask, 1);
  EXPECT_EQ(s.freezeCause, "");  // only the primary's cause is reported here

  recovery_->markPrimaryAkfEntry();
  recovery_->enterPrimaryAkf(AkfSource::kFec, "");
  s = recovery_->freezeState();
  EXPECT_TRUE(s.awaitingKeyframe);
  EXPECT_EQ(s.freezeCause, "unknown");
  EXPECT_EQ(s.akfEnteredMs, clock_.steadyMs());

  // One call ends the primary freeze and clears the sub-display mask and both entry times.
  recovery_->reset();
  s = recovery_->freezeState();
  EXPECT_FALSE(s.awaitingKeyframe);
  EXPECT_EQ(s.subAkfMask, 0);
  EXPECT_EQ(s.akfEnteredMs, 0);
  EXPECT_EQ(s.subAkfLastEnterMs, 0);
  EXPECT_EQ(recovery_->freezeCause(), "");
}

TEST_F(KeyframeRecoveryTest, FreezeMessagesNeedOnlyAPeerButRequestsNeedConnection) {
  // sendControl drops without a peer (the owner's business); with a peer that is not yet
  // connected the freeze is reported but no keyframe is requested.
  connected_ = false;
  // The decoder path both reports and requests, so a single call shows the difference: the report
  // passes, while the request is stopped by peerConnected.
  recovery_->enterDecoderAkf("receive", 5);
  EXPECT_EQ(sentOfType("viewer-freeze-enter").size(), 1u);
  EXPECT_EQ(sentOfType("request-keyframe").size(), 0u);
}

TEST(KeyframeRecoveryNames, SourceAndCauseNames) {
  // The numbers matter as well as the names, since akfSource() returns them, 3 for a pipeline
  // reset for instance. Values outside 0 to 3, negative ones included, fall back to unknown.
  EXPECT_STREQ(akfSourceName(0), "FEC");
  EXPECT_STREQ(akfSourceName(1), "DECODER");
  EXPECT_STREQ(akfSourceName(2), "DISPLAY-SWITCH");
  EXPECT_STREQ(akfSourceName(3), "PIPELINE-RESET");
  EXPECT_STREQ(akfSourceName(4), "unknown");
  EXPECT_STREQ(akfSourceName(-1), "unknown");
  EXPECT_STREQ(breakCauseName(BreakCause::kSeqGapDeliver), "seq-gap-deliver");
  EXPECT_STREQ(breakCauseName(BreakCause::kHashMismatch), "hash-mismatch");
  // A number with no cause of its own falls back to none, not to unknown as the sources do.
  EXPECT_STREQ(breakCauseName(static_cast<BreakCause>(9)), "none");
}

}  // namespace
}  // namespace quendix::viewer
