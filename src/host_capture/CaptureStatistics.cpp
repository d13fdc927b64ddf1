/*
 * Turns the running counters of a capture and its targets into log lines and into the stat fields
 * the session publishes. CaptureStatisticsCheck is the entry point: it does nothing until a second
 * (with the debug switch on) or five seconds have passed, then computes rates over the time that
 * really elapsed. Target counters keep growing, so rates come from the difference to a stored
 * snapshot, with separate snapshots for the one-second and five-second lines so that neither
 * disturbs the other. The window's own sums live in CaptureWindowStats and are cleared at the end
 * of a report. The per-target parts take targetsMutex themselves.
 */
#include "host_capture/CaptureStatistics.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/Logger.h"
#include "host_capture/CaptureSession.h"
#include "host_send/HostTunables.h"

namespace quendix::host {
namespace {

constexpr const char* kTag = "Capture";

// One copy serves both as the end point of this report's rates and as the baseline of the next.
// Reading the counters a second time for the baseline could lose increments that arrived in
// between.
AdmissionSnapshot takeSnapshot(const UdpTarget& t) {
  AdmissionSnapshot a;
  a.contentEncodes = t.admission.contentEncodes;
  a.idleKeepaliveEncodes = t.admission.idleKeepaliveEncodes;
  a.duplicateSkips = t.admission.duplicateSkips;
  a.capSkips = t.admission.capSkips;
  a.keyframeEncodes = t.admission.keyframeEncodes;
  a.fullRatePasses = t.admission.fullRatePasses;
  a.capSkipsBelowNominal = t.admission.capSkipsBelowNominal;
  a.capSkipsAtFullRate = t.admission.capSkipsAtFullRate;
  a.preEncodeSkips = t.preEncodeSkips.load();
  return a;
}

// Per-second growth of a counter: 300 to 450 over 5 s gives 30.0. The subtraction is unsigned, so
// now must not be below before, or the result wraps to a huge number. A zero or negative span
// yields 0.
double rate(uint64_t now, uint64_t before, double secs) {
  return secs > 0 ? static_cast<double>(now - before) / secs : 0.0;
}

// Logs each target's rates since the previous one-second line. The divisor is the measured gap, so
// a check that comes 1250 ms later divides by 1.25 and the rates stay per second.
void oneSecondLine(CaptureSession& s, CaptureWindowStats& w, int64_t nowMs) {
  const double secs = static_cast<double>(nowMs - w.lastOneSecondMs) / 1000.0;
  w.lastOneSecondMs = nowMs;
  std::lock_guard lock(s.targetsMutex);
  for (auto& tp : s.targets) {
    UdpTarget& t = *tp;
    const AdmissionSnapshot now = takeSnapshot(t);
    const AdmissionSnapshot& b = t.oneSecondSnapshot;
    const double content = rate(now.contentEncodes, b.contentEncodes, secs);
    const double idle = rate(now.idleKeepaliveEncodes, b.idleKeepaliveEncodes, secs);
    QLOG(1, kTag,
         "[%d] DYNAMIC-FPS-1S sid=%s display=%d dirtyInput=%.4f demandFps=%u effectiveCap=%u "
         "encodedFps=%.1f capSkipFps=%.1f dupSkipFps=%.1f fullRatePassFps=%.1f keyBypassFps=%.1f "
         "contentChangedFps=%.1f",
         s.id, t.sid.c_str(), s.displayIndex, t.dirtyController.lastDirtyInput(), t.demandFps,
         t.effectiveCapFps, content + idle, rate(now.capSkips, b.capSkips, secs),
         rate(now.duplicateSkips, b.duplicateSkips, secs),
         rate(now.fullRatePasses, b.fullRatePasses, secs),
         rate(now.keyframeEncodes, b.keyframeEncodes, secs), content);
    // b refers to this same snapshot, so the assignment has to follow the log call; made earlier,
    // it would turn the deltas into 0.
    t.oneSecondSnapshot = now;
  }
}

// Logs the five-second lines for each target. sourceFps belongs to the whole capture and is the
// same for every target, while the remaining rates come from the target's own snapshot.
void targetWindowLines(CaptureSession& s, double secs, double sourceFps) {
  std::lock_guard lock(s.targetsMutex);
  for (auto& tp : s.targets) {
    UdpTarget& t = *tp;
    const AdmissionSnapshot now = takeSnapshot(t);
    const AdmissionSnapshot& b = t.windowSnapshot;
    const double contentFps = rate(now.contentEncodes, b.contentEncodes, secs);
    const double idleFps = rate(now.idleKeepaliveEncodes, b.idleKeepaliveEncodes, secs);
    const double encodedFps = contentFps + idleFps;
    const double keyBypassFps = rate(now.keyframeEncodes, b.keyframeEncodes, secs);
    const double dynamicSkipFps =
        rate(now.duplicateSkips + now.capSkips, b.duplicateSkips + b.capSkips, secs);
    const double fullRatePassFps = rate(now.fullRatePasses, b.fullRatePasses, secs);
    const double capSkipFps = rate(now.capSkips, b.capSkips, secs);
    const double capSkipSubNominalFps = rate(now.capSkipsBelowNominal, b.capSkipsBelowNominal, secs);
    const double capSkipFullRateFps = rate(now.capSkipsAtFullRate, b.capSkipsAtFullRate, secs);
    const double preEncodeSkipFps = rate(now.preEncodeSkips, b.preEncodeSkips, secs);
    // A target rate of 0 means none is set, and the session's rate stands in as nominal.
    uint32_t nominal = t.fps.load();
    if (nominal == 0) nominal = s.fps.load();
    // Full rate needs both the demand and the cap at nominal or above. These are the latest values
    // at report time, not averages over the window.
    const bool fullRate = t.demandFps >= nominal && t.effectiveCapFps >= nominal;
    // The queue is used without a check, so a target in the list must already have one.
    const SenderQueueStats q = t.queue->snapshotStats();
    // More than one pre-encode skip per second, or a last frame that sat in the queue for over 30
    // ms, puts the blame on the sender.
    const bool senderLimited = preEncodeSkipFps > 1.0 || q.lastFrameQueueAgeMs > 30;
    const bool dynamicCap = capSkipFullRateFps > 0;
    const bool sourceLimited = fullRate && nominal > sourceFps + 3 && !senderLimited && !dynamicCap;
    // The first match wins: sender, then cap, then source. The margin of 3 fps absorbs jitter. At
    // full rate with nominal 60 and neither sender nor cap limiting, a source at 50 gives "source"
    // (60 > 53); a source at 58 with 50 encoded gives "unknown".
    const char* limiter = senderLimited  ? "sender"
                          : dynamicCap  ? "dynamic-cap"
                          : sourceLimited ? "source"
                          : (fullRate && nominal > encodedFps + 3) ? "unknown"
                                                                   : "none";
    const DynamicDirtyController& dc = t.dirtyController;
    // False only when neither the controller's last input nor the capture's current ratio shows
    // any change.
    const bool dirt = !(dc.lastDirtyInput() <= 0 && s.dirtyRatioNow <= 0);
    const char* reason = nullptr;
    // Order matters here as well: sender pressure is tested before the dirty levels, and it needs
    // new pre-encode skips together with fewer than one dynamic skip per second. With no dirt but
    // more than 3.5 encoded fps, the checks fall through to the last branch, which compares the
    // smoothed ratio with the noise floor.
    if (now.preEncodeSkips > b.preEncodeSkips && dynamicSkipFps < 1.0) {
      reason = "pressure-sender";
    } else if (!dirt && encodedFps <= 3.5) {
      reason = "dirty-decay-idle";
    } else if (dc.demandEma() >= 0.6 && dirt) {
      reason = "dirty-motion";
    } else if (dc.demandEma() >= 0.15 && dirt) {
      reason = "dirty-video";
    } else {
      reason = dc.dirtyEma() > AdmissionTunables::process().noiseFloor ? "dirty-low" : "dirty-idle";
    }
    const char* kindName = admissionKindName(static_cast<uint32_t>(t.lastAdmissionKind));
    // The Fps fields are window rates, but contentEnc, idleKeepalive, dupSkip, capSkip, keyBypass
    // and preEncodeSkip are running totals. The reason here is the kind of the last admission,
    // unlike the window classification printed by DYNAMIC-FPS-SUM.
    QLOG(1, kTag,
         "[%d] CONTENT-FPS scope=target sid=%s schedulerCap=%u lastDemandFps=%u "
         "lastEffectiveCap=%u sourceFps=%.1f contentFps=%.1f idleFps=%.1f encodedFps=%.1f "
         "keyBypassFps=%.1f dynamicSkipFps=%.1f contentEnc=%llu idleKeepalive=%llu dupSkip=%llu "
         "capSkip=%llu keyBypass=%llu preEncodeSkip=%u reason=%s dynamic=1",
         s.id, t.sid.c_str(), t.cadenceFps, t.demandFps, t.effectiveCapFps, sourceFps, contentFps,
         idleFps, encodedFps, keyBypassFps, dynamicSkipFps,
         static_cast<unsigned long long>(now.contentEncodes),
         static_cast<unsigned long long>(now.idleKeepaliveEncodes),
         static_cast<unsigned long long>(now.duplicateSkips),
         static_cast<unsigned long long>(now.capSkips),
         static_cast<unsigned long long>(now.keyframeEncodes), now.preEncodeSkips, kindName);
    const int64_t nowNs = s.clock.steadyNs();
    // -1 marks a controller that has not recorded any activity yet, so it can't be mistaken for an
    // age of 0 ms.
    const long long holdAgeMs =
        dc.lastActiveNs() > 0 ? static_cast<long long>((nowNs - dc.lastActiveNs()) / 1000000) : -1;
    QLOG(1, kTag,
         "[%d] DYNAMIC-FPS-SUM sid=%s display=%d nominal=%u lastControllerDirtyInput=%.4f "
         "dirtyRawNow=%.4f dirtyEma=%.4f dirtyDeltaEma=%.4f demand=%.3f lastDemandFps=%u "
         "schedulerCap=%u lastEffectiveCap=%u sourceFps=%.1f contentFps=%.1f idleFps=%.1f "
         "encodedFps=%.1f keyBypassFps=%.1f fullRatePassFps=%.1f capSkipFps=%.1f "
         "capSkipSubNominalFps=%.1f capSkipFullRateFps=%.1f dynamicSkipFps=%.1f holdAgeMs=%lld "
         "limiter=%s reason=%s",
         s.id, t.sid.c_str(), s.displayIndex, nominal, dc.lastDirtyInput(),
         static_cast<double>(s.dirtyRatioNow), dc.dirtyEma(), dc.dirtyDeltaEma(), dc.demandEma(),
         t.demandFps, t.cadenceFps, t.effectiveCapFps, sourceFps, contentFps, idleFps, encodedFps,
         keyBypassFps, fullRatePassFps, capSkipFps, capSkipSubNominalFps, capSkipFullRateFps,
         dynamicSkipFps, holdAgeMs, limiter, reason);
    if (capSkipFullRateFps > 0) {
      QLOG(1, kTag,
           "[%d] DYNAMIC-FPS-FULLRATE-CAPSKIP-BUG sid=%s display=%d nominal=%u demandFps=%u "
           "effectiveCap=%u encodedFps=%.1f capSkipFullRateFps=%.1f totalCapSkipFps=%.1f "
           "reason=%s",
           s.id, t.sid.c_str(), s.displayIndex, nominal, t.demandFps, t.effectiveCapFps,
           encodedFps, capSkipFullRateFps, capSkipFps, kindName);
    }
    // Catches the capture seeing large changes that the controller did not take in: for example a
    // raw ratio of 0.25 beside an input of 0.001 and a demand of 5 fps.
    if (s.dirtyRatioNow >= 0.1F && dc.lastDirtyInput() < 0.01 && t.demandFps <= 5) {
      QLOG(1, kTag,
           "[%d] DYNAMIC-FPS-DIRTY-LATCH-MISS sid=%s display=%d dirtyRawNow=%.4f dirtyInput=%.4f "
           "demandFps=%u effectiveCap=%u encodedFps=%.1f reason=%s",
           s.id, t.sid.c_str(), s.displayIndex, static_cast<double>(s.dirtyRatioNow),
           dc.lastDirtyInput(), t.demandFps, t.effectiveCapFps, encodedFps, kindName);
    }
    // Narrower than the full-rate cap-skip line above: the target must also still be at full rate
    // when the window ends.
    if (fullRate && capSkipFullRateFps > 0) {
      QLOG(1, kTag,
           "[%d] DYNAMIC-FPS-FULLRATE-THROTTLED sid=%s display=%d nominal=%u demandFps=%u "
           "effectiveCap=%u encodedFps=%.1f capSkipFullRateFps=%.1f reason=%s",
           s.id, t.sid.c_str(), s.displayIndex, nominal, t.demandFps, t.effectiveCapFps,
           encodedFps, capSkipFullRateFps, kindName);
    }
    QLOG(1, kTag,
         "[%d] CAPTURE-ADMISSION-SUM sid=%s display=%d acceptedFps=%.1f preEncodeSkipFps=%.1f "
         "sourceFps=%.1f limiter=%s qAgeMs=%u slowEmaUs=%u",
         s.id, t.sid.c_str(), s.displayIndex, encodedFps, preEncodeSkipFps, sourceFps, limiter,
         q.lastFrameQueueAgeMs, q.sendUsAverage);
    // The flag is read and cleared in every report, so a regime change silences the under-emit
    // check for one window, whose averages may mix two caps.
    const bool changed = t.capRegime.changed;
    t.capRegime.changed = false;
    // With nominal 60, 50 encoded and 5 cap skips per second this logs; a shortfall without more
    // than 2 skips per second of either sort does not.
    if (!changed && AdmissionTunables::process().regimeReset && fullRate &&
        nominal > encodedFps + 3 && (capSkipFps > 2 || preEncodeSkipFps > 2)) {
      QLOG(1, kTag,
           "[%d] DYNAMIC-FPS-FULLRATE-UNDEREMIT sid=%s display=%d nominal=%u demandFps=%u "
           "effectiveCap=%u encodedFps=%.1f capSkipFps=%.1f preEncodeSkipFps=%.1f",
           s.id, t.sid.c_str(), s.displayIndex, nominal, t.demandFps, t.effectiveCapFps,
           encodedFps, capSkipFps, preEncodeSkipFps);
    }
    t.windowSnapshot = now;
  }
}

}  // namespace

// The environment is read once, on the first call, so later changes have no effect. Unset, empty
// and "0" mean off; any other text, even "false", means on.
bool dynamicFpsDebugOneSecondEnabled() {
  static const bool v = [] {
    const char* e = std::getenv("QUENDIX_DYNAMIC_FPS_DEBUG_1S");
    return e != nullptr && *e != '\0' && std::strcmp(e, "0") != 0;
  }();
  return v;
}

// Clears the window's sums but carries over the values that must span windows: the last image
// time, the two counter baselines and the one-second timer. Losing the baselines would make the
// next rates cover the whole run. A one-second timer still at 0 starts from now.
void CaptureWindowStats::resetWindow(int64_t nowMs, int64_t nowNs) {
  const int64_t keepImage = lastImageNs;
  const uint64_t keepSource = lastSourceContent;
  const uint64_t keepIdle = lastIdleAttempts;
  const int64_t keepOneSecond = lastOneSecondMs;
  *this = CaptureWindowStats{};
  lastImageNs = keepImage;
  lastSourceContent = keepSource;
  lastIdleAttempts = keepIdle;
  lastOneSecondMs = keepOneSecond == 0 ? nowMs : keepOneSecond;
  windowStartMs = nowMs;
  lastIterationNs = nowNs;
}

// Call it regularly, since nothing here schedules it, and without holding targetsMutex: the
// helpers lock that mutex, and it is not recursive.
void CaptureStatisticsCheck(CaptureSession& s, CaptureWindowStats& w) {
  const int64_t nowNs = s.clock.steadyNs();
  const int64_t nowMs = nowNs / 1000000;
  if (dynamicFpsDebugOneSecondEnabled() && nowMs - w.lastOneSecondMs >= 1000) {
    oneSecondLine(s, w, nowMs);
  }
  // Five seconds is a minimum. A late call makes a longer window, and dividing by the real span
  // keeps rates right: 260 passes in 5200 ms give 50.0.
  if (nowMs - w.windowStartMs < 5000) return;
  const double secs = static_cast<double>(nowMs - w.windowStartMs) / 1000.0;
  const double passFps = w.encodePasses / secs;
  const double encAvg = w.encodeCount > 0 ? w.encodeSumMs / w.encodeCount : 0.0;
  QLOG(1, kTag, "[%d] FPS=%.1f content=%u skip=%u timeout=%u", s.id, passFps, w.contentFrames,
       w.pointerFrames, w.timeouts);
  QLOG(1, kTag, "[%d] ENCODE: avg=%.1fms max=%.1fms count=%u", s.id, encAvg, w.encodeMaxMs,
       w.encodeCount);
  QLOG(1, kTag, "[%d] ACQ_WAIT: avg=%.2fms max=%.2fms count=%u", s.id,
       w.acquireCount > 0 ? w.acquireSumMs / w.acquireCount : 0.0, w.acquireMaxMs, w.acquireCount);
  QLOG(1, kTag, "[%d] LOOP_ITER: avg=%.2fms max=%.2fms count=%u", s.id,
       w.iterations > 1 ? w.iterationSumMs / (w.iterations - 1) : 0.0, w.iterationMaxMs,
       w.iterations);
  // 0xFFFFFFFF is the minimum's starting value and prints as 0 when no frame was measured. Sizes
  // are cut to whole KB, so 1500 bytes shows as 1KB.
  QLOG(1, kTag, "[%d] FRAME_SIZE: min=%uKB avg=%uKB max=%uKB count=%u", s.id,
       s.frameSizeMin == 0xFFFFFFFF ? 0U : s.frameSizeMin / 1024,
       s.frameSizeCount > 0 ? static_cast<uint32_t>(s.frameSizeTotal / s.frameSizeCount / 1024) : 0U,
       s.frameSizeMax / 1024, s.frameSizeCount);
  // These sums live in the session, out of reach of resetWindow, so they are restarted here, after
  // the line that prints them.
  s.frameSizeMin = 0xFFFFFFFF;
  s.frameSizeMax = 0;
  s.frameSizeTotal = 0;
  s.frameSizeCount = 0;

  if (AdmissionTunables::process().dynamicFpsPolicy) {
    // Loaded once, so that the logged total, the rate and the baseline saved below agree even if
    // the counter moves meanwhile.
    const uint64_t source = s.sourceContentCount.load();
    const uint64_t idle = s.idleAttempts.load();
    const double sourceFps = rate(source, w.lastSourceContent, secs);
    const double idleFps = rate(idle, w.lastIdleAttempts, secs);
    QLOG(1, kTag,
         "[%d] CONTENT-FPS scope=capture display=%d contentSeq=%llu sourceContent=%llu "
         "idleAttempts=%llu sourceFps=%.1f idleAttemptFps=%.1f ddaTimeout=%u dwmArtifact=%u "
         "microFiltered=%u microFilteredMaxArea=%u microFilteredAvgArea=%u "
         "meaningfulRawAreaMax=%u dirtyAvg=%.4f dynamic=1",
         s.id, s.displayIndex, static_cast<unsigned long long>(s.contentSeq.load()),
         static_cast<unsigned long long>(source), static_cast<unsigned long long>(idle), sourceFps,
         idleFps, w.timeouts, w.artifacts, w.microCount, w.microAreaMax,
         w.microCount > 0 ? static_cast<uint32_t>(w.microAreaSum / w.microCount) : 0U,
         w.meaningfulAreaMax, static_cast<double>(s.dirtyRatioEma.load()));
    targetWindowLines(s, secs, sourceFps);
    // Saved before resetWindow, which carries both baselines into the next window.
    w.lastSourceContent = source;
    w.lastIdleAttempts = idle;
  }

  // Publishes the finished window, which stays visible until the next one ends. Each field is
  // stored on its own, so a reader on another thread may see a mix of two windows.
  s.statFps = static_cast<float>(passFps);
  s.statEncodeAvgMs = static_cast<float>(encAvg);
  s.statEncodeMaxMs = static_cast<float>(w.encodeMaxMs);
  s.statEncodeCount = w.encodeCount;
  s.statContentFrames = w.contentFrames;
  s.statAvgFrameCrf = w.crfCount > 0 ? static_cast<float>(w.crfSum / w.crfCount) : 0.0F;
  s.statSlowIntervals = w.slowIntervals;
  // Clamped to the 32-bit maximum, so an oversized sum saturates instead of wrapping to a small
  // number.
  s.statAccumulatedSum = static_cast<uint32_t>(std::min<uint64_t>(w.accumulatedSum, 0xFFFFFFFFULL));
  s.statAccumulatedMax = w.accumulatedMax;
  s.statPointerFrames = w.pointerFrames;
  s.statTimeouts = w.timeouts;
  // With zero or one content frame the average is 0, which also keeps the divisor from being 0 or
  // wrapping.
  s.statIntervalAvgMs =
      w.contentFrames > 1 ? static_cast<float>(w.intervalSumMs / (w.contentFrames - 1)) : 0.0F;
  s.statIntervalMinMs = static_cast<float>(w.intervalMinMs);
  s.statIntervalMaxMs = static_cast<float>(w.intervalMaxMs);
  s.windowEncodedBytes = 0;
  s.windowMaxFrameBytes = 0;
  s.windowEncodedFrames = 0;
  // Must come last, because everything above reads w. The new window starts at the time taken on
  // entry, so the time spent logging counts towards it.
  w.resetWindow(nowMs, nowNs);
}

}  // namespace quendix::host
