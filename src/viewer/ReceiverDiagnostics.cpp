/*
 * Collects receive events in atomic counters and turns them into a periodic log line. Event
 * methods only add to the counters; step() then empties them through take(), passes the plain
 * DiagSample to formatLine() and logs the text. The break counters belong to another object and
 * are shared by reference, so taking a sample here also zeroes them for their owner. FEC failures
 * and jitter come through optional hooks, which read as 0 when unset.
 */
#include "viewer/ReceiverDiagnostics.h"

#include <cstdio>

#include "foundation/Logger.h"

namespace quendix::viewer {
namespace {

constexpr const char* kTag = "Viewer";

uint32_t takeCounter(std::atomic<uint32_t>& counter) {
  // One exchange reads and zeroes, so an increment racing with it lands either in this interval or
  // in the next. Relaxed order is enough because no other data is published through these
  // counters.
  return counter.exchange(0, std::memory_order_relaxed);
}

}  // namespace

ReceiverDiagnostics::ReceiverDiagnostics(const net::CongCtrlConfig& config, BreakCounters& breaks,
                                         Hooks hooks)
    : config_(config), breaks_(breaks), hooks_(std::move(hooks)) {}

void ReceiverDiagnostics::countDecoded(bool fecRecovered) {
  diagDecoded_.fetch_add(1, std::memory_order_relaxed);
  if (fecRecovered) diagFecRecovers_.fetch_add(1, std::memory_order_relaxed);
}

void ReceiverDiagnostics::onRepairHold(RepairHoldEvent event, uint16_t seq) {
  // An event outside the switch keeps this name and a null counter: it is still logged but counted
  // nowhere.
  const char* name = "?";
  std::atomic<uint32_t>* counter = nullptr;
  switch (event) {
    case RepairHoldEvent::kEntered:
      name = "entered";
      counter = &holdEntered_;
      break;
    case RepairHoldEvent::kRecovered:
      name = "recovered";
      counter = &holdRecovered_;
      break;
    case RepairHoldEvent::kExpiredTtl:
      name = "expired-ttl";
      counter = &holdExpiredTtl_;
      break;
    case RepairHoldEvent::kExpiredNack:
      name = "expired-nack";
      counter = &holdExpiredNack_;
      break;
    case RepairHoldEvent::kAbandonedConcurrent:
      name = "abandoned-concurrent";
      counter = &holdAbandonedConcurrent_;
      break;
  }
  // Counting comes before the log limit, so the totals stay complete when lines are held back.
  if (counter) counter->fetch_add(1, std::memory_order_relaxed);
  if (std::string held; holdLog_.allow(held)) {
    QLOG(1, kTag, "REPAIR-HOLD %s seq=%u%s", name, static_cast<unsigned>(seq), held.c_str());
  }
}

void ReceiverDiagnostics::resetForStart() {
  // Break and repair-hold counters are left alone here; whatever they gathered before the start
  // appears in the next sample.
  diagDecoded_ = 0;
  diagFecRecovers_ = 0;
  diagNacks_ = 0;
}

DiagSample ReceiverDiagnostics::take() {
  DiagSample s;
  s.decoded = takeCounter(diagDecoded_);
  s.fecRecovers = takeCounter(diagFecRecovers_);
  s.nacks = takeCounter(diagNacks_);
  s.brkSeqGap = takeCounter(breaks_.brkSeqGap);
  s.brkFinalize = takeCounter(breaks_.brkFinalize);
  s.brkNackTimeout = takeCounter(breaks_.brkNackTimeout);
  s.brkNoFecFail = takeCounter(breaks_.brkNoFecFail);
  s.finDistanceAge = takeCounter(breaks_.finDistanceAge);
  s.finOverflow = takeCounter(breaks_.finOverflow);
  s.finTickTimeout = takeCounter(breaks_.finTickTimeout);
  s.finDistress = takeCounter(breaks_.finDistress);
  s.holdEntered = takeCounter(holdEntered_);
  s.holdRecovered = takeCounter(holdRecovered_);
  s.holdExpiredTtl = takeCounter(holdExpiredTtl_);
  s.holdExpiredNack = takeCounter(holdExpiredNack_);
  s.holdAbandonedConcurrent = takeCounter(holdAbandonedConcurrent_);
  s.fecFails = hooks_.fecFails ? hooks_.fecFails() : 0;
  s.jitterMs = hooks_.jitterMs ? hooks_.jitterMs() : 0.0;
  return s;
}

std::string ReceiverDiagnostics::formatLine(const DiagSample& s, int32_t intervalMs) {
  const double seconds = intervalMs / 1000.0;
  // The rate uses the configured interval, not measured time: 180 decoded in 3000 ms prints 60
  // fps. An interval of 0 or less prints 0.
  const double fps = seconds > 0 ? s.decoded / seconds : 0.0;
  // Adding as doubles avoids 32-bit wraparound. With 180 decoded and 20 failures, loss is 20 * 100
  // / 200 = 10.0%; with both at 0 the division is skipped.
  const double sum = static_cast<double>(s.decoded) + static_cast<double>(s.fecFails);
  const double loss = sum > 0 ? s.fecFails * 100.0 / sum : 0.0;
  char line[512];
  // snprintf cuts an overlong line to the buffer and still terminates it.
  std::snprintf(line, sizeof line,
                "[Diag] decoded=%u (%.0ffps) fecRecover=%u fecFail=%u loss=%.1f%% nack=%u "
                "jitter=%.1fms brk[sgd=%u fin=%u nto=%u noFf=%u] fin[da=%u ov=%u tt=%u ds=%u] "
                "hold[e=%u r=%u xt=%u xn=%u ac=%u]",
                s.decoded, fps, s.fecRecovers, s.fecFails, loss, s.nacks, s.jitterMs, s.brkSeqGap,
                s.brkFinalize, s.brkNackTimeout, s.brkNoFecFail, s.finDistanceAge, s.finOverflow,
                s.finTickTimeout, s.finDistress, s.holdEntered, s.holdRecovered, s.holdExpiredTtl,
                s.holdExpiredNack, s.holdAbandonedConcurrent);
  return line;
}

void ReceiverDiagnostics::step() {
  const DiagSample sample = take();
  QLOG(1, kTag, "%s", formatLine(sample, intervalMs()).c_str());
}

}  // namespace quendix::viewer
