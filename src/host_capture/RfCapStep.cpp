/*
 * Runs the reference-frame cap regime for one target and one frame, and turns its answers into
 * pending encoder settings, a keyframe request and log lines. rfCapSampleOf builds the sample that
 * the three steps share: the regime step may change the CRF cap and the budget, while the coalesce
 * and pressure gates tell the caller whether to skip the frame. The regime's memory lives in the
 * target's rfCap, which the steps read and the regime step commits to.
 */
#include "host_capture/RfCapStep.h"

#include "foundation/Logger.h"
#include "host_capture/RateCeiling.h"

namespace quendix::host {
namespace {

constexpr const char* kTag = "Capture";

long long wholeMs(int64_t ns) { return static_cast<long long>(ns / 1000000); }

// Lowers a budget to the target's rate ceiling, where 0 means none is in force. The VBV limit also
// needs a frame rate: the target's own, or the session's when the target has 0.
void holdToCeiling(const CaptureSession& s, const UdpTarget& t, DualBudget& b) {
  const uint32_t ceiling = t.rateCeilingBps.load();
  if (ceiling == 0) return;
  uint32_t fps = t.fps.load();
  if (fps == 0) fps = s.fps.load();
  const uint32_t bps = bitrateUnderCeiling(b.bitrateBps, ceiling);
  if (bps != b.bitrateBps) {
    b.bitrateBps = bps;
    // The flag is judged again against what the encoder runs now. If the ceiling brings a raised
    // budget back to the present 3000000 bps, nothing is left to reconfigure.
    b.bitrateChanged = bps != t.effectiveBitrateBps;
  }
  const int32_t vbv = vbvUnderCeiling(b.vbvKbits, ceiling, fps);
  if (vbv != b.vbvKbits) {
    b.vbvKbits = vbv;
    b.vbvChanged = vbv != t.effectiveVbvKbits.load();
  }
}

}  // namespace

// Takes the moving averages as the dirty controller holds them, so that controller must have seen
// this frame first. The scroll hint ends exactly at scrollHintUntilNs.
RfCapSample rfCapSampleOf(const UdpTarget& t, double dirty, int64_t nowNs) {
  RfCapSample s;
  s.dirty = dirty;
  s.dirtyEma = t.dirtyController.dirtyEma();
  s.dirtyDeltaEma = t.dirtyController.dirtyDeltaEma();
  s.nowNs = nowNs;
  s.scrollHint = nowNs < t.rfCap.scrollHintUntilNs;
  return s;
}

RfCapDecision rfCapRegimeStep(const CaptureSession& s, UdpTarget& t, const RfCapSample& sample,
                              const RfCapTunables& rf) {
  const RfCapDecision d = RfCapRegime::decide(t.rfCap, sample, rf);
  // Without a change, or with a cap that is not positive, nothing becomes pending and the regime
  // is not committed.
  if (!d.changed || d.crfMax <= 0) return d;
  t.pendingCrfCap = d.crfMax;
  const char* mode = d.motion ? "motion" : "stable";
  if (rf.dualBudgetSharpness) {
    // The tier is the governor's (the target's requested values); the encoder's current ones
    // may still carry the floor of the regime being left.
    DualBudget b = dualBudgetForRegime(d.motion, t.bitrateBps.load(), t.vbvKbits.load(),
                                       t.effectiveBitrateBps, t.effectiveVbvKbits.load(), rf);
    // The path's ceiling wins over the floors: a still screen gives the path no more room.
    holdToCeiling(s, t, b);
    if (b.bitrateChanged) t.pendingBitrateBps = b.bitrateBps;
    if (b.vbvChanged) t.pendingVbvKbits = b.vbvKbits;
    if (b.bitrateChanged || b.vbvChanged) {
      QLOG(1, kTag,
           "[%d] DUAL-BUDGET sid=%s display=%d mode=%s reason=%s encBps=%u tierBps=%u vbv=%d "
           "tierVbv=%d",
           s.id, t.sid.c_str(), s.displayIndex, mode, d.reason, b.bitrateBps, b.tierBps,
           b.vbvKbits, b.tierVbvKbits);
    }
  }
  // Records the switch with the sample's own time, the same clock reading the decision was made
  // on.
  t.rfCap.commit(d, sample.nowNs);
  QLOG(1, kTag,
       "[%d] RF-CAP sid=%s display=%d mode=%s crfMax=%d reason=%s dirty=%.4f ema=%.4f "
       "delta=%.4f scroll=%d",
       s.id, t.sid.c_str(), s.displayIndex, mode, d.crfMax, d.reason, sample.dirty,
       sample.dirtyEma, sample.dirtyDeltaEma, sample.scrollHint ? 1 : 0);
  return d;
}

RfCapGateResult rfCapCoalesceStep(const CaptureSession& s, UdpTarget& t, const RfCapSample& sample,
                                  const RfCapTunables& rf) {
  const RfCapGateResult g = rfCapUiCoalesceGate(t.rfCap, sample, rf);
  // Logs only the first skip of a run, so a long still period does not write a line per frame.
  if (g.skip && g.first) {
    QLOG(1, kTag,
         "[%d] RF-CAP-COALESCE sid=%s display=%d reason=%s dirty=%.4f ema=%.4f delta=%.4f "
         "scroll=%d maxMs=%lld",
         s.id, t.sid.c_str(), s.displayIndex, g.reason, sample.dirty, sample.dirtyEma,
         sample.dirtyDeltaEma, sample.scrollHint ? 1 : 0, wholeMs(rf.uiCoalesceNs));
  }
  // Tested apart from skip, since the gate can ask for a keyframe on a frame it lets through.
  if (g.requestIdr) {
    t.keyframeRequested = true;
    QLOG(1, kTag,
         "[%d] RF-CAP-SNAPSHOT-IDR sid=%s display=%d reason=%s dirty=%.4f ema=%.4f delta=%.4f "
         "ageMs=%lld skips=%u",
         s.id, t.sid.c_str(), s.displayIndex, g.reason, sample.dirty, sample.dirtyEma,
         sample.dirtyDeltaEma, static_cast<long long>(g.ageMs), g.count);
  }
  return g;
}

RfCapGateResult rfCapPressureStep(const CaptureSession& s, UdpTarget& t, const RfCapSample& sample,
                                  const SenderQueueStats& q, const RfCapTunables& rf) {
  // Copies the queue figures into the form the gate takes, so the gate and the log line below work
  // from the same numbers.
  SenderPressureView v;
  v.queueDepth = q.framesWaiting;
  v.queueAgeMs = q.lastFrameQueueAgeMs;
  v.slowSendAverageUs = q.sendUsAverage;
  v.inFlight = q.inFlight;
  v.inFlightAgeMs = q.inFlightAgeMs;
  v.inFlightBytes = q.inFlightBytes;
  v.lastFrameBytes = q.lastFrameBytes;
  const RfCapGateResult g = rfCapStablePressureGate(t.rfCap, sample, v, rf);
  if (g.skip && g.first) {
    QLOG(1, kTag,
         "[%d] RF-CAP-PRESSURE-GATE sid=%s display=%d reason=%s dirty=%.4f ema=%.4f delta=%.4f "
         "qDepth=%u qAgeMs=%u slowEma=%u inFlight=%d inFlightAgeMs=%u inFlightBytes=%u "
         "lastBytes=%u maxMs=%lld",
         s.id, t.sid.c_str(), s.displayIndex, g.reason, sample.dirty, sample.dirtyEma,
         sample.dirtyDeltaEma, v.queueDepth, v.queueAgeMs, v.slowSendAverageUs, v.inFlight ? 1 : 0,
         v.inFlightAgeMs, v.inFlightBytes, v.lastFrameBytes, wholeMs(rf.stablePressureNs));
  }
  return g;
}

}  // namespace quendix::host
