#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "foundation/LogLimit.h"
#include "net/VideoPacketHeader.h"
#include "platform/Clock.h"
#include "receiver/CompletedSet.h"
#include "receiver/FrameReceiverTypes.h"
#include "receiver/IdrTracker.h"
#include "receiver/ShardPool.h"

namespace quendix::viewer {

enum class IdrLifecycle : uint8_t {
  kProcessDefault,  // recoveryIdrLifecycleEnabled()
  kEnabled,
  kDisabled,
};

// Turns the video datagrams of one remote display into whole encoded frames, handed on strictly
// in sequence order; rebuilds missing shards from parity, NACKs what parity cannot cover, holds
// delivery back while a repair is possible and reports reference-chain breaks.
//
// Threads and locking: the receiver takes no lock of its own. Every call, including
// idrHoldActive from another thread, must be made with the owner's receiver mutex held. The
// callbacks run on the calling thread inside ingest and tick with that mutex still held; they
// must not call ingest, tick or reset (idrHoldActive is allowed, which is why the receiver cannot
// lock itself with a plain mutex).
class FrameReceiver {
 public:
  using FrameCallback = std::function<void(FinalizedFrame&&)>;
  using NackCallback = std::function<void(NackRequest&&)>;
  using KeyframeNeededCallback = std::function<void()>;
  using EchoStampCallback = std::function<void(uint64_t stamp)>;
  using RefChainBreakCallback = std::function<void(const RefChainBreakInfo&, bool first)>;
  using RepairHoldCallback = std::function<void(RepairHoldEvent, uint16_t seq)>;

  // The clock must outlive the receiver.
  explicit FrameReceiver(platform::Clock& clock,
                         IdrLifecycle lifecycle = IdrLifecycle::kProcessDefault,
                         ReceiverBudget budget = {});
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept = default;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;

  // One video datagram (header and shard). Anything malformed is dropped.
  void ingest(const uint8_t* datagram, size_t size);
  // Hold expiry, pending timeouts, NACK retries and time-outs; call at least every 10 ms.
  void tick();
  // Forgets every frame and all chain, hold and IDR state; keeps RTT, display, callbacks,
  // counters and the keyframe-request rate limit.
  void reset();

  void setFrameCallbacks(FrameCallback onFrame, NackCallback onNack,
                         KeyframeNeededCallback onKeyframeNeeded);
  void setRefChainBreakCallback(RefChainBreakCallback onRefChainBreak);
  void setEchoStampCallback(EchoStampCallback onEchoStamp) {
    onEchoStamp_ = std::move(onEchoStamp);
  }
  void setRepairHoldCallback(RepairHoldCallback onRepairHold) {
    onRepairHold_ = std::move(onRepairHold);
  }
  void setCounters(const ReceiverCounters& counters) { counters_ = counters; }
  void setDisplay(uint8_t display) { display_ = display; }
  [[nodiscard]] uint8_t display() const { return display_; }
  // The smoothed RTT in ms from "rtt-update"; every repair timing derives from it. A value that
  // is not finite is ignored; others are clamped to 0..kMaxRttMs.
  void setRttMs(double rttMs);
  [[nodiscard]] double rttMs() const { return rttMs_; }
  // Set by the controller when keyframe recovery starts for this display.
  void setExtAwaiting(bool awaiting) { extAwaiting_ = awaiting; }
  [[nodiscard]] bool extAwaiting() const { return extAwaiting_; }

  // True while NACKed frames wait, or for 1 s after an unrecoverable loss.
  [[nodiscard]] bool inLossStall() const;
  // True while a followed keyframe is within its 900 ms; keyframe requests stay silent then.
  // `reason` names the asking caller in the rate-limited log line (null = "unknown").
  [[nodiscard]] bool idrHoldActive(const char* reason);

  // State for diagnostics and tests.
  [[nodiscard]] size_t pendingCount() const { return pendingCount_; }
  [[nodiscard]] size_t repairCount() const { return repair_.size(); }
  [[nodiscard]] size_t deferredCount() const { return deferred_.size(); }
  [[nodiscard]] bool holdActive() const { return holdActive_; }
  [[nodiscard]] uint64_t heldSeq() const { return heldSeq_; }
  [[nodiscard]] int64_t holdDeadlineNs() const { return holdDeadlineNs_; }
  [[nodiscard]] bool isPending(uint64_t ext) const;
  [[nodiscard]] bool isInRepair(uint64_t ext) const { return repair_.count(ext) != 0; }
  [[nodiscard]] bool chainBroken() const { return chainBroken_; }
  [[nodiscard]] const RefChainBreakInfo& lastBreak() const { return lastBreak_; }
  [[nodiscard]] const IdrTracker& idrTracker() const { return idr_; }
  [[nodiscard]] int64_t lastExtSeq() const { return lastExtSeq_; }
  [[nodiscard]] int64_t highestStarted() const { return highestStarted_; }
  // Datagrams of frames older than the remembered window, dropped instead of reopened.
  [[nodiscard]] uint64_t staleDatagramsDropped() const { return staleDropped_; }
  // Keyframe datagrams, and assembled keyframes, at or before the last frame handed on: dropped,
  // so that the decoder never sees an older keyframe after newer frames.
  [[nodiscard]] uint64_t lateKeyframesDropped() const { return lateKeyframes_; }
  // The budget and what it holds now: frames collecting shards plus frames in repair, and the
  // bytes they own. Frames evicted to stay within it are counted.
  [[nodiscard]] const ReceiverBudget& budget() const { return budget_; }
  [[nodiscard]] size_t assemblyCount() const { return pendingCount_ + repair_.size(); }
  [[nodiscard]] size_t heldBytes() const { return heldBytes_; }
  [[nodiscard]] uint64_t budgetEvictions() const { return budgetEvictions_; }
  // Keyframes handed on far behind the last frame, after delivery had stalled: the sequence
  // reference had been moved by frames that never became part of the stream.
  [[nodiscard]] uint64_t resyncs() const { return resyncs_; }
  // Frames given up because they lay far beyond a keyframe handed on (see reanchor).
  [[nodiscard]] uint64_t reanchorDrops() const { return reanchorDrops_; }
  // NACKs not sent because this second's budget was spent.
  [[nodiscard]] uint64_t nacksRefused() const { return nacksRefused_; }

  // At most 8 frames collect shards at once; more evicts the oldest.
  static constexpr size_t kMaxPending = 8;
  // Complete frames waiting for a gap to close; a gap of 8 frames is the longest bridged.
  static constexpr size_t kMaxDeferred = 32;
  static constexpr uint64_t kMaxBridgedGap = 8;
  // The RTT every repair span is derived from is never taken above this.
  static constexpr double kMaxRttMs = 10000.0;
  // Frames this far beyond a keyframe handed on cannot be the stream that keyframe starts.
  static constexpr uint64_t kAnchorWindow = 64;
  // Nothing handed on for this long, while datagrams of frames that can never be handed on kept
  // arriving for the second span: delivery has stalled.
  static constexpr int64_t kDeliveryStallMs = 1000;
  static constexpr int64_t kUndeliverableMs = 500;
  // What one receiver's NACKs may draw in any one second: a stream of frames (forged, or a
  // path losing nearly everything) must never crowd the input channel that also carries the
  // user's keyboard and mouse, nor pile up in its send queue. Two NACKs a frame at 60 frames
  // a second fit; past the budget a frame's NACK is not sent and the frame times out as an
  // unanswered one would.
  static constexpr uint32_t kMaxNacksPerSecond = 120;
  static constexpr uint32_t kMaxNackIndicesPerSecond = 8192;
  // Frames counted lost are remembered by number this far back, so that a frame given up in
  // more than one way (parity, then its NACK, then behind a keyframe) counts once. A keyframe
  // handed on counts the frames it passes that were never handed on, at most this many: older
  // ones were counted as they were dropped, or never arrived at all.
  static constexpr size_t kLostLedgerSize = 1024;
  static constexpr uint64_t kMaxPassedCounted = 256;

 private:
  struct PendingSlot {
    bool used = false;
    uint64_t ext = 0;
    PendingFrame frame;
  };

  // FrameReceiver.cpp: ingest, assembly, delivery and the chain.
  [[nodiscard]] bool extendSeq(uint16_t raw, uint64_t& ext);
  void storeShard(PendingFrame& frame, const net::VideoPacketHeader& header, const uint8_t* shard,
                  size_t length);
  [[nodiscard]] PendingSlot* findPending(uint64_t ext);
  void createPending(uint64_t ext, const net::VideoPacketHeader& header);
  [[nodiscard]] PendingFrame takePending(PendingSlot& slot);
  void recycle(PendingFrame&& frame);
  void markCompleted(uint64_t ext) { completed_.insert(ext); }
  // Moves the assembly out into `out` when every data shard is present; `frame` is then spent.
  [[nodiscard]] bool assembleFromData(PendingFrame& frame, uint16_t seq, FinalizedFrame& out);
  // Copies data shards that are only in the assembly into blocks, for the parity decoders.
  void blocksForParity(PendingFrame& frame);
  // Whether every data shard is present or parity can rebuild the missing ones.
  [[nodiscard]] bool rebuildableNow(PendingFrame& frame);
  [[nodiscard]] bool finalize(FinalizedFrame&& frame, uint64_t ext);
  [[nodiscard]] bool deferOutOfOrder(uint64_t ext, FinalizedFrame& frame);
  void deliverDeferred();
  void breakRefChain(uint16_t expectedSeq, BreakCause cause, uint16_t currentSeq,
                     const LossRecord* loss);
  // Counts frame `ext` in framesLost unless it was counted already.
  void countLost(uint64_t ext);
  // Counts lost every frame after `lastDelivered` and before keyframe `keyframe`, which is being
  // handed on past them: none of them can be handed on any more.
  void countPassed(uint64_t lastDelivered, uint64_t keyframe);
  void completeFromRepair(std::map<uint64_t, PendingFrame>::iterator it);
  void handOn(FinalizedFrame&& frame);
  [[nodiscard]] bool deliveryStalled() const;
  // A keyframe at `ext`, behind the last frame handed on, may restart the stream: delivery has
  // stalled and it lies beyond the window any replay or late copy could come from.
  [[nodiscard]] bool resyncCandidate(uint64_t ext) const;
  // Datagrams of frames that can never be handed on keep arriving while nothing is: the chain
  // counts as broken, so that a keyframe is asked for.
  void noteUndeliverable(uint16_t raw);
  // After keyframe `ext` was handed on: forgets every frame beyond its window and brings the
  // sequence reference back to it, so that the stream it starts is taken.
  void reanchor(uint64_t ext);
  // Rate limit of log lines caused by what datagrams claim: true when a line may be written;
  // the line then ends with logSuffix() (" suppressed=N" or "").
  [[nodiscard]] bool logAllowed();
  [[nodiscard]] const char* logSuffix() const { return logSuffix_.c_str(); }
  // Whether data shard `index` goes to its place in the assembly, growing it as far as needed.
  [[nodiscard]] bool placeInAssembly(PendingFrame& frame, size_t index);
  // Brings the held-bytes total up to date with the frame's buffers; unaccount on its way out.
  void reaccount(PendingFrame& frame);
  void unaccount(PendingFrame& frame);
  // Evicts the oldest frames other than `keep` (-1: none) while over the budget.
  void enforceBudget(int64_t keep);
  [[nodiscard]] bool evictOldest(int64_t keep);

  // FrameReceiverRepair.cpp: resolution, NACKs, holds and the tick.
  void nackScan(uint64_t newExt);
  void evictOverflow();
  void resolveFrame(uint64_t ext, ResolveReason reason);
  void resolveRebuildableGap(uint64_t ext);
  [[nodiscard]] bool recoverFromParity(PendingFrame& frame, uint16_t seq, FinalizedFrame& out);
  [[nodiscard]] bool nackFrame(uint64_t ext, const char* reasonName);
  [[nodiscard]] bool handleSeqGap(uint64_t expected, uint64_t current, FinalizedFrame& frame);
  void enterHold(uint64_t ext, BreakCause cause, int64_t holdMs, const LossRecord& loss);
  void endHold(RepairHoldEvent event);
  [[nodiscard]] NackRequest missingIndices(const PendingFrame& frame, uint16_t seq) const;
  // Hands a NACK to onNack_ within the per-second budget; refused ones are counted.
  void emitNack(NackRequest&& request);
  void onIdrSeen(uint64_t ext, uint16_t raw);

  [[nodiscard]] int64_t nowNs() const { return clock_->steadyNs(); }
  static void count(std::atomic<uint32_t>* counter) {
    if (counter) counter->fetch_add(1, std::memory_order_relaxed);
  }

  platform::Clock* clock_;
  bool idrLifecycle_;

  std::array<PendingSlot, kMaxPending> pending_;
  size_t pendingCount_ = 0;
  size_t lastPendingHit_ = 0;
  std::map<uint64_t, PendingFrame> repair_;
  std::map<uint64_t, FinalizedFrame> deferred_;
  CompletedSet completed_;
  int64_t highestStarted_ = -1;
  int64_t lastExtSeq_ = -1;
  double rttMs_ = 0.0;
  int64_t lastKeyframeNeededAtNs_ = 0;
  int64_t lastLossAtNs_ = 0;

  bool holdActive_ = false;
  uint64_t heldSeq_ = 0;
  int64_t holdDeadlineNs_ = 0;
  BreakCause holdBreakCause_ = BreakCause::kFinalizeUnrecoverable;
  LossRecord holdLoss_;

  bool chainBroken_ = false;
  bool hasDelivered_ = false;
  uint64_t lastDelivered_ = 0;
  RefChainBreakInfo lastBreak_;
  IdrTracker idr_;
  bool extAwaiting_ = false;
  uint8_t display_ = 0;
  int64_t lastIdrHoldLogMs_ = 0;
  uint64_t staleDropped_ = 0;
  uint64_t lateKeyframes_ = 0;
  std::array<uint64_t, kLostLedgerSize> lostLedger_{};  // ext + 1 at ext % size; 0 = none
  int64_t lastHandedOnNs_ = 0;
  int64_t firstUndeliverableNs_ = 0;  // since the last frame handed on; 0 = none
  uint64_t resyncs_ = 0;
  uint64_t reanchorDrops_ = 0;
  int64_t nackWindowStartNs_ = 0;
  uint32_t nacksInWindow_ = 0;
  uint32_t nackIndicesInWindow_ = 0;
  uint64_t nacksRefused_ = 0;
  uint64_t nacksRefusedInWindow_ = 0;
  LogLimit logLimit_{1000 * 1000000LL, 20};  // 20 lines a second, of every kind together
  std::string logSuffix_;

  ReceiverBudget budget_;
  size_t heldBytes_ = 0;
  uint64_t budgetEvictions_ = 0;
  uint64_t evictionsSinceLog_ = 0;
  int64_t lastEvictionLogNs_ = 0;
  bool evictionLogged_ = false;

  FrameCallback onFrame_;
  NackCallback onNack_;
  KeyframeNeededCallback onKeyframeNeeded_;
  EchoStampCallback onEchoStamp_;
  RefChainBreakCallback onRefChainBreak_;
  RepairHoldCallback onRepairHold_;
  ReceiverCounters counters_;

  ShardPool shardPool_;
  std::vector<PendingFrame> spareFrames_;  // slot lists keep their capacity between frames
};

}  // namespace quendix::viewer
