/*
 * Holds one target's encoded frames and small datagrams and sends them from one thread. A producer
 * can ask pressureGate and then enqueue, or use pushAux and pushRepairs; these append under the
 * mutex and wake the thread. Each runOnce pass sends due repairs first, then at most one frame,
 * then auxiliary and remaining NACK datagrams, and a keep-alive after idle time. The mutex guards
 * the queues and in-flight fields but is released for sending and pacing waits. start or
 * attachWithoutThread must come before any sending, and stop ends it.
 */
#include "host_session/SenderQueue.h"

#include <algorithm>
#include <optional>

#include "foundation/Logger.h"
#include "platform/TimerSlack.h"

namespace quendix::host {
namespace {

// The gate reads an unset rate as 30 fps (a lenient "young" window); the deadline as 60 fps
// (the tighter budget).
constexpr uint32_t kGateDefaultFps = 30;
constexpr uint32_t kDeadlineDefaultFps = 60;
constexpr uint32_t kDeadlineRatioMin = 50;
constexpr uint32_t kDeadlineRatioMax = 85;
// From this many waiting NACK repairs on, a burst of 20 goes out ahead of a P-frame even
// without the recovery transport: the viewer is holding frames for them.
constexpr size_t kNackBurstThreshold = 8;
// Pre-drain budgets: fewer ahead of a keyframe, which must not be delayed.
constexpr int kRepairBudgetBeforeKeyframe = 8;
constexpr int kRepairBudget = 16;
constexpr int kNackBudgetBeforeKeyframe = 1;
constexpr int kNackBudgetBurst = 20;
constexpr int kNackBudget = 2;
// Spacing of repairs and of their duplicate copies, so a burst does not overrun the bottleneck
// queue that lost the shard in the first place.
constexpr int64_t kRepairGapUs = 200;
constexpr int64_t kCopyGapUs = 250;
constexpr int64_t kDrainLogIntervalMs = 1000;
constexpr int64_t kDropLogIntervalMs = 1000;
constexpr int64_t kSlowSendUs = 5000;  // a frame slower than this delays the next one
constexpr int64_t kSlowLogWindowNs = 1'000'000'000;
constexpr double kSendUsAverageWeight = 0.1;
constexpr int64_t kHistogramBoundsUs[3] = {5000, 20000, 50000};
// The hole-punch tag the viewer also sends; it drops any 4-byte datagram beginning "QX".
constexpr uint8_t kKeepAlive[4] = {'Q', 'X', 'H', 'P'};

uint32_t cap32(int64_t value) {
  return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, 0xFFFFFFFFll));
}

// Raises an atomic maximum without a lock. A failed exchange reloads current, so the loop ends
// once this value is stored or another thread has stored one at least as large.
template <typename T>
void storeMax(std::atomic<T>& target, T value) {
  T current = target.load(std::memory_order_relaxed);
  while (value > current && !target.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

SenderQueue::SenderQueue(platform::Clock& clock, const SenderTunables& tunables,
                         std::unique_ptr<Pacer> pacer)
    : clock_(clock),
      tunables_(tunables),
      pacer_(pacer ? std::move(pacer) : std::make_unique<Pacer>(clock)) {}

SenderQueue::~SenderQueue() { stop(); }

// Prepares the queue without a thread, so the caller can drive runOnce; start builds on it. The
// sender is kept twice: sender_ is read under the mutex, threadSender_ without it by the sending
// thread. A null sender, a running queue or an unjoined thread is refused.
bool SenderQueue::attachWithoutThread(std::shared_ptr<UdpSender> sender) {
  std::lock_guard lock(mutex_);
  if (!sender || running_ || thread_.joinable()) return false;
  sender_ = sender;
  threadSender_ = std::move(sender);
  lastActivityMs_ = clock_.steadyMs();
  wasPaused_ = false;
  // Left set by an earlier stop, this would cut the pacing waits short.
  stopping_ = false;
  running_ = true;
  return true;
}

bool SenderQueue::start(std::shared_ptr<UdpSender> sender) {
  if (!attachWithoutThread(std::move(sender))) return false;
  thread_ = std::jthread([this] {
    // Pacing gaps at high rates are shorter than the default 50 us sleep slack.
    if (!platform::setCurrentThreadTimerSlackNs(1)) {
      QLOG(2, "SENDER", "timer slack not granted; pacing sleeps stay coarse");
    }
    // The 100 ms limit lets an idle queue come round to check for a keep-alive; runOnce returns
    // false only after stop.
    while (runOnce(std::chrono::milliseconds(100))) {
    }
  });
  return true;
}

// running_ ends the loop at the next pass, and stopping_ cuts short a pacing wait between repairs.
// Both change under the mutex, so the wait in runOnce cannot miss them. Frames still waiting are
// not sent.
void SenderQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    stopping_ = true;
  }
  wake_.notify_all();
  if (!thread_.joinable()) return;
  // A thread cannot join itself; the loop still ends after this pass, and another thread must call
  // stop again to join it.
  if (thread_.get_id() == std::this_thread::get_id()) {
    QLOG(1, "SENDER", "SENDER-QUEUE stop ignored: called on the sender thread");
    return;
  }
  thread_.join();
}

// Tells a producer whether a further frame is welcome. It refuses during a probe, while a young
// frame is in flight with another waiting, and when kMaxWaitingFrames are queued. reason may be
// null and is left as it was on success. enqueue does not repeat these checks.
bool SenderQueue::pressureGate(const char** reason) {
  std::lock_guard lock(mutex_);
  if (sender_ && sender_->controls().probePaused.load(std::memory_order_relaxed)) {
    gateProbeActive_.fetch_add(1, std::memory_order_relaxed);
    if (reason) *reason = "probe-active";
    return false;
  }
  const size_t waiting = frames_.size();
  if (inFlight_ && waiting >= 1) {
    const int64_t age = inFlightStartMs_ > 0 ? clock_.steadyMs() - inFlightStartMs_ : 0;
    uint32_t fps = sender_ ? sender_->controls().fps.load(std::memory_order_relaxed) : 0;
    if (fps == 0) fps = kGateDefaultFps;
    // One frame interval in whole milliseconds: at 60 fps up to 16 ms counts as young. From 17 ms
    // on, only the queue length limits further frames.
    if (age <= static_cast<int64_t>(1000 / fps)) {
      gateInflightYoung_.fetch_add(1, std::memory_order_relaxed);
      if (reason) *reason = "inflight-young-pending-full";
      return false;
    }
    if (waiting >= kMaxWaitingFrames) {
      gateStaleInflight_.fetch_add(1, std::memory_order_relaxed);
      if (reason) *reason = "queue-full-stale-inflight";
      return false;
    }
  } else if (!inFlight_ && waiting >= kMaxWaitingFrames) {
    gateNoInflight_.fetch_add(1, std::memory_order_relaxed);
    if (reason) *reason = "queue-full-no-inflight";
    return false;
  }
  return true;
}

// Picks keyframes, large frames and frames with much change; a dirtyTenThousandths of 2500 is
// compared as 0.25. enqueue has to call it before moving the frame, because it reads the data
// size.
bool SenderQueue::traceWanted(const QueuedFrame& frame) const {
  if (!tunables_.frameLifecycleTrace) return false;
  if (frame.info.keyframe || frame.data.size() >= tunables_.lifecycleLargeBytes) return true;
  return frame.info.dirtyTenThousandths / 10000.0 >= tunables_.lifecycleDirtyMin;
}

// Copies the frame, so the caller may reuse its buffer on return. The copy is made before the lock
// is taken, which keeps a large frame from holding up the sending thread. No limit is applied
// here.
void SenderQueue::enqueue(const uint8_t* data, uint32_t bytes, const QueuedFrameInfo& info) {
  QueuedFrame frame;
  frame.data.assign(data, data + bytes);  // the one copy; moved from here on
  frame.info = info;
  {
    std::lock_guard lock(mutex_);
    if (sender_) sender_->counters().framesEnqueued.fetch_add(1, std::memory_order_relaxed);
    const Logger& logger = Logger::instance();
    if (inFlight_ && logger.logHotPath() && logger.logSenderEvent()) {
      QLOG(2, "SENDER", "STRICT-WAN-PACING-CANCEL ignored reason=new-frame inflight=1");
    }
    frame.enqueueMs = clock_.steadyMs();
    const bool trace = sender_ && traceWanted(frame);
    frames_.push_back(std::move(frame));
    if (trace) {
      QLOG(1, "SENDER",
           "FLT-QUEUE display=%u contentSeq=%llu sourceTick=%llu type=%s bytes=%u dirty=%.4f "
           "qp=%.2f rf=%s qDepth=%zu",
           unsigned{sender_->displaySlot()}, static_cast<unsigned long long>(info.contentSeq),
           static_cast<unsigned long long>(info.sourceTick), info.keyframe ? "IDR" : "P", bytes,
           info.dirtyTenThousandths / 10000.0, info.qpHundredths / 100.0,
           info.rfMode == 1 ? "motion" : "stable", frames_.size());
    }
  }
  wake_.notify_one();
}

// Keeps just the newest frame once a probe is over. With four frames waiting, three are dropped
// and the fourth stays; if that one is a P-frame, a recovery keyframe is requested. An empty queue
// or a single frame is left alone.
void SenderQueue::flushAfterProbe() {
  {
    std::lock_guard lock(mutex_);
    uint32_t flushed = 0;
    while (frames_.size() > 1) {
      frames_.pop_front();
      ++flushed;
    }
    if (flushed > 0) {
      framesFlushedByProbe_.fetch_add(flushed, std::memory_order_relaxed);
      // The kept frame references frames that were just dropped unless it is a keyframe.
      const bool idrRecovery = !frames_.front().info.keyframe;
      if (idrRecovery && sender_) sender_->controls().idrRecoveryRequested = true;
      QLOG(1, "SENDER", "PROBE-EXIT keep-latest flushed=%u idrRecovery=%d", flushed,
           idrRecovery ? 1 : 0);
    }
  }
  wake_.notify_one();
}

// Makes room by dropping the oldest datagrams, so a stalled sender cannot grow this queue without
// end.
void SenderQueue::pushAux(std::vector<uint8_t> datagram) {
  {
    std::lock_guard lock(mutex_);
    while (auxQueue_.size() >= kMaxAuxDatagrams) auxQueue_.pop_front();
    auxQueue_.push_back(std::move(datagram));
  }
  wake_.notify_one();
}

// Keeps the chosen lane within kMaxRepairDatagrams by dropping from the front: with two places
// free, five datagrams push out the three oldest. Both lanes share one log timer.
void SenderQueue::pushRepairs(std::vector<std::vector<uint8_t>> datagrams, RepairLane lane) {
  {
    std::lock_guard lock(mutex_);
    auto& queue = lane == RepairLane::kRecoveryIdr ? repairQueue_ : nackQueue_;
    auto& dropped = lane == RepairLane::kRecoveryIdr ? repairDropped_ : nackDropped_;
    uint32_t droppedNow = 0;
    for (auto& d : datagrams) {
      if (queue.size() >= kMaxRepairDatagrams) {
        queue.pop_front();
        ++droppedNow;
      }
      queue.push_back(std::move(d));
    }
    if (droppedNow > 0) {
      const uint32_t total = dropped.fetch_add(droppedNow, std::memory_order_relaxed) + droppedNow;
      const int64_t now = clock_.steadyMs();
      if (lastDropLogMs_ == 0 || now - lastDropLogMs_ >= kDropLogIntervalMs) {
        lastDropLogMs_ = now;
        QLOG(1, "SENDER", "REPAIR-QUEUE-FULL lane=%s dropped=%u total=%u limit=%zu",
             lane == RepairLane::kRecoveryIdr ? "recovery-idr" : "nack", droppedNow, total,
             kMaxRepairDatagrams);
      }
    }
  }
  wake_.notify_one();
}

void SenderQueue::waitUs(int64_t us) { pacer_->waitUntilUs(clock_.steadyUs() + us, stopping_); }

void SenderQueue::sendAux(const std::vector<uint8_t>& datagram) {
  if (threadSender_->sendDatagram(datagram) != UdpSender::DatagramResult::kFailed) {
    threadSender_->counters().bytesSent.fetch_add(datagram.size(), std::memory_order_relaxed);
  }
}

bool SenderQueue::sendRepair(const std::vector<uint8_t>& datagram) {
  if (threadSender_->sendDatagram(datagram) == UdpSender::DatagramResult::kFailed) return false;
  SenderCounters& c = threadSender_->counters();
  c.bytesSent.fetch_add(datagram.size(), std::memory_order_relaxed);
  c.repairBytesSent.fetch_add(datagram.size(), std::memory_order_relaxed);
  c.repairPacketsSent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Does one pass and returns false only when the queue is stopped; a wait that times out still goes
// on to the drain and keep-alive steps. Only one thread may call it, because threadSender_,
// lastActivityMs_ and wasPaused_ are used without the mutex.
bool SenderQueue::runOnce(std::chrono::milliseconds maxWait) {
  std::unique_lock lock(mutex_);
  UdpSender* sender = threadSender_.get();
  auto probePaused = [sender] {
    return sender && sender->controls().probePaused.load(std::memory_order_relaxed);
  };
  // Frames held back by a probe do not count as work, or they would end the wait at once on every
  // pass until the probe was over.
  wake_.wait_for(lock, maxWait, [&] {
    return !running_ || !nackQueue_.empty() || !auxQueue_.empty() || !repairQueue_.empty() ||
           (!frames_.empty() && !probePaused());
  });
  if (!running_) return false;

  const bool paused = probePaused();
  if (wasPaused_ && !paused) {
    long long oldestAge = -1;
    if (!frames_.empty() && frames_.front().enqueueMs > 0) {
      oldestAge = std::max<int64_t>(0, clock_.steadyMs() - frames_.front().enqueueMs);
    }
    QLOG(1, "SENDER",
         "PROBE-EXIT queueDepth=%zu oldestQueuedAgeMs=%lld probeBlockedTotal=%u (strawman "
         "policy: <=100ms drain, >100ms flush+IDR)",
         frames_.size(), oldestAge, probeBlockedFrames_.load());
  }
  const bool canSend = sender && sender->peerKnown() && !paused;
  const bool frontKey = !frames_.empty() && frames_.front().info.keyframe;
  const bool transport = tunables_.recoveryIdrTransportV2;
  const bool repairDue = transport && canSend && !repairQueue_.empty();
  const size_t nackWaiting = nackQueue_.size();
  // With the recovery transport a single NACK repair is enough. Without it, at least 8 must wait
  // and the next frame must not be a keyframe; fewer are left for drainAuxPackets after the frame.
  const bool nackDue = canSend && ((transport && nackWaiting > 0) ||
                                   (!frontKey && nackWaiting >= kNackBurstThreshold));
  if (repairDue || nackDue) {
    // preDrain locks for each datagram and sleeps between them, so it has to run unlocked. Frames
    // may arrive or be flushed meanwhile, which is why the queue is tested again below.
    lock.unlock();
    preDrain(frontKey, repairDue, nackDue, nackWaiting);
    lock.lock();
  }

  std::optional<QueuedFrame> taken;
  if (!frames_.empty()) {
    if (paused) {
      probeBlockedFrames_.fetch_add(1, std::memory_order_relaxed);
    } else {
      taken.emplace(std::move(frames_.front()));
      frames_.pop_front();
      const int64_t now = clock_.steadyMs();
      // Set in the same locked section as the pop, so pressureGate never sees the frame as neither
      // waiting nor in flight.
      inFlight_ = true;
      inFlightStartMs_ = now;
      inFlightBytes_ = static_cast<uint32_t>(taken->data.size());
      inFlightKey_ = taken->info.keyframe;
      if (sender && taken->enqueueMs > 0) {
        const uint32_t age = cap32(now - taken->enqueueMs);
        queueAgeTotalMs_.fetch_add(age, std::memory_order_relaxed);
        queueAgeSamples_.fetch_add(1, std::memory_order_relaxed);
        storeMax(queueAgeMaxMs_, age);
      }
    }
  }
  lock.unlock();

  if (taken) {
    sendFrame(*taken);
    {
      std::lock_guard inFlightLock(mutex_);
      inFlight_ = false;
      inFlightStartMs_ = 0;
      inFlightBytes_ = 0;
      inFlightKey_ = false;
    }
    lastActivityMs_ = clock_.steadyMs();
  }
  drainAuxPackets();

  const int64_t now = clock_.steadyMs();
  // Idle time runs from the last frame or keep-alive; repairs and auxiliary datagrams do not
  // restart it. A failed keep-alive is tried again one idle period later.
  if (now - lastActivityMs_ >= kKeepAliveIdleMs && sender && sender->peerKnown()) {
    const auto socket = sender->socket();
    if (socket && socket->isOpen()) {
      (void)sender->sendDatagram(kKeepAlive);
      lastActivityMs_ = now;
    }
  }
  wasPaused_ = paused;
  return true;
}

// Sends waiting datagrams ahead of the next frame: all auxiliary ones, then recovery repairs, then
// NACK repairs, the last two up to their budgets. It must be called without the mutex, which
// takeFront locks. nackWaiting is the count runOnce saw.
void SenderQueue::preDrain(bool frontKey, bool repairDue, bool nackDue, size_t nackWaiting) {
  const int64_t startUs = clock_.steadyUs();
  while (auto d = takeFront(auxQueue_)) sendAux(*d);

  const int repairBudget = frontKey ? kRepairBudgetBeforeKeyframe : kRepairBudget;
  uint32_t repairSent = 0;
  if (repairDue) {
    // The first datagram goes out at once, so a full budget of 16 adds 15 gaps, or 3 ms; ahead of
    // a keyframe it is 8 datagrams and 1.4 ms.
    for (int i = 0; i < repairBudget; ++i) {
      auto d = takeFront(repairQueue_);
      if (!d) break;
      if (i > 0) waitUs(kRepairGapUs);
      (void)sendRepair(*d);
      ++repairSent;
    }
  }

  const int nackBudget = frontKey                             ? kNackBudgetBeforeKeyframe
                         : nackWaiting >= kNackBurstThreshold ? kNackBudgetBurst
                                                              : kNackBudget;
  // A lone repair is sent twice: a viewer holding frames for it loses far more when it is
  // lost again than the copy costs.
  const bool trickle = tunables_.recoveryIdrTransportV2 && nackBudget <= kNackBudget;
  // With the transport on and three repairs waiting before a P-frame, the budget is 2 and both go
  // out twice: A, 250 us, A, 200 us, B, 250 us, B. The third stays for a later drain.
  uint32_t nackSent = 0;
  if (nackDue) {
    for (int i = 0; i < nackBudget; ++i) {
      auto d = takeFront(nackQueue_);
      if (!d) break;
      if (i > 0) waitUs(kRepairGapUs);
      for (int copy = 0; copy <= (trickle ? 1 : 0); ++copy) {
        if (copy > 0) waitUs(kCopyGapUs);
        (void)sendRepair(*d);
      }
      ++nackSent;
    }
  }

  const uint32_t elapsedUs = cap32(clock_.steadyUs() - startUs);
  SenderCounters& c = threadSender_->counters();
  c.preDrainPasses.fetch_add(1, std::memory_order_relaxed);
  c.preDrainPackets.fetch_add(repairSent + nackSent, std::memory_order_relaxed);
  c.preDrainUsTotal.fetch_add(elapsedUs, std::memory_order_relaxed);
  storeMax(c.preDrainUsMax, elapsedUs);

  const int64_t nowMs = clock_.steadyMs();
  const unsigned slot = threadSender_->displaySlot();
  // One line per queue and second at most.
  auto logDue = [nowMs](int64_t& lastLogMs, uint32_t sent) {
    if (sent == 0 || nowMs - lastLogMs < kDrainLogIntervalMs) return false;
    lastLogMs = nowMs;
    return true;
  };
  if (logDue(lastRepairDrainLogMs_, repairSent)) {
    QLOG(1, "SENDER",
         "RECOVERY-IDR-REPAIR-DRAIN display=%u packets=%u budget=%d remaining=%zu us=%u "
         "beforeVideo=%d",
         slot, repairSent, repairBudget, queuedCount(repairQueue_), elapsedUs, frontKey ? 0 : 1);
  }
  if (logDue(lastNackDrainLogMs_, nackSent)) {
    QLOG(1, "SENDER",
         "NACK-PRE-DRAIN display=%u packets=%u budget=%d remaining=%zu us=%u beforeVideo=1 "
         "beforeKeyframe=%d trickle=%d copies=%d",
         slot, nackSent, nackBudget, queuedCount(nackQueue_), elapsedUs, frontKey ? 1 : 0,
         trickle ? 1 : 0, trickle ? 2 : 1);
  }
}

// Locks just long enough to move one datagram out, so producers can push while it is being sent.
std::optional<std::vector<uint8_t>> SenderQueue::takeFront(DatagramQueue& queue) {
  std::lock_guard lock(mutex_);
  if (queue.empty()) return std::nullopt;
  std::vector<uint8_t> d = std::move(queue.front());
  queue.pop_front();
  return d;
}

size_t SenderQueue::queuedCount(const DatagramQueue& queue) const {
  std::lock_guard lock(mutex_);
  return queue.size();
}

// Runs after the frame. Auxiliary datagrams all go, then NACK repairs until a new frame is
// waiting; as that test follows the send, a waiting repair gets out on each call that is allowed
// to send, even under steady video.
void SenderQueue::drainAuxPackets() {
  UdpSender* sender = threadSender_.get();
  if (!sender || !sender->peerKnown() ||
      sender->controls().probePaused.load(std::memory_order_relaxed)) {
    return;
  }
  while (auto d = takeFront(auxQueue_)) sendAux(*d);
  bool first = true;
  while (auto d = takeFront(nackQueue_)) {
    if (!first) waitUs(kRepairGapUs);
    first = false;
    (void)sendRepair(*d);
    std::lock_guard lock(mutex_);
    if (!frames_.empty()) break;  // the next frame goes first
  }
}

// Works out a frame's send budget in microseconds, or 0 for no deadline. Mode 1 turns it on and
// prefers the target's own non-zero ratio; a negative mode follows the tunable, provided
// pacingMode is 0; other modes turn it off.
uint32_t SenderQueue::frameBudgetUs() const {
  const SenderControls& c = threadSender_->controls();
  const int32_t deadlineMode = c.deadlineMode.load(std::memory_order_relaxed);
  bool on = false;
  uint32_t ratio = tunables_.strictWanDeadlineRatioPercent;
  if (deadlineMode == 1) {
    on = true;
    const uint32_t own = c.deadlineRatioPercent.load(std::memory_order_relaxed);
    if (own != 0) ratio = own;
  } else if (deadlineMode < 0) {
    on = c.pacingMode.load(std::memory_order_relaxed) == 0 && tunables_.strictWanDeadlinePacing;
  }
  if (!on) return 0;
  ratio = std::clamp(ratio, kDeadlineRatioMin, kDeadlineRatioMax);
  uint32_t fps = c.fps.load(std::memory_order_relaxed);
  if (fps == 0) fps = kDeadlineDefaultFps;
  // At 60 fps and 75 percent, 1000000 / 60 = 16666, times 75 and divided by 100 gives 12499 us. A
  // ratio of 100 has been clamped to 85 by now.
  return (1'000'000 / fps) * ratio / 100;
}

// Runs without the mutex on the frame that runOnce took out. A pending reset is handled first, and
// a probe that has started since then discards the frame.
void SenderQueue::sendFrame(QueuedFrame& frame) {
  UdpSender* sender = threadSender_.get();
  if (!sender || !sender->peerKnown()) return;  // nowhere to send: dropped
  SenderControls& c = sender->controls();
  const uint32_t bytes = static_cast<uint32_t>(frame.data.size());
  const unsigned slot = sender->displaySlot();

  // The flag is cleared before the fields, so a request raised meanwhile survives.
  if (c.regimeResetRequested.exchange(false)) {
    c.idrRecoveryRequested = false;
    c.gateSkipCount = 0;
    c.lastRecoveryKeyframeMs = 0;
    c.lastQueueAgeMs = 0;
    sender->resetErrorStreak();
    QLOG(1, "FEC",
         "REGIME-RESET executed reason=%s \u2014 rolling avg/oversize/skip/episode/credit state "
         "cleared",
         c.regimeResetReason.load());
  }
  if (c.probePaused.load(std::memory_order_relaxed)) {
    // Taken in the window in which the probe paused the link: dropped, so the viewer needs a
    // keyframe to go on.
    c.idrRecoveryRequested = true;
    QLOG(1, "SENDER", "PROBE-DISCARD %s %uB (race window, idrRecovery=1)",
         frame.info.keyframe ? "IDR" : "P", bytes);
    if (traceWanted(frame)) {
      QLOG(1, "SENDER",
           "FLT-SEND-SKIP display=%u contentSeq=%llu sourceTick=%llu type=%s bytes=%u "
           "reason=probe-active",
           slot, static_cast<unsigned long long>(frame.info.contentSeq),
           static_cast<unsigned long long>(frame.info.sourceTick),
           frame.info.keyframe ? "IDR" : "P", bytes);
    }
    return;
  }
  const int64_t nowMs = clock_.steadyMs();
  c.lastQueueAgeMs = frame.enqueueMs > 0 ? nowMs - frame.enqueueMs : 0;

  // Carries the budget and recovery mark in; recordSendStats later reads shard counts and pacing
  // figures from the same object that this function does not set.
  FecSendParams params;
  params.frameBudgetUs = frameBudgetUs();
  params.recoveryIdr = frame.info.recoveryIdr;
  const int64_t startUs = clock_.steadyUs();
  sender->sendFrameWithFec(frame.data.data(), bytes, frame.info.keyframe, frame.info.width,
                           frame.info.height, frame.info.ptsMs, params);
  const int64_t sendUs = clock_.steadyUs() - startUs;
  recordSendStats(frame, params, sendUs, params.frameBudgetUs);
}

// Publishes the figures of one sent frame. Frames that sendFrame drops for a missing peer or a
// probe never get here, so they enter no average, peak or histogram.
void SenderQueue::recordSendStats(const QueuedFrame& frame, const FecSendParams& params,
                                  int64_t sendUs, uint32_t budgetUs) {
  const SenderControls& c = threadSender_->controls();
  const int64_t nowMs = clock_.steadyMs();
  const uint32_t bytes = static_cast<uint32_t>(frame.data.size());
  const bool key = frame.info.keyframe;
  const int64_t lastQueueAge = c.lastQueueAgeMs.load(std::memory_order_relaxed);
  const uint32_t qAgeMs = frame.enqueueMs > 0 && lastQueueAge > 0 ? cap32(lastQueueAge) : 0;
  // nowMs is read after the send, so this span includes the send itself; 0 stands for an unknown
  // encode time.
  const uint32_t encodeToSendMs =
      frame.info.encodeDoneMs > 0 ? cap32(nowMs - frame.info.encodeDoneMs) : 0;
  const uint32_t s = cap32(sendUs);
  lastFrameBytes_ = bytes;
  lastFrameKey_ = key;
  lastFrameSendUs_ = s;
  lastFrameQueueAgeMs_ = qAgeMs;
  lastFrameSendMs_ = nowMs;

  // Lifecycle lines belong to tracing: slow or late frames alone must not flood the log.
  if (tunables_.frameLifecycleTrace &&
      (traceWanted(frame) || qAgeMs >= tunables_.lifecycleQueueAgeMs ||
       sendUs >= static_cast<int64_t>(tunables_.lifecycleSlowUs))) {
    QLOG(1, "SENDER",
         "FLT-SEND display=%u contentSeq=%llu sourceTick=%llu frameSeq=%u type=%s bytes=%u "
         "dataPkts=%u fecPkts=%u dirty=%.4f qp=%.2f rf=%s qAgeMs=%u encodeToSendMs=%u sendUs=%u "
         "wireBudgetUs=%u frameBudgetUs=%u interPacketUs=%u capped=%d",
         unsigned{threadSender_->displaySlot()},
         static_cast<unsigned long long>(frame.info.contentSeq),
         static_cast<unsigned long long>(frame.info.sourceTick), unsigned{params.frameSeq},
         key ? "IDR" : "P", bytes, unsigned{params.dataShards}, unsigned{params.parityShards},
         frame.info.dirtyTenThousandths / 10000.0, frame.info.qpHundredths / 100.0,
         frame.info.rfMode == 1 ? "motion" : "stable", qAgeMs, encodeToSendMs, s, params.wireUs,
         budgetUs, params.interPacketUs, params.capped ? 1 : 0);
  }
  if (tunables_.senderPacingLog) {
    QLOG(1, "SENDER",
         "PACING %s frameBytes=%u packets=%u wireBudgetUs=%u frameBudgetUs=%u interPacketUs=%u "
         "capped=%d sendUs=%lld",
         key ? "IDR" : "P", bytes, params.totalPackets, params.wireUs, budgetUs,
         params.interPacketUs, params.capped ? 1 : 0, static_cast<long long>(sendUs));
  }

  // The first frame sets the average; later ones weigh a tenth. An average of 1000 us and a new
  // 6000 us give 600 + 900 = 1500.
  const uint32_t average = sendUsAverage_.load(std::memory_order_relaxed);
  sendUsAverage_ = average == 0 ? s
                                : static_cast<uint32_t>(s * kSendUsAverageWeight +
                                                        average * (1.0 - kSendUsAverageWeight));
  storeMax(sendUsPeak_, s);
  queueFramesSent_.fetch_add(1, std::memory_order_relaxed);
  (key ? keyframesSent_ : pFramesSent_).fetch_add(1, std::memory_order_relaxed);
  // Bucket 3 takes what reaches the last bound. The bounds are exclusive: 4999 us falls in bucket
  // 0, 5000 in bucket 1 and 50000 in bucket 3.
  int bucket = 3;
  for (int i = 0; i < 3; ++i) {
    if (s < kHistogramBoundsUs[i]) {
      bucket = i;
      break;
    }
  }
  sendTimeHistogram_[bucket].fetch_add(1, std::memory_order_relaxed);

  if (sendUs <= kSlowSendUs) return;
  slowSends_.fetch_add(1, std::memory_order_relaxed);
  slowSendsInWindow_.fetch_add(1, std::memory_order_relaxed);
  const double ms = sendUs / 1000.0;
  // Slow keyframes are logged each time; only P-frames pass through the rate limit below, though
  // both add to the window's count.
  if (key) {
    QLOG(1, "SENDER", "SLOW-SEND IDR %uB %ldus (%.1fms)", bytes, static_cast<long>(sendUs), ms);
    return;
  }
  const int64_t nowNs = clock_.steadyNs();
  // After two seconds without a line the count restarts with this frame. If that line came at 0 s,
  // slow P-frames at 0.3 and 0.6 s are only counted, and one at 1.1 s logs 4, the first included.
  if (nowNs - lastSlowLogNs_ >= 2 * kSlowLogWindowNs) {
    slowSendsInWindow_ = 1;
    lastSlowLogNs_ = nowNs;
    QLOG(1, "SENDER", "SLOW-SEND P %uB %ldus (%.1fms) [1 in last 1s]", bytes,
         static_cast<long>(sendUs), ms);
  } else if (nowNs - lastSlowLogNs_ >= kSlowLogWindowNs) {
    const uint32_t inWindow = slowSendsInWindow_.exchange(0);
    lastSlowLogNs_ = nowNs;
    QLOG(1, "SENDER", "SLOW-SEND P %uB %ldus (%.1fms) [%u in last 1s]", bytes,
         static_cast<long>(sendUs), ms, inWindow);
  }
}

// Queue and in-flight fields are read in one locked section and agree with each other; the atomics
// are loaded later one by one and may include newer sends. The sender's shared pointer is copied
// out so its counters stay valid after the unlock.
SenderQueueStats SenderQueue::buildStats() const {
  SenderQueueStats s;
  std::shared_ptr<UdpSender> sender;
  {
    std::lock_guard lock(mutex_);
    s.framesWaiting = static_cast<uint32_t>(frames_.size());
    s.auxQueueLength = static_cast<uint32_t>(auxQueue_.size());
    s.nackQueueLength = static_cast<uint32_t>(nackQueue_.size());
    s.inFlight = inFlight_;
    s.inFlightBytes = inFlightBytes_;
    s.inFlightKey = inFlightKey_;
    if (inFlight_ && inFlightStartMs_ > 0) {
      s.inFlightAgeMs = cap32(clock_.steadyMs() - inFlightStartMs_);
    }
    sender = sender_;
  }
  s.framesFlushedByProbe = framesFlushedByProbe_.load();
  s.probeBlockedFrames = probeBlockedFrames_.load();
  s.slowSends = slowSends_.load();
  s.sendUsAverage = sendUsAverage_.load();
  s.sendUsPeak = sendUsPeak_.load();
  if (sender) {
    const SenderCounters& c = sender->counters();
    s.bytesSent = c.bytesSent.load();
    s.sendErrors = c.sendErrors.load();
    s.wouldBlockStreakMax = c.wouldBlockStreakMax.load();
    s.framesEnqueued = c.framesEnqueued.load();
    s.preDrainPasses = c.preDrainPasses.load();
    s.preDrainPackets = c.preDrainPackets.load();
    s.preDrainUsTotal = c.preDrainUsTotal.load();
    s.preDrainUsMax = c.preDrainUsMax.load();
    s.queueAgeMaxMs = queueAgeMaxMs_.load();
    s.queueAgeTotalMs = queueAgeTotalMs_.load();
    s.queueAgeSamples = queueAgeSamples_.load();
  }
  s.gateInflightYoung = gateInflightYoung_.load();
  s.gateStaleInflight = gateStaleInflight_.load();
  s.gateNoInflight = gateNoInflight_.load();
  s.gateProbeActive = gateProbeActive_.load();
  for (int i = 0; i < 4; ++i) s.sendTimeHistogram[i] = sendTimeHistogram_[i].load();
  s.queueFramesSent = queueFramesSent_.load();
  s.keyframesSent = keyframesSent_.load();
  s.pFramesSent = pFramesSent_.load();
  s.lastFrameBytes = lastFrameBytes_.load();
  s.lastFrameKey = lastFrameKey_.load();
  s.lastFrameSendUs = lastFrameSendUs_.load();
  s.lastFrameQueueAgeMs = lastFrameQueueAgeMs_.load();
  s.lastFrameSendMs = lastFrameSendMs_.load();
  s.nackDatagramsDropped = nackDropped_.load();
  s.repairDatagramsDropped = repairDropped_.load();
  return s;
}

SenderQueueStats SenderQueue::snapshotStats() const { return buildStats(); }

// Like snapshotStats, but starts the peaks afresh: each call reports the maxima since the one
// before, while totals and the average run on. A second regular caller would take peaks away from
// the first.
SenderQueueStats SenderQueue::takeStatsSnapshot() {
  SenderQueueStats s = buildStats();
  sendUsPeak_ = 0;
  queueAgeMaxMs_ = 0;
  std::shared_ptr<UdpSender> sender;
  {
    std::lock_guard lock(mutex_);
    sender = sender_;
  }
  if (sender) {
    sender->counters().wouldBlockStreakMax = 0;
    sender->counters().preDrainUsMax = 0;
  }
  return s;
}

}  // namespace quendix::host
