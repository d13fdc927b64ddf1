/*
 * Turns sent frames, gate refusals, queue ages and dropped repairs into counters, and logs the
 * frames that stand out. frameSent does most of the work: it stores the last frame's values,
 * writes the optional trace and pacing lines, updates the average, peak and histogram, and goes on
 * to the slow-send log only past 5000 us. The other recording methods add to independent atomics.
 * fill copies the values out for a snapshot, while resetPeaks clears just the two maxima, so
 * totals keep growing from one snapshot to the next.
 */
#include "host_send/SenderQueueStatsRecorder.h"

#include <algorithm>

#include "foundation/Logger.h"

namespace quendix::host {
namespace {

constexpr int64_t kSlowSendUs = 5000;  // a frame slower than this delays the next one
constexpr int64_t kSlowLogWindowNs = 1'000'000'000;
constexpr double kSendUsAverageWeight = 0.1;
// Exclusive upper bounds of the first three histogram buckets; the fourth takes 50000 us and
// above.
constexpr int64_t kHistogramBoundsUs[3] = {5000, 20000, 50000};

// Saturates instead of wrapping: a negative difference becomes 0, and a value past 32 bits becomes
// the largest uint32_t.
uint32_t cap32(int64_t value) {
  return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, 0xFFFFFFFFll));
}

template <typename T>
void storeMax(std::atomic<T>& target, T value) {
  // A failed exchange reloads `current`, so the loop ends either with our value stored or once
  // another thread has stored one at least as large.
  T current = target.load(std::memory_order_relaxed);
  while (value > current && !target.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

bool SenderQueueStatsRecorder::traceWanted(const QueuedFrame& frame) const {
  if (!tunables_.frameLifecycleTrace) return false;
  if (frame.info.keyframe || frame.data.size() >= tunables_.lifecycleLargeBytes) return true;
  // The dirty share is kept in ten-thousandths, so 2500 is compared as 0.25. Keyframes and large
  // frames were accepted above, whatever their dirty share.
  return frame.info.dirtyTenThousandths / 10000.0 >= tunables_.lifecycleDirtyMin;
}

void SenderQueueStatsRecorder::gateRefused(GateRefusal reason) {
  switch (reason) {
    case GateRefusal::kInflightYoung:
      gateInflightYoung_.fetch_add(1, std::memory_order_relaxed);
      break;
    case GateRefusal::kStaleInflight:
      gateStaleInflight_.fetch_add(1, std::memory_order_relaxed);
      break;
    case GateRefusal::kNoInflight:
      gateNoInflight_.fetch_add(1, std::memory_order_relaxed);
      break;
    case GateRefusal::kProbeActive:
      gateProbeActive_.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

void SenderQueueStatsRecorder::framesFlushedByProbe(uint32_t count) {
  framesFlushedByProbe_.fetch_add(count, std::memory_order_relaxed);
}

void SenderQueueStatsRecorder::probeBlockedFrame() {
  probeBlockedFrames_.fetch_add(1, std::memory_order_relaxed);
}

uint32_t SenderQueueStatsRecorder::probeBlockedFrames() const {
  return probeBlockedFrames_.load(std::memory_order_relaxed);
}

void SenderQueueStatsRecorder::queueAge(uint32_t ageMs) {
  // Total and sample count together give a reader the mean: ages 4 and 10 leave total 14, samples
  // 2 and maximum 10.
  queueAgeTotalMs_.fetch_add(ageMs, std::memory_order_relaxed);
  queueAgeSamples_.fetch_add(1, std::memory_order_relaxed);
  storeMax(queueAgeMaxMs_, ageMs);
}

uint32_t SenderQueueStatsRecorder::repairsDropped(bool recoveryLane, uint32_t count) {
  auto& dropped = recoveryLane ? repairDropped_ : nackDropped_;
  // fetch_add returns the value before the addition, so `count` is added again to return the new
  // total: 5 dropped before and 3 now gives 8.
  return dropped.fetch_add(count, std::memory_order_relaxed) + count;
}

void SenderQueueStatsRecorder::frameSent(const QueuedFrame& frame, const FecSendParams& params,
                                         int64_t sendUs, uint32_t budgetUs, unsigned displaySlot,
                                         int64_t lastQueueAgeMs) {
  const int64_t nowMs = clock_.steadyMs();
  const uint32_t bytes = static_cast<uint32_t>(frame.data.size());
  const bool key = frame.info.keyframe;
  // 0 also stands for an unknown age: a frame without an enqueue time, or an age that is not
  // positive.
  const uint32_t qAgeMs = frame.enqueueMs > 0 && lastQueueAgeMs > 0 ? cap32(lastQueueAgeMs) : 0;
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
         displaySlot, static_cast<unsigned long long>(frame.info.contentSeq),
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

  // 0 means no average yet, so the first frame seeds it directly. After 1000, a send of 2000 gives
  // 200 + 900 = 1100, with fractions cut off. The separate load and store rely on the sender
  // thread being the sole writer.
  const uint32_t average = sendUsAverage_.load(std::memory_order_relaxed);
  sendUsAverage_ = average == 0 ? s
                                : static_cast<uint32_t>(s * kSendUsAverageWeight +
                                                        average * (1.0 - kSendUsAverageWeight));
  storeMax(sendUsPeak_, s);
  queueFramesSent_.fetch_add(1, std::memory_order_relaxed);
  (key ? keyframesSent_ : pFramesSent_).fetch_add(1, std::memory_order_relaxed);
  // Starts at the open-ended last bucket, and the first bound above `s` overrides it: 4999 goes to
  // bucket 0, 5000 to bucket 1, 50000 stays in 3.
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
  // Slow keyframes are logged one by one, outside the once-a-second limit that P frames follow,
  // and leave the window's start untouched.
  if (key) {
    QLOG(1, "SENDER", "SLOW-SEND IDR %uB %ldus (%.1fms)", bytes, static_cast<long>(sendUs), ms);
    return;
  }
  const int64_t nowNs = clock_.steadyNs();
  // After two quiet seconds or more the old window's count is stale, so counting restarts at 1 for
  // this frame.
  if (nowNs - lastSlowLogNs_ >= 2 * kSlowLogWindowNs) {
    slowSendsInWindow_ = 1;
    lastSlowLogNs_ = nowNs;
    QLOG(1, "SENDER", "SLOW-SEND P %uB %ldus (%.1fms) [1 in last 1s]", bytes,
         static_cast<long>(sendUs), ms);
  } else if (nowNs - lastSlowLogNs_ >= kSlowLogWindowNs) {
    // Reads and clears the count in one step. If a P frame at 10.0 s restarted the window, slow
    // ones at 10.3 and 10.6 s are counted silently, and one at 11.1 s logs 4, the opening frame
    // included.
    const uint32_t inWindow = slowSendsInWindow_.exchange(0);
    lastSlowLogNs_ = nowNs;
    QLOG(1, "SENDER", "SLOW-SEND P %uB %ldus (%.1fms) [%u in last 1s]", bytes,
         static_cast<long>(sendUs), ms, inWindow);
  }
}

// Each field is loaded on its own, so a snapshot taken during frameSent can mix values of two
// neighbouring frames. Without `withSender` the queue-age totals and maximum in `s` keep what the
// caller put there.
void SenderQueueStatsRecorder::fill(SenderQueueStats& s, bool withSender) const {
  s.framesFlushedByProbe = framesFlushedByProbe_.load();
  s.probeBlockedFrames = probeBlockedFrames_.load();
  s.slowSends = slowSends_.load();
  s.sendUsAverage = sendUsAverage_.load();
  s.sendUsPeak = sendUsPeak_.load();
  if (withSender) {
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
}

void SenderQueueStatsRecorder::resetPeaks() {
  // The average, the queue-age total and its samples are not restarted here, so a mean age covers
  // the recorder's whole life while the maximum covers the time since the last reset.
  sendUsPeak_ = 0;
  queueAgeMaxMs_ = 0;
}

}  // namespace quendix::host
