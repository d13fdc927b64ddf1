/*
 * Moves encoded frames, audio and repair datagrams from producer threads to one viewer through a
 * single consumer loop. Producers append to deques under the core's mutex and notify a condition
 * variable. Each pass of runOnce() waits for work, sends repairs that are due, sends at most one
 * frame, drains audio and left-over NACK repairs, then checks the keep-alive. The mutex is
 * released around sends and pacing waits, so every queue condition is read again after relocking.
 * A sender must be attached before passes can run. A stop sets flags that end both the loop and
 * its pacing waits, and the handle then joins the thread or, when called on that thread, detaches
 * it.
 */
#include "host_send/SenderQueue.h"

#include <algorithm>
#include <optional>

#include "foundation/Logger.h"
#include "host_send/SenderQueueCore.h"
#include "platform/TimerSlack.h"

namespace quendix::host {
namespace {

// The gate reads an unset rate as 30 fps (a lenient "young" window); the deadline as 60 fps
// (the tighter budget).
constexpr uint32_t kGateDefaultFps = 30;
constexpr uint32_t kDeadlineDefaultFps = 60;
// Bounds on the share of a frame interval that frameBudgetUs() grants. At 60 fps the interval is
// 16666 us, so the budget stays between 8333 and 14166 us.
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
// The hole-punch tag the viewer also sends; it drops any 4-byte datagram beginning "QX".
constexpr uint8_t kKeepAlive[4] = {'Q', 'X', 'H', 'P'};

// Saturates instead of wrapping: a difference of -1 becomes 0, where a plain cast would give
// 4294967295.
uint32_t cap32(int64_t value) {
  return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, 0xFFFFFFFFll));
}

template <typename T>
void storeMax(std::atomic<T>& target, T value) {
  T current = target.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the comparison runs again against the value another
  // thread just stored. The loop ends once the stored value is at least as large.
  while (value > current && !target.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

// --- The handle

SenderQueue::SenderQueue(platform::Clock& clock, const SenderTunables& tunables,
                         std::unique_ptr<Pacer> pacer)
    : core_(std::make_shared<Core>(clock, tunables, std::move(pacer))) {}

// Without the explicit stop, the jthread destructor would join a loop whose running_ flag is still
// true, and wait forever.
SenderQueue::~SenderQueue() { stop(); }

bool SenderQueue::attachWithoutThread(std::shared_ptr<UdpSender> sender) {
  std::lock_guard lock(threadMutex_);
  // A caller-driven pass must not run beside the sender thread, because both would touch the
  // fields that belong to that thread without a lock.
  if (thread_.joinable()) return false;
  return core_->attach(std::move(sender));
}

bool SenderQueue::start(std::shared_ptr<UdpSender> sender) {
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable() || !core_->attach(std::move(sender))) return false;
  // Set before the thread exists. Setting it afterwards could overwrite the false written by a
  // thread that had already finished, and attach() would then refuse from there on.
  core_->markThreadActive();
  // The thread holds the core, so it can finish a pass even when the handle is gone.
  thread_ = std::jthread([core = core_] { core->threadMain(); });
  return true;
}

void SenderQueue::stop() {
  // The flags go up before the thread is taken, so the join below waits for the current pass at
  // most and not for queued work.
  core_->requestStop();
  std::jthread thread;
  {
    std::lock_guard lock(threadMutex_);
    // Moving the thread out under the lock gives exactly one caller the right to join it. A second
    // concurrent stop() finds an empty thread object and returns without waiting.
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // Only a self-stop lets go: the thread co-owns the core and is already on its way out, so
    // nothing needs to wait for it; start() refuses until it has finished.
    thread.detach();
    QLOG(1, "SENDER", "SENDER-QUEUE stop on the sender thread: it ends after this pass");
    return;
  }
  thread.join();
}

bool SenderQueue::pressureGate(const char** reason) { return core_->pressureGate(reason); }

void SenderQueue::enqueue(const uint8_t* data, uint32_t bytes, const QueuedFrameInfo& info) {
  core_->enqueue(data, bytes, info);
}

void SenderQueue::flushAfterProbe() { core_->flushAfterProbe(); }

void SenderQueue::pushAux(std::vector<uint8_t> datagram) { core_->pushAux(std::move(datagram)); }

void SenderQueue::pushRepairs(std::vector<std::vector<uint8_t>> datagrams, RepairLane lane) {
  core_->pushRepairs(std::move(datagrams), lane);
}

SenderQueueStats SenderQueue::snapshotStats() const { return core_->buildStats(); }

SenderQueueStats SenderQueue::takeStatsSnapshot() { return core_->takeStatsSnapshot(); }

bool SenderQueue::runOnce(std::chrono::milliseconds maxWait) { return core_->runOnce(maxWait); }

// --- The core

SenderQueue::Core::Core(platform::Clock& clock, const SenderTunables& tunables,
                        std::unique_ptr<Pacer> pacer)
    : clock_(clock),
      tunables_(tunables),
      pacer_(pacer ? std::move(pacer) : std::make_unique<Pacer>(clock)),
      stats_(clock, tunables) {}

bool SenderQueue::Core::attach(std::shared_ptr<UdpSender> sender) {
  std::lock_guard lock(mutex_);
  // threadActive_ matters after a stop on the sender thread itself: running_ is already false
  // then, but the detached thread may still be using threadSender_ in its last pass.
  if (!sender || running_ || threadActive_) return false;
  sender_ = sender;
  // The thread reads this copy without the mutex. That works because it is replaced only here,
  // where the check above has ruled out a running thread.
  threadSender_ = std::move(sender);
  // The idle period for the keep-alive counts from the attach, not from clock zero, which could
  // trigger one in the first pass.
  lastActivityMs_ = clock_.steadyMs();
  wasPaused_ = false;
  // Left set from an earlier stop, this flag would cut short the pacing gaps of the new run, since
  // waits and frame sends both watch it.
  stopping_ = false;
  running_ = true;
  return true;
}

void SenderQueue::Core::requestStop() {
  {
    // The flags are atomic, yet they change under the mutex. Otherwise a stop could fall between
    // the thread's predicate check and its sleep, and the notification would be lost until the
    // timeout.
    std::lock_guard lock(mutex_);
    running_ = false;
    stopping_ = true;
  }
  wake_.notify_all();
}

void SenderQueue::Core::threadMain() {
  // Pacing gaps at high rates are shorter than the default 50 us sleep slack.
  if (!platform::setCurrentThreadTimerSlackNs(1)) {
    QLOG(2, "SENDER", "timer slack not granted; pacing sleeps stay coarse");
  }
  // 100 ms is only the longest idle wait, as a push wakes the loop sooner. It also makes the
  // keep-alive check run regularly when nothing is queued.
  while (runOnce(std::chrono::milliseconds(100))) {
  }
  // Must stay the last access to the core's state: from here on attach() may hand the same core to
  // a new thread.
  threadActive_ = false;
}

bool SenderQueue::Core::pressureGate(const char** reason) {
  using Refusal = SenderQueueStatsRecorder::GateRefusal;
  std::lock_guard lock(mutex_);
  // The probe check comes first because a probe refuses new frames whatever the queue depth is.
  if (sender_ && sender_->controls().probePaused.load(std::memory_order_relaxed)) {
    stats_.gateRefused(Refusal::kProbeActive);
    if (reason) *reason = "probe-active";
    return false;
  }
  const size_t waiting = frames_.size();
  // An in-flight frame with nothing behind it does not block the encoder. The age test applies
  // once one frame is waiting.
  if (inFlight_ && waiting >= 1) {
    const int64_t age = inFlightStartMs_ > 0 ? clock_.steadyMs() - inFlightStartMs_ : 0;
    uint32_t fps = sender_ ? sender_->controls().fps.load(std::memory_order_relaxed) : 0;
    if (fps == 0) fps = kGateDefaultFps;
    // Integer milliseconds: at 60 fps the window is 16 ms, at the default rate 33 ms. With one
    // frame waiting at 60 fps, an in-flight age of 16 ms refuses and 17 ms admits a second waiting
    // frame.
    if (age <= static_cast<int64_t>(1000 / fps)) {
      stats_.gateRefused(Refusal::kInflightYoung);
      if (reason) *reason = "inflight-young-pending-full";
      return false;
    }
    // Past the young window the send is running late, so only the hard limit on waiting frames
    // applies.
    if (waiting >= kMaxWaitingFrames) {
      stats_.gateRefused(Refusal::kStaleInflight);
      if (reason) *reason = "queue-full-stale-inflight";
      return false;
    }
  } else if (!inFlight_ && waiting >= kMaxWaitingFrames) {
    stats_.gateRefused(Refusal::kNoInflight);
    if (reason) *reason = "queue-full-no-inflight";
    return false;
  }
  return true;
}

void SenderQueue::Core::enqueue(const uint8_t* data, uint32_t bytes, const QueuedFrameInfo& info) {
  QueuedFrame frame;
  // Copied before the lock is taken, so a large allocation and copy never hold up the sender
  // thread or other producers.
  frame.data.assign(data, data + bytes);  // the one copy; moved from here on
  frame.info = info;
  bool cancelIgnored = false;
  bool trace = false;
  unsigned slot = 0;
  size_t depth = 0;
  {
    std::lock_guard lock(mutex_);
    if (sender_) {
      sender_->counters().framesEnqueued.fetch_add(1, std::memory_order_relaxed);
      slot = sender_->displaySlot();
    }
    // Only noted for the log line below: a new frame does not interrupt the one being sent.
    cancelIgnored = inFlight_;
    frame.enqueueMs = clock_.steadyMs();
    // Asked before the move below empties the frame. The trace line after the unlock therefore
    // reads the caller's `info` and the saved locals.
    trace = sender_ && stats_.traceWanted(frame);
    frames_.push_back(std::move(frame));
    depth = frames_.size();
    // Woken before the lock goes: a sender-thread callback may release the queue as soon as it
    // sees this frame, so nothing here touches the core after the unlock.
    wake_.notify_one();
  }
  const Logger& logger = Logger::instance();
  if (cancelIgnored && logger.logHotPath() && logger.logSenderEvent()) {
    QLOG(2, "SENDER", "STRICT-WAN-PACING-CANCEL ignored reason=new-frame inflight=1");
  }
  if (trace) {
    QLOG(1, "SENDER",
         "FLT-QUEUE display=%u contentSeq=%llu sourceTick=%llu type=%s bytes=%u dirty=%.4f "
         "qp=%.2f rf=%s qDepth=%zu",
         slot, static_cast<unsigned long long>(info.contentSeq),
         static_cast<unsigned long long>(info.sourceTick), info.keyframe ? "IDR" : "P", bytes,
         info.dirtyTenThousandths / 10000.0, info.qpHundredths / 100.0,
         info.rfMode == 1 ? "motion" : "stable", depth);
  }
}

void SenderQueue::Core::flushAfterProbe() {
  uint32_t flushed = 0;
  bool idrRecovery = false;
  {
    std::lock_guard lock(mutex_);
    // Drops from the front, so the newest frame survives. Three waiting frames give flushed=2,
    // while zero or one leaves the queue untouched.
    while (frames_.size() > 1) {
      frames_.pop_front();
      ++flushed;
    }
    if (flushed > 0) {
      stats_.framesFlushedByProbe(flushed);
      // The kept frame references frames that were just dropped unless it is a keyframe.
      idrRecovery = !frames_.front().info.keyframe;
      if (idrRecovery && sender_) sender_->controls().idrRecoveryRequested = true;
    }
    // Needed even when nothing was flushed: the wait in runOnce() ignores waiting frames during a
    // probe, and clearing the pause flag does not itself notify the condition variable.
    wake_.notify_one();  // under the lock, as in enqueue()
  }
  if (flushed > 0) {
    QLOG(1, "SENDER", "PROBE-EXIT keep-latest flushed=%u idrRecovery=%d", flushed,
         idrRecovery ? 1 : 0);
  }
}

void SenderQueue::Core::pushAux(std::vector<uint8_t> datagram) {
  {
    std::lock_guard lock(mutex_);
    while (auxQueue_.size() >= kMaxAuxDatagrams) auxQueue_.pop_front();
    // The loop above has made room, so the deque never holds more than kMaxAuxDatagrams; a sixth
    // datagram pushes out the first.
    auxQueue_.push_back(std::move(datagram));
    wake_.notify_one();  // under the lock, as in enqueue()
  }
}

void SenderQueue::Core::pushRepairs(std::vector<std::vector<uint8_t>> datagrams, RepairLane lane) {
  const bool recoveryLane = lane == RepairLane::kRecoveryIdr;
  uint32_t droppedNow = 0;
  uint32_t total = 0;
  bool logDue = false;
  {
    std::lock_guard lock(mutex_);
    auto& queue = recoveryLane ? repairQueue_ : nackQueue_;
    // Only non-empty NACK batches count as evidence that the viewer repairs its losses.
    // Recovery-IDR repairs travel in the other lane and leave lastNackMs_ alone.
    if (!recoveryLane && !datagrams.empty()) {
      ++nackBatches_;
      nackDatagrams_ += static_cast<uint32_t>(datagrams.size());
      lastNackMs_ = clock_.steadyMs();
    }
    for (auto& d : datagrams) {
      // The limit holds for each lane separately and is checked per datagram. With four free
      // places, a batch of ten drops the six oldest entries; a batch larger than the limit pushes
      // out its own beginning.
      if (queue.size() >= kMaxRepairDatagrams) {
        queue.pop_front();
        ++droppedNow;
      }
      queue.push_back(std::move(d));
    }
    if (droppedNow > 0) {
      total = stats_.repairsDropped(recoveryLane, droppedNow);
      const int64_t now = clock_.steadyMs();
      // Both lanes share this timestamp, so a drop in one can silence the line for the other for a
      // second. Zero means nothing has been logged yet, which lets the first drop through.
      if (lastDropLogMs_ == 0 || now - lastDropLogMs_ >= kDropLogIntervalMs) {
        lastDropLogMs_ = now;
        logDue = true;
      }
    }
    wake_.notify_one();  // under the lock, as in enqueue()
  }
  if (logDue) {
    QLOG(1, "SENDER", "REPAIR-QUEUE-FULL lane=%s dropped=%u total=%u limit=%zu",
         recoveryLane ? "recovery-idr" : "nack", droppedNow, total, kMaxRepairDatagrams);
  }
}

void SenderQueue::Core::waitUs(int64_t us) {
  // Passing stopping_ lets requestStop() cut the gap short instead of leaving the join to wait for
  // it.
  pacer_->waitUntilUs(clock_.steadyUs() + us, stopping_);
}

void SenderQueue::Core::sendAux(const std::vector<uint8_t>& datagram) {
  // Every result other than kFailed counts towards the bytes sent. A failed datagram is not queued
  // again.
  if (threadSender_->sendDatagram(datagram) != UdpSender::DatagramResult::kFailed) {
    threadSender_->counters().bytesSent.fetch_add(datagram.size(), std::memory_order_relaxed);
  }
}

// Repair bytes are added to both the total and the repair counter, so the two overlap and must not
// be summed. The duplicate copies that preDrain() sends pass through here and count as packets
// too.
bool SenderQueue::Core::sendRepair(std::vector<uint8_t>& datagram) {
  if (threadSender_->sendRepairDatagram(datagram) == UdpSender::DatagramResult::kFailed) {
    return false;
  }
  SenderCounters& c = threadSender_->counters();
  c.bytesSent.fetch_add(datagram.size(), std::memory_order_relaxed);
  c.repairBytesSent.fetch_add(datagram.size(), std::memory_order_relaxed);
  c.repairPacketsSent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool SenderQueue::Core::runOnce(std::chrono::milliseconds maxWait) {
  std::unique_lock lock(mutex_);
  // The raw pointer stays valid for the whole pass because attach() cannot replace threadSender_
  // while the queue is running.
  UdpSender* sender = threadSender_.get();
  auto probePaused = [sender] {
    return sender && sender->controls().probePaused.load(std::memory_order_relaxed);
  };
  wake_.wait_for(lock, maxWait, [&] {
    // Waiting frames do not satisfy the wait while a probe holds the link, since this pass could
    // not send them.
    return !running_ || !nackQueue_.empty() || !auxQueue_.empty() || !repairQueue_.empty() ||
           (!frames_.empty() && !probePaused());
  });
  // Stopping wins over queued work: whatever still waits is not sent by this pass.
  if (!running_) return false;

  // Sampled once so that the decisions in this pass agree with each other. sendFrame() and
  // drainAuxPackets() read the flag again, as a probe may begin in between.
  const bool paused = probePaused();
  if (wasPaused_ && !paused) {
    // -1 in the log means that no frame was waiting or that its enqueue time is unknown.
    long long oldestAge = -1;
    if (!frames_.empty() && frames_.front().enqueueMs > 0) {
      oldestAge = std::max<int64_t>(0, clock_.steadyMs() - frames_.front().enqueueMs);
    }
    const size_t depth = frames_.size();
    lock.unlock();
    QLOG(1, "SENDER",
         "PROBE-EXIT queueDepth=%zu oldestQueuedAgeMs=%lld probeBlockedTotal=%u (strawman "
         "policy: <=100ms drain, >100ms flush+IDR)",
         depth, oldestAge, stats_.probeBlockedFrames());
    lock.lock();
    // A stop may have arrived while the lock was released for the log line.
    if (!running_) return false;
  }
  const bool canSend = sender && sender->peerKnown() && !paused;
  // Describes the front at this moment and only steers the pre-drain. A flush during the unlocked
  // drain can change the front, so the frame is looked up again below.
  const bool frontKey = !frames_.empty() && frames_.front().info.keyframe;
  const bool transport = tunables_.recoveryIdrTransportV2;
  const bool repairDue = transport && canSend && !repairQueue_.empty();
  const size_t nackWaiting = nackQueue_.size();
  // With the recovery transport a single waiting NACK repair is enough. Without it, seven wait
  // until after the frame and eight go out first, unless the front is a keyframe. An empty frame
  // queue counts as no keyframe.
  const bool nackDue = canSend && ((transport && nackWaiting > 0) ||
                                   (!frontKey && nackWaiting >= kNackBurstThreshold));
  if (repairDue || nackDue) {
    // preDrain() locks mutex_ itself for each datagram it takes, and the mutex is not recursive,
    // so entering it with the lock held would deadlock.
    lock.unlock();
    preDrain(frontKey, repairDue, nackDue, nackWaiting);
    lock.lock();
  }

  std::optional<QueuedFrame> taken;
  if (!frames_.empty()) {
    if (paused) {
      // Counts paused passes, not distinct frames: one frame that waits through several passes
      // adds one each time.
      stats_.probeBlockedFrame();
    } else {
      taken.emplace(std::move(frames_.front()));
      frames_.pop_front();
      const int64_t now = clock_.steadyMs();
      // Set in the same locked step as the pop, so pressureGate() never sees the frame as neither
      // waiting nor in flight.
      inFlight_ = true;
      inFlightStartMs_ = now;
      inFlightBytes_ = static_cast<uint32_t>(taken->data.size());
      inFlightKey_ = taken->info.keyframe;
      if (sender && taken->enqueueMs > 0) stats_.queueAge(cap32(now - taken->enqueueMs));
    }
  }
  lock.unlock();

  if (taken) {
    sendFrame(*taken);
    {
      // Cleared only after the send has returned, because the gate measures the age of the
      // in-flight frame over the whole send.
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
  // Taken frames and keep-alives restart the idle timer; audio and repairs do not. With the last
  // frame finished at 10000 ms, the first pass at or after 25000 ms sends one.
  if (now - lastActivityMs_ >= kKeepAliveIdleMs && sender && sender->peerKnown()) {
    const auto socket = sender->socket();
    if (socket && socket->isOpen()) {
      (void)sender->sendDatagram(kKeepAlive);
      // Not reached when the socket is closed, so the next pass tries again instead of waiting
      // another full idle period.
      lastActivityMs_ = now;
    }
  }
  wasPaused_ = paused;
  return true;
}

// Call without mutex_ held and with a known peer. Audio goes first and has no budget here, as its
// deque is short; the two repair lanes are bounded so that the waiting frame is not held back for
// long.
void SenderQueue::Core::preDrain(bool frontKey, bool repairDue, bool nackDue, size_t nackWaiting) {
  const int64_t startUs = clock_.steadyUs();
  while (auto d = takeFront(auxQueue_)) sendAux(*d);

  const int repairBudget = frontKey ? kRepairBudgetBeforeKeyframe : kRepairBudget;
  uint32_t repairSent = 0;
  if (repairDue) {
    for (int i = 0; i < repairBudget; ++i) {
      auto d = takeFront(repairQueue_);
      if (!d) break;
      // The gap comes before every datagram but the first, so a lone repair adds no delay. A full
      // budget of 16 adds 15 gaps, or 3000 us; the keyframe budget of 8 adds 1400 us.
      if (i > 0) waitUs(kRepairGapUs);
      (void)sendRepair(*d);
      ++repairSent;
    }
  }

  // Five waiting repairs ahead of a P-frame give a budget of 2, eight or more give 20, and a
  // keyframe at the front always gives 1. The count was taken before the lock was released, so the
  // queue may have grown since.
  const int nackBudget = frontKey                             ? kNackBudgetBeforeKeyframe
                         : nackWaiting >= kNackBurstThreshold ? kNackBudgetBurst
                                                              : kNackBudget;
  // A lone repair is sent twice: a viewer holding frames for it loses far more when it is
  // lost again than the copy costs.
  const bool trickle = tunables_.recoveryIdrTransportV2 && nackBudget <= kNackBudget;
  uint32_t nackSent = 0;
  if (nackDue) {
    for (int i = 0; i < nackBudget; ++i) {
      auto d = takeFront(nackQueue_);
      if (!d) break;
      if (i > 0) waitUs(kRepairGapUs);
      // Two repairs in trickle mode make four sends with gaps of 250, 200 and 250 us, 700 us in
      // all. A burst of 20 goes out as single copies, with 19 gaps of 200 us.
      for (int copy = 0; copy <= (trickle ? 1 : 0); ++copy) {
        if (copy > 0) waitUs(kCopyGapUs);
        (void)sendRepair(*d);
      }
      // Counts datagrams taken from the queue, not copies, and includes those whose send failed.
      ++nackSent;
    }
  }

  // Covers the audio sends and pacing gaps as well, so it is the full delay this drain put in
  // front of the frame.
  const uint32_t elapsedUs = cap32(clock_.steadyUs() - startUs);
  SenderCounters& c = threadSender_->counters();
  c.preDrainPasses.fetch_add(1, std::memory_order_relaxed);
  c.preDrainPackets.fetch_add(repairSent + nackSent, std::memory_order_relaxed);
  c.preDrainUsTotal.fetch_add(elapsedUs, std::memory_order_relaxed);
  // takeStatsSnapshot() may reset this peak from another thread, hence the compare-and-exchange
  // instead of a plain store.
  storeMax(c.preDrainUsMax, elapsedUs);

  const int64_t nowMs = clock_.steadyMs();
  const unsigned slot = threadSender_->displaySlot();
  // One line per queue and second at most.
  auto logDue = [nowMs](int64_t& lastLogMs, uint32_t sent) {
    // A drain that sent nothing leaves the timestamp untouched and does not use up the interval of
    // the next real one.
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

std::optional<std::vector<uint8_t>> SenderQueue::Core::takeFront(DatagramQueue& queue) {
  std::lock_guard lock(mutex_);
  if (queue.empty()) return std::nullopt;
  // Moved out before the pop, so the caller owns the datagram and can send it after the lock is
  // gone.
  std::vector<uint8_t> d = std::move(queue.front());
  queue.pop_front();
  return d;
}

size_t SenderQueue::Core::queuedCount(const DatagramQueue& queue) const {
  std::lock_guard lock(mutex_);
  return queue.size();
}

void SenderQueue::Core::drainAuxPackets() {
  UdpSender* sender = threadSender_.get();
  // The pause flag is read afresh because a probe may have started while the frame was being sent.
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
    // Checked after each send, so every drain that finds NACK repairs sends at least one, even
    // under constant video. If a frame arrives during the second of five, three stay for the next
    // pass. The guard ends with the loop body, before takeFront() locks again.
    std::lock_guard lock(mutex_);
    if (!frames_.empty()) break;  // the next frame goes first
  }
}

// Returns 0 for no deadline. Mode 1 turns it on, with the target's own ratio if that is not zero.
// A negative mode follows the tunables, and only while pacingMode is 0. Any other mode leaves it
// off.
uint32_t SenderQueue::Core::frameBudgetUs() const {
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
  // Applies to both sources of the ratio: a setting of 95 is treated as 85, and one of 20 as 50.
  ratio = std::clamp(ratio, kDeadlineRatioMin, kDeadlineRatioMax);
  uint32_t fps = c.fps.load(std::memory_order_relaxed);
  if (fps == 0) fps = kDeadlineDefaultFps;
  // At 60 fps and 70 percent: 1000000 / 60 = 16666, times 70 / 100 = 11666 us. Multiplying before
  // the division by 100 keeps the ratio from truncating to zero.
  return (1'000'000 / fps) * ratio / 100;
}

void SenderQueue::Core::sendFrame(QueuedFrame& frame) {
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
    if (stats_.traceWanted(frame)) {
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
  // Time spent waiting in the queue, including any pre-drain before this frame; 0 when the enqueue
  // time is unknown.
  c.lastQueueAgeMs = frame.enqueueMs > 0 ? nowMs - frame.enqueueMs : 0;

  FecSendParams params;
  params.frameBudgetUs = frameBudgetUs();
  params.recoveryIdr = frame.info.recoveryIdr;
  params.cancel = &stopping_;  // a stop ends the frame at its next pacing gap
  // Read right around the send, so the measured time contains the pacing inside it but not the
  // queue wait.
  const int64_t startUs = clock_.steadyUs();
  sender->sendFrameWithFec(frame.data.data(), bytes, frame.info.keyframe, frame.info.width,
                           frame.info.height, frame.info.ptsMs, params);
  const int64_t sendUs = clock_.steadyUs() - startUs;
  stats_.frameSent(frame, params, sendUs, params.frameBudgetUs, slot,
                   c.lastQueueAgeMs.load(std::memory_order_relaxed));
}

SenderQueueStats SenderQueue::Core::buildStats() const {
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
    s.nackBatchesQueued = nackBatches_;
    s.nackDatagramsQueued = nackDatagrams_;
    // Stays at its default of -1 until the first NACK batch has been queued.
    if (nackBatches_ > 0) s.lastNackAgeMs = std::max<int64_t>(0, clock_.steadyMs() - lastNackMs_);
    if (inFlight_ && inFlightStartMs_ > 0) {
      s.inFlightAgeMs = cap32(clock_.steadyMs() - inFlightStartMs_);
    }
    // The copied pointer keeps the sender alive while its counters are read after the unlock.
    // Those values may therefore be slightly newer than the queue fields above.
    sender = sender_;
  }
  stats_.fill(s, sender != nullptr);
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
  }
  return s;
}

SenderQueueStats SenderQueue::Core::takeStatsSnapshot() {
  // Built before the resets, so the returned peaks belong to the window that is ending.
  SenderQueueStats s = buildStats();
  stats_.resetPeaks();
  std::shared_ptr<UdpSender> sender;
  {
    std::lock_guard lock(mutex_);
    sender = sender_;
  }
  if (sender) {
    // Only the peaks go back to zero here; running totals such as bytesSent carry on across
    // windows.
    sender->counters().wouldBlockStreakMax = 0;
    sender->counters().preDrainUsMax = 0;
  }
  return s;
}

}  // namespace quendix::host
