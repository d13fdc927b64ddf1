/*
 * Takes the capture thread's current image, converts and softens it once, then offers it to every
 * viewer's own encoder and queues the output for sending. EncodeFrameForTargets drives a pass:
 * under targetsMutex, perTarget takes each viewer through admission, route, protection and
 * queue-pressure gates before it applies pending settings and encodes. Callbacks run after the
 * lock is dropped. EncodeRecoveryKeyframe forces such a pass when a keyframe was requested.
 * InitCapturePipeline must run first, because a pass without a converter encodes nothing.
 */
#include "host_capture/EncodePass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Logger.h"
#include "host_capture/RateCeiling.h"
#include "host_capture/Recording.h"
#include "host_capture/RfCapStep.h"
#include "host_send/HostTunables.h"

namespace quendix::host {
namespace {

constexpr const char* kTag = "Capture";
constexpr int64_t kMs = 1000000;
constexpr float kMaxCrf = 51.0F;
// Added to a target's boost on each oversized frame and capped at kMaxCrf, so from zero the ninth
// drop in a row reaches 51 (eight give 48).
constexpr float kOversizeCrfStep = 6.0F;

// Gathered under the targets lock and delivered after it. The strings are copies, because the
// target may change or go away in between.
struct KeyframeSentEvent {
  std::string sid;
  uint32_t bytes = 0;
  std::string reason;
};

uint32_t nominalFps(const CaptureSession& s, const UdpTarget& t) {
  const uint32_t tf = t.fps.load();
  if (tf != 0) return tf;
  const uint32_t sf = s.fps.load();
  return sf != 0 ? sf : 60;
}

// Unset, empty and "0" are off. Any other text, "false" included, is on.
bool flagOnWhenNonEmptyNotZero(const char* v) { return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0; }

// A CRF of zero or less on the target means it has none of its own, and the process-wide value
// applies.
float baseCrf(const UdpTarget& t) {
  const int32_t c = t.crf.load();
  return c > 0 ? static_cast<float>(c) : static_cast<float>(visualCrf());
}

}  // namespace

// Unset or empty gives 26 and everything else is held to 18..29: "35" becomes 29, and text without
// a number reads as 0 and so becomes 18.
int32_t parseVisualCrf(const char* value) {
  if (value == nullptr || *value == '\0') return 26;
  const long v = std::atol(value);
  return static_cast<int32_t>(std::clamp<long>(v, 18, 29));
}
int32_t visualCrf() {
  // The environment is read once, on first use. A change made while the process runs has no
  // effect, and the same holds for the cached switches below.
  static const int32_t v = parseVisualCrf(std::getenv("QUENDIX_VISUAL_CRF"));
  return v;
}
bool parseSafeBaseline(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }
bool safeBaselineEnabled() {
  static const bool v = parseSafeBaseline(std::getenv("QUENDIX_SAFE_BASELINE"));
  return v;
}
bool encDiagEnabled() {
  static const bool v = flagOnWhenNonEmptyNotZero(std::getenv("QUENDIX_ENC_DIAG"));
  return v;
}
// On by default. Only "0", "false" and "off", in exactly that spelling, turn it off.
bool parseStartupIntegrityBootstrap(const char* e) {
  if (e == nullptr || *e == '\0') return true;
  return std::strcmp(e, "0") != 0 && std::strcmp(e, "false") != 0 && std::strcmp(e, "off") != 0;
}
bool startupIntegrityBootstrapEnabled() {
  static const bool v =
      parseStartupIntegrityBootstrap(std::getenv("QUENDIX_STARTUP_INTEGRITY_BOOTSTRAP"));
  return v;
}
bool dynamicDirtyControllerEnabled() {
  static const bool v = [] {
    // Only an exact "0" turns the controller off. An empty value leaves it on.
    const char* e = std::getenv("QUENDIX_DYNAMIC_DIRTY_CONTROLLER");
    return !(e != nullptr && std::strcmp(e, "0") == 0);
  }();
  return v;
}

// Rounds luma to steps of 2 and chroma to steps of 4 into a tightly packed copy, so the returned
// stride is the width and not rowPitch. The planes point into a buffer owned by the calling thread
// and are overwritten by its next call. With a zero width or height the source planes come back
// unchanged.
Nv12Planes PreEncodeSoften(int32_t captureId, const uint8_t* mapped, uint32_t rowPitch,
                           uint32_t width, uint32_t height) {
  Nv12Planes p{mapped, mapped + static_cast<size_t>(height) * rowPitch, rowPitch};
  if (width == 0 || height == 0) return p;
  thread_local std::vector<uint8_t> buffer;
  const size_t lumaBytes = static_cast<size_t>(width) * height;
  // NV12 has half as many chroma rows as luma rows, each as wide: 1920x1080 needs 2073600 +
  // 1036800 = 3110400 bytes. The buffer grows when needed and is never shrunk.
  const size_t need = static_cast<size_t>(width) * (height + height / 2);
  if (buffer.size() < need) buffer.resize(need);
  uint8_t* out = buffer.data();
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* src = mapped + static_cast<size_t>(r) * rowPitch;
    uint8_t* dst = out + static_cast<size_t>(r) * width;
    for (uint32_t c = 0; c < width; ++c) {
      // Odd values go up to the next even one, so 17 becomes 18. 255 would become 256, hence the
      // limit below.
      const unsigned v = (src[c] + 1U) & ~1U;
      dst[c] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
  const uint8_t* chroma = mapped + static_cast<size_t>(height) * rowPitch;
  for (uint32_t r = 0; r < height / 2; ++r) {
    const uint8_t* src = chroma + static_cast<size_t>(r) * rowPitch;
    uint8_t* dst = out + lumaBytes + static_cast<size_t>(r) * width;
    for (uint32_t c = 0; c < width; ++c) {
      // Rounds to the nearest multiple of 4, with halves going up: 129 becomes 128 and 130 becomes
      // 132. Neutral chroma, 128, is unchanged, so grey stays grey.
      const unsigned v = (src[c] + 2U) & ~3U;
      dst[c] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
  static std::atomic<bool> logged{false};
  bool expected = false;
  // The exchange succeeds for one caller in the process, so the line is logged once however many
  // captures run.
  if (logged.compare_exchange_strong(expected, true)) {
    QLOG(1, kTag, "[%d] PREENCODE-SOFTEN default enabled lumaQ=2 chromaQ=4", captureId);
  }
  return {out, out + lumaBytes, width};
}

// Walks the Annex B start codes, in both their three-byte and four-byte forms, and reads the type
// from the low five bits of the byte that follows. Type 5 is an IDR slice: 0x65 & 0x1F is 5, while
// 0x41 gives 1. The length tests make sure that byte exists before it is read.
bool ContainsIdrNal(const uint8_t* d, uint32_t len) {
  uint32_t pos = 0;
  while (pos + 3 < len) {
    if (pos + 4 < len && d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 0 && d[pos + 3] == 1) {
      if ((d[pos + 4] & 0x1F) == 5) return true;
      pos += 4;
    } else if (d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 1) {
      if ((d[pos + 3] & 0x1F) == 5) return true;
      pos += 3;
    } else {
      pos += 1;
    }
  }
  return false;
}

// Builds the settings for one viewer's encoder. A first creation uses the stable CRF cap, falls
// back to the session's bitrate and applies the budget floors. A recreation takes the cap of the
// viewer's present regime and skips the session's bitrate and the floors.
TargetEncoderConfig viewerEncoderConfig(const CaptureSession& s, const UdpTarget& t,
                                        bool recreate) {
  TargetEncoderConfig c;
  c.preset = s.preset;
  c.tune = s.tune;
  c.threads = s.encoderThreads;
  c.slices = s.encoderSlices;
  c.width = s.encodeWidth.load();
  c.height = s.encodeHeight.load();
  uint32_t f = t.fps.load();
  if (f == 0) f = s.fps.load();
  // The rate is a divisor further down, so it must not remain zero.
  if (f == 0) f = 30;
  c.fpsNum = f;
  c.crf = baseCrf(t);
  const RfCapTunables& rf = RfCapTunables::process();
  const bool motion = t.rfCap.motion;
  uint32_t bps = t.bitrateBps.load();
  if (recreate) {
    c.crfMax = static_cast<float>(motion ? rf.motionCrf : rf.stableCrf);
    if (bps == 0) bps = 1500000;
  } else {
    c.crfMax = static_cast<float>(rf.stableCrf);
    if (bps == 0) bps = s.bitrateBps.load();
    if (bps == 0) bps = 1500000;
    bps = applyDualBudgetBitrateFloor(false, bps);
  }
  const int32_t kbit = static_cast<int32_t>(bps / 1000);
  c.vbvMaxKbit = kbit;
  // The buffer must hold at least one average frame, rounded up. At 8000 kbit and 60 fps, 8000 /
  // 60 gives 133 in whole numbers, and this bound lifts it to 134.
  const int32_t oneFrame = std::max<int32_t>(
      static_cast<int32_t>(std::ceil(static_cast<double>(kbit) / static_cast<double>(f))), 1);
  const int32_t requested = t.vbvKbits.load();
  const int32_t v = requested > 0 ? requested : kbit / static_cast<int32_t>(f);
  c.vbvBufferKbit = recreate ? std::max(v, oneFrame)
                             : std::max(applyDualBudgetVbvFloor(false, v), oneFrame);
  return c;
}

namespace {

// Merges the pending bitrate, VBV and CRF cap with the rate ceiling into one encoder change. Each
// pending value is taken and reset in one step, so a value stored later waits for the next frame.
// Zero means nothing pending for the first two, and -1 for the cap.
void applyReconfiguration(CaptureSession& s, UdpTarget& t) {
  uint32_t bitrate = t.pendingBitrateBps.exchange(0);
  const int32_t vbv = t.pendingVbvKbits.exchange(0);
  const int32_t cap = t.pendingCrfCap.exchange(-1);
  const uint32_t ceiling = t.rateCeilingBps.load();
  const bool ceilingMoved = ceiling != t.appliedCeilingBps;
  // The encoder is left alone when nothing is pending and the ceiling is the one already applied.
  if (bitrate == 0 && vbv <= 0 && cap < 0 && !ceilingMoved) return;
  const TargetEncoderParams before = t.encoder->parameters();
  const uint32_t f = before.fpsNum == 0 ? 30 : before.fpsNum;
  // A ceiling that arrives or moves holds the running rate to it even with nothing pending.
  if (bitrate == 0 && ceiling != 0 && ceilingMoved) {
    // Widened to 64 bits so that kbit times 1000 cannot overflow. With 8000 kbit running and a
    // ceiling of 5000000, the bitrate becomes 5000000; with 4000 kbit running it stays 0 and the
    // rate is not touched.
    const uint64_t running = static_cast<uint64_t>(std::max(before.vbvMaxKbit, 0)) * 1000U;
    if (running > ceiling) bitrate = ceiling;
  }
  bitrate = bitrateUnderCeiling(bitrate, ceiling);
  TargetEncoderChange ch;
  if (bitrate != 0) {
    ch.vbvMaxKbit = static_cast<int32_t>(bitrate / 1000);
    t.effectiveBitrateBps = bitrate;
  }
  // A requested buffer comes first. Without one, a target that has no VBV of its own gets one
  // frame's worth at the new rate, so 5000 kbit at 60 fps gives 84. Only then does a moved ceiling
  // choose the buffer.
  int32_t buffer = 0;
  if (vbv > 0) {
    buffer = vbv;
  } else if (t.vbvKbits.load() < 1 && bitrate != 0) {
    buffer = std::max<int32_t>(
        static_cast<int32_t>(std::ceil(static_cast<double>(ch.vbvMaxKbit) / f)), 1);
  } else if (ceilingMoved) {
    // Into a ceiling: the buffer in force is bounded below; out of one: the tier's comes back.
    buffer = ceiling != 0 ? t.effectiveVbvKbits.load() : t.vbvKbits.load();
  }
  buffer = vbvUnderCeiling(buffer, ceiling, f);
  if (buffer > 0) {
    ch.vbvBufferKbit = buffer;
    t.effectiveVbvKbits = buffer;
  }
  // Under a ceiling the VBV decides the quality; the regime's cap comes back when it lifts.
  int32_t capSet = cap;
  if (ceiling != 0) {
    if (cap >= 0 || ceilingMoved) capSet = static_cast<int32_t>(kUncappedCrf);
  } else if (cap < 0 && ceilingMoved && t.rfCap.currentCrfCap > 0) {
    capSet = t.rfCap.currentCrfCap;
  }
  if (capSet >= 0) {
    // The oversize boost is added on top, so a new cap does not undo the quality reduction made
    // after a frame that was too large.
    ch.crfMax = std::min(kMaxCrf, static_cast<float>(capSet) + t.oversizeCrfBoost);
  }
  const int rc = t.encoder->reconfigure(ch);
  // Remembers the cap that was asked for, even when a ceiling kept the encoder uncapped. This is
  // the value that is put back once the ceiling lifts.
  if (cap >= 0 && rc >= 0) {
    t.rfCap.currentCrfCap = cap;
  }
  // The ceiling counts as applied only if the encoder took the change. After a failure it still
  // differs, so the next frame tries again.
  if (ceilingMoved && rc >= 0) {
    t.appliedCeilingBps = ceiling;
    QLOG(1, kTag, "[%d] RATE-CEILING sid=%s display=%d ceilingBps=%u br=%d vbv=%d crfMax=%d",
         s.id, t.sid.c_str(), s.displayIndex, ceiling, ch.vbvMaxKbit, ch.vbvBufferKbit, capSet);
  }
  if (encDiagEnabled() || rc < 0 || cap >= 0) {
    const TargetEncoderParams a = t.encoder->parameters();
    QLOG(1, kTag,
         "[%d] X264-RC-STATE sid=%s display=%d rc=%d set[br=%u fps=%u vbv=%d crf=%d crfMax=%d] "
         "actual[br=%d fps=%u/%u vbv=%d crf=%.1f crfMax=%.1f qpMax=%d]",
         s.id, t.sid.c_str(), s.displayIndex, rc, bitrate, 0U, vbv > 0 ? ch.vbvBufferKbit : 0, 0,
         capSet, a.vbvMaxKbit, a.fpsNum, a.fpsDen, a.vbvBufferKbit, static_cast<double>(a.crf),
         static_cast<double>(a.crfMax), a.qpMax);
  }
}

bool outsideWindow(double ratio, double lo, double hi) { return ratio < lo || ratio > hi; }

// Moves the pending sender settings into the sender's controls and asks for a regime reset when
// one of them moved far enough. Slot 0 uses 0 for nothing pending, the others -1. The comparisons
// must come before the stores, since they set the new value against the one in force. If several
// match, the last one names the reason.
void applySenderPolicy(UdpTarget& t) {
  SenderControls& c = t.sender->controls();
  const int32_t link = t.pendingSenderPolicy[0].exchange(0);
  const int32_t fec = t.pendingSenderPolicy[1].exchange(-1);
  const int32_t frameCap = t.pendingSenderPolicy[2].exchange(-1);
  const int32_t pacing = t.pendingSenderPolicy[3].exchange(-1);
  const int32_t budget = t.pendingSenderPolicy[4].exchange(-1);
  const int32_t policy = t.pendingSenderPolicy[5].exchange(-1);
  const char* reason = nullptr;
  if (pacing >= 0 && pacing != c.pacingMode.load()) reason = "pacing-mode-change";
  if (frameCap >= 0 && (frameCap != 0) != c.frameCapEnabled.load()) reason = "frame-cap-change";
  // Small moves are absorbed. From 8000000, a link of 7000000 is a ratio of 0.875 and no reset,
  // while 6000000 is 0.75 and asks for one.
  if (link > 0 && c.pacingRateBps.load() > 0 &&
      outsideWindow(static_cast<double>(link) / c.pacingRateBps.load(), 0.8, 1.25)) {
    reason = "link-budget-change";
  }
  const uint32_t tf = t.fps.load();
  const uint32_t sf = c.fps.load();
  // Frame rates have a wider window: 60 to 40 is 0.67 and passes without a reset, 60 to 30 is 0.5
  // and asks for one.
  if (tf != 0 && sf != 0 && tf != sf &&
      outsideWindow(static_cast<double>(tf) / sf, 0.6, 1.67)) {
    reason = "major-fps-change";
  }
  if (budget >= 0 && c.containmentBudget.load() > 0 &&
      static_cast<uint32_t>(budget) != c.containmentBudget.load() &&
      outsideWindow(static_cast<double>(budget) / c.containmentBudget.load(), 0.8, 1.25)) {
    reason = "containment-budget-change";
  }
  if (policy >= 0 && policy != c.containmentPolicy.load()) reason = "containment-policy-change";
  if (link > 0) c.pacingRateBps = static_cast<uint32_t>(link);
  if (fec >= 0) c.fecPercent = static_cast<uint32_t>(fec);
  if (frameCap >= 0) c.frameCapEnabled = frameCap != 0;
  if (pacing >= 0) c.pacingMode = pacing;
  if (budget >= 0) c.containmentBudget = static_cast<uint32_t>(budget);
  if (policy >= 0) c.containmentPolicy = policy;
  if (tf != 0) c.fps = tf;
  if (reason != nullptr) {
    // The reason is stored before the request flag, so it is in place once the flag can be seen.
    c.regimeResetReason = reason;
    c.regimeResetRequested = true;
    QLOG(1, "FEC", "REGIME-RESET requested reason=%s", reason);
  }
}

// What one pass shares between its targets. The planes are read by every encoder, events wait here
// until the lock is dropped, and statsTaken lets one target's frame feed the session's size
// statistics.
struct PassContext {
  CaptureSession& s;
  bool forceKeyframe;
  Nv12Planes planes;
  EncodePassResult result;
  std::vector<KeyframeSentEvent> events;
  bool anyOutput = false;
  bool statsTaken = false;
};

// Frame-lifecycle tracing follows keyframes, large frames and busy screens only. False when
// the logger is off, so that a caller gathers its figures only for a line that is written.
bool traceWanted(uint32_t bytes, bool keyframe, uint32_t dirtyTenThousandths) {
  const SenderTunables& st = SenderTunables::process();
  if (!st.frameLifecycleTrace || Logger::instance().level() < 1) return false;
  if (keyframe || bytes >= st.lifecycleLargeBytes) return true;
  return dirtyTenThousandths / 10000.0 >= st.lifecycleDirtyMin;
}

// A frame the encoder never saw: traced as a frame of no bytes.
bool skipTraceWanted(uint32_t dirtyTenThousandths) {
  return traceWanted(0, false, dirtyTenThousandths);
}

uint32_t tenThousandths(double dirty) {
  // The changed fraction as a whole number for the queue and the trace: 0.0537 becomes 537. Values
  // outside 0..1 are clamped first.
  return static_cast<uint32_t>(std::lround(std::clamp(dirty, 0.0, 1.0) * 10000.0));
}

void skipTrace(const PassContext& ctx, const UdpTarget& t, uint64_t contentSeq, uint64_t tick,
               const char* reason, double dirty) {
  if (!skipTraceWanted(tenThousandths(dirty))) return;
  QLOG(1, kTag,
       "[%d] FLT-ENCODE-SKIP sid=%s display=%d contentSeq=%llu sourceTick=%llu reason=%s "
       "dirty=%.4f",
       ctx.s.id, t.sid.c_str(), ctx.s.displayIndex, static_cast<unsigned long long>(contentSeq),
       static_cast<unsigned long long>(tick), reason, dirty);
}

// Protection windows: closed, extended or counted here; opened by the host's handlers.
void protectionWindows(CaptureSession& s, UdpTarget& t, int64_t now, bool& inProtect,
                       bool& protectIdrSent, bool& inStartup, bool& startupIdrSent) {
  const SenderTunables& st = SenderTunables::process();
  ProtectionWindow& rp = t.recoveryProtect;
  // An untilNs of 0 means the window is closed. idrNs tells its two phases apart: 0 until the
  // keyframe is queued, then the time of the pass that queued it.
  if (st.recoveryProtectV2 && rp.untilNs > 0) {
    protectIdrSent = rp.idrNs > 0;
    if (now < rp.untilNs) {
      inProtect = true;
    } else {
      const int64_t durationMs = rp.startNs > 0 ? (now - rp.startNs) / kMs : 0;
      bool extend = false;
      if (rp.idrNs > 0) {
        const SenderQueueStats q = t.queue->snapshotStats();
        // An expired window whose keyframe was queued stays open in steps of 350 ms while frames
        // or resend requests are still waiting. The age limit is tested only at expiry: a step
        // granted at 1400 ms runs to 1750 ms, and the next test then closes the window.
        if (durationMs <= 1499 && (q.framesWaiting > 0 || q.nackQueueLength > 0)) {
          extend = true;
          rp.untilNs = now + 350 * kMs;
          inProtect = true;
          QLOG(1, kTag,
               "[%d] RECOVERY-PROTECT timeout-tail sid=%s display=%d seq=%u tailMs=%u "
               "idrAgeMs=%lld durationMs=%lld maxTotalMs=%u qAgeMs=%u slowEma=%u nPend=%u "
               "suppressed=%u idrBytes=%u",
               s.id, t.sid.c_str(), s.displayIndex, rp.seq, 350U,
               static_cast<long long>((now - rp.idrNs) / kMs), static_cast<long long>(durationMs),
               1500U, q.lastFrameQueueAgeMs, q.sendUsAverage, q.framesWaiting, rp.suppressed.load(),
               rp.idrBytes);
        }
      }
      if (!extend) {
        QLOG(1, kTag,
             "[%d] RECOVERY-PROTECT exit sid=%s display=%d seq=%u reason=%s suppressed=%u "
             "idrBytes=%u durationMs=%lld",
             s.id, t.sid.c_str(), s.displayIndex, rp.seq, "timeout", rp.suppressed.load(),
             rp.idrBytes, static_cast<long long>(durationMs));
        rp.untilNs = 0;
        rp.idrNs = 0;
      }
    }
  }
  ProtectionWindow& si = t.startupIntegrity;
  if (startupIntegrityBootstrapEnabled() && si.untilNs > 0) {
    // The startup window closes 300 ms after its keyframe, or at its deadline if that comes first
    // or no keyframe was queued.
    const bool settled = si.idrNs > 0 && now - si.idrNs >= 300 * kMs;
    if (now >= si.untilNs || settled) {
      QLOG(1, kTag,
           "[%d] STARTUP-INTEGRITY exit sid=%s display=%d seq=%u reason=%s suppressed=%u "
           "idrBytes=%u",
           s.id, t.sid.c_str(), s.displayIndex, si.seq, settled ? "settled" : "timeout",
           si.suppressed.load(), si.idrBytes);
      si.untilNs = 0;
      si.idrNs = 0;
      si.suppressed = 0;
      si.idrBytes = 0;
      si.lastLogNs = 0;
    } else {
      inStartup = true;
      startupIdrSent = si.idrNs > 0;
    }
  }
}

// Ends the oversize measures once a keyframe has been queued. The buffer goes back to the target's
// effective VBV, at least 1, and the cap to the one last recorded, or to the stable cap if there
// is none.
void restoreAfterOversize(CaptureSession& s, UdpTarget& t) {
  t.oversizeCrfBoost = 0;
  t.oversizeVbvKbits = 0;
  TargetEncoderChange ch;
  ch.vbvBufferKbit = std::max<int32_t>(t.effectiveVbvKbits.load(), 1);
  ch.crfMax = static_cast<float>(t.rfCap.currentCrfCap > 0 ? t.rfCap.currentCrfCap
                                                           : RfCapTunables::process().stableCrf);
  // Under a rate ceiling the VBV limits the size, so no CRF cap is put back.
  if (t.appliedCeilingBps != 0) ch.crfMax = kUncappedCrf;
  (void)t.encoder->reconfigure(ch);
  QLOG(1, kTag, "[%d] FRAME-TOO-LARGE recovered sid=%s display=%d vbv=%dkbit crfMax=%.1f", s.id,
       t.sid.c_str(), s.displayIndex, ch.vbvBufferKbit, static_cast<double>(ch.crfMax));
}

// Takes one image through one viewer's gates in order, then encodes and queues it. The caller
// holds targetsMutex. Returning at a gate leaves the keyframe request and the pending settings in
// place, because they are consumed only after the last gate. A refused frame therefore loses
// neither.
void perTarget(PassContext& ctx, UdpTarget& t) {
  CaptureSession& s = ctx.s;
  if (t.paused.load() || !t.encoderReady || !t.encoder) return;
  const int64_t now = s.clock.steadyNs();
  const SenderTunables& st = SenderTunables::process();
  const AdmissionTunables& at = AdmissionTunables::process();
  // The tick advances for skipped images too and later serves as the encoder's timestamp, so
  // skipped images appear as gaps and time does not shrink.
  const uint64_t tick = t.sourceTick.fetch_add(1) + 1;
  bool wantIdr = t.keyframeRequested.load() || ctx.forceKeyframe;
  const bool recoveryHold = st.recoveryIdrPriority && now < t.recoveryPframeSuppressUntilNs;
  const uint64_t contentSeq = s.contentSeq.load();
  const double dirty = s.pendingDirtyRatio;
  const uint32_t dirtyTenThousandths = tenThousandths(dirty);
  bool inProtect = false, protectIdrSent = false, inStartup = false, startupIdrSent = false;
  protectionWindows(s, t, now, inProtect, protectIdrSent, inStartup, startupIdrSent);

  const uint32_t nominal = nominalFps(s, t);
  AdmissionKind kind = AdmissionKind::kDisabled;
  bool controllerRan = false;
  RfCapSample rfSample;
  if (at.dynamicFpsPolicy) {
    // The target's own cadence limits the rate, and the controller can only lower it further: with
    // a cadence of 30, a demand of 60 gives 30 and a demand of 10 gives 10.
    uint32_t cap = t.cadenceFps != 0 ? t.cadenceFps : nominal;
    uint32_t demand = nominal;
    if (dynamicDirtyControllerEnabled()) {
      DirtySample ds;
      ds.dirtyRatio = dirty;
      ds.contentChanged = contentSeq != 0 && contentSeq != t.admission.lastContentSeq;
      ds.nominalFps = nominal;
      ds.capFps = cap;
      ds.nowNs = now;
      ds.pixelCount = s.nativeWidth * s.nativeHeight;
      demand = t.dirtyController.update(ds);
      cap = std::min(demand, cap);
      controllerRan = true;
      rfSample = rfCapSampleOf(t, dirty, now);
      (void)rfCapRegimeStep(s, t, rfSample);
    }
    if (at.regimeReset && nominal != 0) {
      const CapRegimeFlip flip = updateCapRegime(t.capRegime, cap, nominal, now);
      if (flip.flipped) {
        QLOG(1, kTag,
             "[%d] DYNAMIC-FPS-CAP-REGIME sid=%s display=%d oldCap=%u newCap=%u nominal=%u "
             "trigger=hot dwellMs=%lld",
             s.id, t.sid.c_str(), s.displayIndex, flip.oldCap, flip.newCap, nominal,
             static_cast<long long>(flip.dwellMs));
      }
    }
    t.demandFps = demand;
    t.effectiveCapFps = cap;
    AdmissionInput in;
    in.contentSeq = contentSeq;
    in.nowNs = now;
    in.nominalFps = nominal;
    // The keyframe wish is part of the decision. The call is made even under the safe baseline,
    // which merely ignores a refusal, so the kind is known when the frame is reported as encoded.
    const AdmissionDecision dec = t.admission.admit(in, cap, wantIdr);
    kind = dec.kind;
    t.lastAdmissionKind = static_cast<int32_t>(dec.kind);
    if (!dec.admitted && !safeBaselineEnabled()) {
      ctx.result.dynSkip = true;
      if (skipTraceWanted(dirtyTenThousandths)) {
        QLOG(1, kTag,
             "[%d] FLT-ENCODE-SKIP sid=%s display=%d contentSeq=%llu sourceTick=%llu "
             "reason=dynamic-fps dirty=%.4f dynReason=%d",
             s.id, t.sid.c_str(), s.displayIndex, static_cast<unsigned long long>(contentSeq),
             static_cast<unsigned long long>(tick), dirty, static_cast<int>(dec.kind));
      }
      return;
    }
  } else if (!wantIdr && !safeBaselineEnabled()) {
    // The plain cadence limiter stands in when the dynamic policy is off. A wanted keyframe does
    // not reach it.
    if (!t.cadence.admit(t.cadenceFps, nominal, wantIdr, false, now)) {
      ctx.result.cadenceSkip = true;
      skipTrace(ctx, t, contentSeq, tick, "cadence", dirty);
      return;
    }
  }

  const bool routeReady = t.sender->peerKnown() && t.socket && t.socket->isOpen();
  const bool encodeOnlyMode = t.encodeOnly.load() || s.bootstrapPending.load();
  // During bootstrap or in encode-only mode a viewer without a route is still encoded for, but the
  // output is not queued. Once the route is ready, frames in these modes are sent like any others.
  const bool encodeOnlyFrame = encodeOnlyMode && !routeReady;
  if (!encodeOnlyMode && !routeReady) {
    ctx.result.routeSkip = true;
    skipTrace(ctx, t, contentSeq, tick, "route-not-ready", dirty);
    return;
  }
  // These gates protect the sender, so a frame that will not be sent skips them all.
  if (!encodeOnlyFrame) {
    bool toSenderGate = wantIdr;
    if (!wantIdr) {
      bool pressureSkip = false;
      SenderQueueStats pressureStats;
      // The sample is filled only when the dirty controller ran, so the steps that read it depend
      // on that.
      if (controllerRan) {
        const RfCapGateResult g = rfCapCoalesceStep(s, t, rfSample);
        if (g.skip) {
          ctx.result.dynSkip = true;
          ctx.result.stableCoalesce = true;
          if (skipTraceWanted(dirtyTenThousandths)) {
            QLOG(1, kTag,
                 "[%d] FLT-ENCODE-SKIP sid=%s display=%d contentSeq=%llu sourceTick=%llu "
                 "reason=stable-ui-coalesce dirty=%.4f ema=%.4f delta=%.4f",
                 s.id, t.sid.c_str(), s.displayIndex, static_cast<unsigned long long>(contentSeq),
                 static_cast<unsigned long long>(tick), dirty, rfSample.dirtyEma,
                 rfSample.dirtyDeltaEma);
          }
          return;
        }
        // A keyframe wish from the coalescing step goes straight to the queue gate, past the
        // pressure step and the protection holds.
        if (g.requestIdr) {
          wantIdr = true;
          toSenderGate = true;
        } else if (!inStartup && !inProtect && !recoveryHold) {
          // The pressure step is left out while a hold is active, because the holds below decide
          // about such frames. The figures are kept for the trace line.
          pressureStats = t.queue->snapshotStats();
          pressureSkip = rfCapPressureStep(s, t, rfSample, pressureStats).skip;
        }
      }
      if (pressureSkip) {
        ctx.result.dynSkip = true;
        if (skipTraceWanted(dirtyTenThousandths)) {
          QLOG(1, kTag,
               "[%d] FLT-ENCODE-SKIP sid=%s display=%d contentSeq=%llu sourceTick=%llu "
               "reason=stable-pressure dirty=%.4f qDepth=%u qAgeMs=%u slowEma=%u",
               s.id, t.sid.c_str(), s.displayIndex, static_cast<unsigned long long>(contentSeq),
               static_cast<unsigned long long>(tick), dirty, pressureStats.framesWaiting,
               pressureStats.lastFrameQueueAgeMs, pressureStats.sendUsAverage);
        }
        return;
      }
      // The holds below stop frames that would follow a keyframe the viewer lacks or is still
      // receiving. A wanted keyframe passes, since it is what they wait for.
      if (!toSenderGate) {
        if (inStartup) {
          ProtectionWindow& w = t.startupIntegrity;
          const uint32_t n = w.suppressed.fetch_add(1) + 1;
          // Each suppressed frame is counted, but the line is written at most once every 250 ms.
          if (w.lastLogNs == 0 || now - w.lastLogNs >= 250 * kMs) {
            w.lastLogNs = now;
            QLOG(1, kTag,
                 "[%d] STARTUP-INTEGRITY p-suppress sid=%s display=%d seq=%u phase=%s "
                 "suppressed=%u",
                 s.id, t.sid.c_str(), s.displayIndex, w.seq, startupIdrSent ? "settle" : "pre-idr",
                 n);
          }
          ctx.result.dynSkip = true;
          skipTrace(ctx, t, contentSeq, tick,
                    startupIdrSent ? "startup-integrity-settle" : "startup-integrity-pre-idr",
                    dirty);
          return;
        }
        if (st.recoveryProtectV2 && inProtect) {
          ProtectionWindow& w = t.recoveryProtect;
          const uint32_t n = w.suppressed.fetch_add(1) + 1;
          if (w.lastLogNs == 0 || now - w.lastLogNs >= 250 * kMs) {
            w.lastLogNs = now;
            const SenderQueueStats q = t.queue->snapshotStats();
            QLOG(1, kTag,
                 "[%d] RECOVERY-PROTECT p-suppress sid=%s display=%d seq=%u phase=%s qAgeMs=%u "
                 "slowEma=%u suppressed=%u",
                 s.id, t.sid.c_str(), s.displayIndex, w.seq, protectIdrSent ? "settle" : "pre-idr",
                 q.lastFrameQueueAgeMs, q.sendUsAverage, n);
          }
          ctx.result.dynSkip = true;
          skipTrace(ctx, t, contentSeq, tick,
                    protectIdrSent ? "recovery-protect-settle" : "recovery-protect-pre-idr", dirty);
          return;
        }
        if (recoveryHold) {
          const SenderQueueStats q = t.queue->snapshotStats();
          // This hold gives way before its deadline when the queue has drained: last queue age at
          // most 30 ms and send average at most 3000.
          if (!(q.lastFrameQueueAgeMs <= 30 && q.sendUsAverage <= 3000)) {
            ctx.result.dynSkip = true;
            QLOG(1, kTag,
                 "[%d] RECOVERY-PFRAME-SUPPRESS sid=%s qAgeMs=%u slowEma=%u untilNs=%lld", s.id,
                 t.sid.c_str(), q.lastFrameQueueAgeMs, q.sendUsAverage,
                 static_cast<long long>(t.recoveryPframeSuppressUntilNs));
            skipTrace(ctx, t, contentSeq, tick, "recovery-protect-rt7-legacy", dirty);
            return;
          }
        }
      }
    }
    const char* gateReason = "";
    // The last gate applies to keyframes as well. A refused one stays requested and is tried again
    // with a later frame.
    if (!t.queue->pressureGate(&gateReason)) {
      // A frame refused while a probe owns the link is the probe's pause, not a sender that
      // cannot keep up: it does not count towards the sender's ceiling.
      const bool probePause =
          gateReason != nullptr && std::string_view(gateReason) == "probe-active";
      const uint32_t n = probePause ? t.preEncodeSkips.load() : t.preEncodeSkips.fetch_add(1) + 1;
      t.sender->controls().gateSkipCount += 1;
      // Logs the first counted skip and then one in thirty: 1, 31, 61.
      if (!probePause && n % 30 == 1) {
        QLOG(1, kTag, "STRICT-WAN-PREENCODE-SKIP strict=1 reason=%s target=%s skips=%u",
             gateReason != nullptr ? gateReason : "", t.sid.c_str(), n);
      }
      ctx.result.senderSkip = true;
      if (skipTraceWanted(dirtyTenThousandths)) {
        const SenderQueueStats q = t.queue->snapshotStats();
        QLOG(1, kTag,
             "[%d] FLT-ENCODE-SKIP sid=%s display=%d contentSeq=%llu sourceTick=%llu "
             "reason=sender-%s dirty=%.4f qDepth=%u qAgeMs=%u slowEma=%u inFlight=%d",
             s.id, t.sid.c_str(), s.displayIndex, static_cast<unsigned long long>(contentSeq),
             static_cast<unsigned long long>(tick), gateReason != nullptr ? gateReason : "", dirty,
             q.framesWaiting, q.lastFrameQueueAgeMs, q.sendUsAverage, q.inFlight ? 1 : 0);
      }
      return;
    }
  }

  // Settings are applied directly before the encode, so the frame about to be made is the first to
  // use them.
  applyReconfiguration(s, t);
  applySenderPolicy(t);

  // The request is cleared before encoding, so one that arrives during the encode is kept for the
  // next frame.
  const bool idr = t.keyframeRequested.exchange(false) || ctx.forceKeyframe;
  t.framesSubmitted += 1;
  TargetEncodedFrame out;
  const int64_t t0 = s.clock.steadyNs();
  const bool ok = t.encoder->encode(ctx.planes.luma, ctx.planes.chroma, ctx.planes.stride, idr,
                                    static_cast<int64_t>(tick), out);
  s.encodeCallCount += 1;
  t.lastEncodeUs = static_cast<uint32_t>((s.clock.steadyNs() - t0) / 1000);
  // Success with no bytes is treated like a failure, since there is nothing to send.
  if (!ok || out.bytes == 0 || out.data == nullptr) {
    if (traceWanted(0, idr, dirtyTenThousandths)) {
      QLOG(1, kTag,
           "[%d] FLT-ENCODE-SKIP sid=%s display=%d contentSeq=%llu sourceTick=%llu "
           "reason=x264-no-output wantIdr=%d dirty=%.4f encUs=%u",
           s.id, t.sid.c_str(), s.displayIndex, static_cast<unsigned long long>(contentSeq),
           static_cast<unsigned long long>(tick), idr ? 1 : 0, dirty, t.lastEncodeUs);
    }
    // The keyframe is asked for again if it was meant to be sent and a reason is still waiting to
    // be reported through keyframeSent.
    if (idr && !encodeOnlyFrame && !t.keyframeReason.empty()) t.keyframeRequested = true;
    return;
  }
  ctx.anyOutput = true;
  // The type is read from the output and not from the request, so an IDR the encoder placed by
  // itself is recognised too.
  const bool isIdr = ContainsIdrNal(out.data, out.bytes);
  // Hundredths in a whole number: 22.37 becomes 2237. A negative average becomes 0.
  const uint32_t qpHundredths =
      static_cast<uint32_t>(std::max(0L, std::lround(static_cast<double>(out.crfAvg) * 100.0)));
  const bool rfMotion = t.rfCap.motion;
  if (encDiagEnabled() && Logger::instance().level() >= 1) {
    const RfCapTunables& rf = RfCapTunables::process();
    const TargetEncoderParams a = t.encoder->parameters();
    QLOG(1, kTag,
         "[%d] ENC-DIAG sid=%s display=%d type=%s size=%uB crfAvg=%.2f policyCrfMax=%d "
         "actualCrf=%.1f actualCrfMax=%.1f actualVbv=%dkbit actualBr=%dkbit qpMax=%d dirty=%.4f "
         "rfMode=%s",
         s.id, t.sid.c_str(), s.displayIndex, isIdr ? "I" : "P", out.bytes,
         static_cast<double>(out.crfAvg), rfMotion ? rf.motionCrf : rf.stableCrf,
         static_cast<double>(a.crf), static_cast<double>(a.crfMax), a.vbvBufferKbit, a.vbvMaxKbit,
         a.qpMax, dirty, rfMotion ? "motion" : "stable");
  }
  if (traceWanted(out.bytes, isIdr, dirtyTenThousandths)) {
    const TargetEncoderParams a = t.encoder->parameters();
    QLOG(1, kTag,
         "[%d] FLT-ENCODE sid=%s display=%d contentSeq=%llu sourceTick=%llu type=%s bytes=%u "
         "dirty=%.4f qp=%.2f rf=%s encUs=%u actualBr=%dkbit actualVbv=%dkbit crfMax=%.1f "
         "routeReady=%d",
         s.id, t.sid.c_str(), s.displayIndex, static_cast<unsigned long long>(contentSeq),
         static_cast<unsigned long long>(tick), isIdr ? "IDR" : "P", out.bytes, dirty,
         qpHundredths / 100.0, rfMotion ? "motion" : "stable", t.lastEncodeUs,
         a.vbvMaxKbit, a.vbvBufferKbit, static_cast<double>(a.crfMax), routeReady ? 1 : 0);
  }

  // A frame the viewer cannot rebuild is never sent: drop it here and ask for a keyframe at a
  // lower quality, which fits.
  if (out.bytes > kMaxSendableFrameBytes) {
    const uint32_t drops = t.oversizeDrops.fetch_add(1) + 1;
    // Half the VBV buffer and a higher cap until a keyframe fits.
    int32_t currentVbv =
        t.oversizeVbvKbits > 0 ? t.oversizeVbvKbits : t.encoder->parameters().vbvBufferKbit;
    // Without a known buffer, start from the sendable limit itself, turned from bytes into kbit.
    if (currentVbv <= 0) currentVbv = static_cast<int32_t>(kMaxSendableFrameBytes * 8 / 1000);
    // Each further drop halves the last oversize buffer, so 400 kbit becomes 200 and then 100.
    // With a recorded cap of 28, the CRF cap meanwhile goes to 34 and then 40.
    t.oversizeVbvKbits = std::max<int32_t>(currentVbv / 2, 1);
    t.oversizeCrfBoost = std::min(kMaxCrf, t.oversizeCrfBoost + kOversizeCrfStep);
    TargetEncoderChange ch;
    ch.vbvBufferKbit = t.oversizeVbvKbits;
    ch.crfMax = std::min(kMaxCrf, static_cast<float>(t.rfCap.currentCrfCap) + t.oversizeCrfBoost);
    if (t.appliedCeilingBps != 0) ch.crfMax = kUncappedCrf;
    (void)t.encoder->reconfigure(ch);
    // The encoder has already used the dropped frame as a reference, so the viewer can only resume
    // from a new keyframe.
    t.keyframeRequested = true;
    QLOG(1, kTag,
         "[%d] FRAME-TOO-LARGE sid=%s display=%d type=%s bytes=%u limit=%u drops=%u — dropped "
         "before sending, keyframe at vbv=%dkbit crfMax=%.1f",
         s.id, t.sid.c_str(), s.displayIndex, isIdr ? "IDR" : "P", out.bytes,
         kMaxSendableFrameBytes, drops, ch.vbvBufferKbit, static_cast<double>(ch.crfMax));
    return;
  }

  // Reached only by frames that were not dropped for size, so admission does not count a dropped
  // frame as delivered content.
  if (at.dynamicFpsPolicy) t.admission.onEncoded(kind, contentSeq, now);
  const uint32_t sessionFps = s.fps.load();
  // Ticks become milliseconds at the session's rate: tick 120 at 60 fps is 2000 ms.
  const double ptsMs =
      static_cast<double>(out.pts) * 1000.0 / static_cast<double>(sessionFps == 0 ? 60 : sessionFps);

  if (encodeOnlyFrame) {
    if (isIdr) {
      QLOG(1, kTag, "[%d] KEYFRAME-ENCONLY [%s]: %u bytes (bootstrap encode-only, not sent)", s.id,
           t.sid.c_str(), out.bytes);
    }
  } else {
    if (s.bootstrapPending.load() && isIdr) {
      QLOG(1, kTag, "[%d] KEYFRAME-BOOTSTRAP-SEND [%s]: %u bytes routeReady=1 epoch=%u", s.id,
           t.sid.c_str(), out.bytes, s.bootstrapEpoch.load());
    }
    QueuedFrameInfo info;
    info.keyframe = isIdr;
    info.width = static_cast<uint16_t>(s.encodeWidth.load());
    info.height = static_cast<uint16_t>(s.encodeHeight.load());
    info.ptsMs = ptsMs;
    // Must be worked out before the code below clears the P-frame hold, or a keyframe that answers
    // that hold would not be marked as recovery.
    info.recoveryIdr = isIdr && (now < t.recoveryProtect.untilNs ||
                                 now < t.recoveryPframeSuppressUntilNs ||
                                 now < t.startupIntegrity.untilNs);
    info.contentSeq = contentSeq;
    info.sourceTick = tick;
    info.dirtyTenThousandths = dirtyTenThousandths;
    info.qpHundredths = qpHundredths;
    info.rfMode = rfMotion ? 1 : 0;
    info.encodeDoneMs = s.clock.steadyMs();
    t.queue->enqueue(out.data, out.bytes, info);
    ctx.result.encodedLive = true;
    t.framesQueued += 1;
    if (isIdr) {
      QLOG(1, kTag, "[%d] KEYFRAME [%s]: %u bytes", s.id, t.sid.c_str(), out.bytes);
      // The reason is handed over and cleared, so one request is reported once, and keyframes
      // without a reason are not reported.
      if (!t.keyframeReason.empty()) {
        ctx.events.push_back({t.sid, out.bytes, t.keyframeReason});
        t.keyframeReason.clear();
      }
      // The queued keyframe ends the simple hold at once. The two protection windows stay open and
      // only note its time and size, which moves them from waiting for a keyframe to settling.
      // Later keyframes in the same window do not move that time.
      t.recoveryPframeSuppressUntilNs = 0;
      if (st.recoveryProtectV2 && t.recoveryProtect.untilNs != 0 && t.recoveryProtect.idrNs == 0) {
        t.recoveryProtect.idrNs = now;
        t.recoveryProtect.idrBytes = out.bytes;
        QLOG(1, kTag, "[%d] RECOVERY-PROTECT idr-fired sid=%s display=%d seq=%u bytes=%u", s.id,
             t.sid.c_str(), s.displayIndex, t.recoveryProtect.seq, out.bytes);
      }
      if (startupIntegrityBootstrapEnabled() && t.startupIntegrity.untilNs != 0 &&
          t.startupIntegrity.idrNs == 0) {
        t.startupIntegrity.idrNs = now;
        t.startupIntegrity.idrBytes = out.bytes;
        QLOG(1, kTag, "[%d] STARTUP-INTEGRITY idr-fired sid=%s display=%d seq=%u bytes=%u", s.id,
             t.sid.c_str(), s.displayIndex, t.startupIntegrity.seq, out.bytes);
      }
      if (t.oversizeCrfBoost > 0) restoreAfterOversize(s, t);
    }
  }
  // Several viewers encode the same image. Only the first frame to get this far is counted, so the
  // window figures describe images and not images times viewers.
  if (!ctx.statsTaken) {
    ctx.statsTaken = true;
    s.lastFrameCrf = out.crfAvg;
    s.windowEncodedBytes += out.bytes;
    s.windowEncodedFrames += 1;
    uint32_t prev = s.windowMaxFrameBytes.load();
    // A failed exchange reloads prev, so the loop ends when this frame's size is stored or a size
    // at least as large is already there.
    while (out.bytes > prev && !s.windowMaxFrameBytes.compare_exchange_weak(prev, out.bytes)) {
    }
    s.frameSizeTotal += out.bytes;
    s.frameSizeCount += 1;
    s.frameSizeMin = std::min(s.frameSizeMin, out.bytes);
    s.frameSizeMax = std::max(s.frameSizeMax, out.bytes);
  }
}

bool anyPeerKnown(CaptureSession& s) {
  for (auto& t : s.targets) {
    if (t->sender->peerKnown()) return true;
  }
  return false;
}

}  // namespace

// Runs one pass over all targets and tells the caller whether a frame was queued, whether a viewer
// is connected and which gates refused. It takes targetsMutex itself, so the caller must not hold
// it.
EncodePassResult EncodeFrameForTargets(CaptureSession& s, bool forceKeyframe) {
  PassContext ctx{s, forceKeyframe, {}, {}, {}, false, false};
  // A keep-alive re-offers the image already converted: convert only a new one.
  const uint64_t seq = s.contentSeq.load();
  bool converted = s.converter && !s.frame.pixels.empty() && seq != 0 &&
                   seq == s.convertedContentSeq && !s.nv12.data.empty();
  if (!converted && s.converter && !s.frame.pixels.empty()) {
    converted = s.converter->convert(s.frame, s.nv12);
    if (converted) {
      s.convertCount += 1;
      // Recorded only after success, so a failed conversion is tried again on the next pass.
      s.convertedContentSeq = seq;
    }
  }
  if (!converted) {
    std::lock_guard lock(s.targetsMutex);
    // Even without an image the result says whether a viewer is connected, which
    // EncodeRecoveryKeyframe uses to decide on a retry.
    ctx.result.hasLive = anyPeerKnown(s);
    return ctx.result;
  }
  RecordingVideoStep(s);
  ctx.planes = PreEncodeSoften(s.id, s.nv12.data.data(), s.nv12.stride, s.nv12.width, s.nv12.height);
  {
    std::lock_guard lock(s.targetsMutex);
    for (auto& t : s.targets) {
      // Counted before the target's gates, so a paused viewer or one whose frame is refused still
      // counts as live.
      if (t->sender->peerKnown()) ctx.result.hasLive = true;
      perTarget(ctx, *t);
    }
  }
  if (s.callbacks.keyframeSent) {
    for (const auto& e : ctx.events) s.callbacks.keyframeSent(e.sid, e.bytes, e.reason);
  }
  // Any encoder output ends the bootstrap, encode-only output included. The pending flag is
  // cleared before the callback, so one bootstrap is announced once.
  if (ctx.anyOutput && s.bootstrapPending.load()) {
    s.bootstrapPending = false;
    s.bootstrapReady = true;
    QLOG(1, kTag, "[%d] BOOTSTRAP-READY: first fresh frame encoded (epoch=%u anySent=%d)", s.id,
         s.bootstrapEpoch.load(), ctx.result.encodedLive);
    if (s.callbacks.bootstrapReady) s.callbacks.bootstrapReady(s.bootstrapEpoch.load());
  }
  return ctx.result;
}

// Serves two kinds of request. The session's own keyframeRequested is acted on at once. A sender's
// idrRecoveryRequested is limited to one per 500 ms. Returns true only when the forced pass queued
// a frame.
bool EncodeRecoveryKeyframe(CaptureSession& s) {
  {
    std::lock_guard lock(s.targetsMutex);
    const bool sharedLive = s.sharedSender->peerKnown() && s.sharedSender->socket() != nullptr;
    // With nobody connected the flags are left as they are, to be looked at again on a later call.
    if (!anyPeerKnown(s) && !sharedLive) return false;
  }
  // Taken before the bootstrap test, so a request made while the bootstrap is pending is dropped
  // and not postponed.
  const bool r = s.keyframeRequested.exchange(false);
  if (s.bootstrapPending.load()) {
    if (r) {
      QLOG(1, kTag, "[%d] IDR-SKIP: bootstrap-pending (epoch=%u) — suppressing recovery IDR", s.id,
           s.bootstrapEpoch.load());
    }
    return false;
  }
  if (r) {
    size_t count = 0;
    {
      // Locked only for the count. The lock has to be free again before the pass, which takes it
      // itself.
      std::lock_guard lock(s.targetsMutex);
      count = s.targets.size();
    }
    QLOG(1, kTag, "[%d] IDR recovery: encoding keyframe (multi-target=%zu)", s.id, count);
    const EncodePassResult res = EncodeFrameForTargets(s, true);
    if (res.encodedLive) {
      s.lastRecoveryKeyframeNs = s.clock.steadyNs();
      return true;
    }
    // The request returns only if a viewer was connected. With none there is nobody to retry for.
    if (res.hasLive) {
      s.keyframeRequested.store(true, std::memory_order_release);
      QLOG(1, kTag, "[%d] IDR recovery encode failed — keyframeRequested restored for retry", s.id);
    }
    return false;
  }
  std::string who;
  {
    std::lock_guard lock(s.targetsMutex);
    for (auto& t : s.targets) {
      // Takes one sender's request and stops. The forced pass covers all targets, and flags on
      // other senders stay up for later calls.
      if (t->sender->controls().idrRecoveryRequested.exchange(false)) {
        who = t->sid;
        break;
      }
    }
  }
  bool legacy = false;
  if (who.empty()) {
    // The shared sender is asked only when no target had a request.
    if (!s.sharedSender->controls().idrRecoveryRequested.exchange(false)) return false;
    legacy = true;
    who = "legacy";
  }
  // Puts a taken request back where it came from. The target is looked up again by its sid,
  // because the lock was released in between and it may be gone.
  auto giveBack = [&] {
    if (legacy) {
      s.sharedSender->controls().idrRecoveryRequested = true;
      return;
    }
    std::lock_guard lock(s.targetsMutex);
    if (UdpTarget* t = s.findTarget(who)) t->sender->controls().idrRecoveryRequested = true;
  };
  const int64_t now = s.clock.steadyNs();
  const double elapsedMs = s.lastRecoveryKeyframeNs == 0
                               ? 9999.0
                               : static_cast<double>(now - s.lastRecoveryKeyframeNs) / 1e6;
  // A request 300 ms after the last recovery keyframe is given back and waits for a later call.
  // This keeps repeated send errors from causing a run of large frames.
  if (elapsedMs < 500.0) {
    giveBack();
    return false;
  }
  QLOG(1, kTag,
       "[%d] IDR-RECOVERY after skip/send-error (target=%s br=%ukbps fps=%u elapsed=%.0fms)", s.id,
       who.c_str(), s.legacyBitrateBps / 1000, s.legacyFps, elapsedMs);
  const EncodePassResult res = EncodeFrameForTargets(s, true);
  if (res.encodedLive) {
    s.lastRecoveryKeyframeNs = now;
    const int64_t ms = s.clock.steadyMs();
    {
      std::lock_guard lock(s.targetsMutex);
      // The pass forced a keyframe on every target, so all senders get the new time, not just the
      // one that asked.
      for (auto& t : s.targets) t->sender->controls().lastRecoveryKeyframeMs = ms;
    }
    s.sharedSender->controls().lastRecoveryKeyframeMs = ms;
    return true;
  }
  giveBack();
  QLOG(1, kTag, "[%d] IDR-RECOVERY encode failed — flag restored for retry", s.id);
  return false;
}

// Builds the converter for the present sizes and then replaces the encoder of each target that had
// one ready. Returns false when no converter can be made, and the targets are then left untouched.
// A single encoder that fails does not fail the whole call.
bool InitCapturePipeline(CaptureSession& s) {
  const uint32_t ew = s.encodeWidth.load();
  const uint32_t eh = s.encodeHeight.load();
  if (ew == 0 || eh == 0 || !s.backend->makeConverter) {
    QLOG(1, kTag, "[%d] InitVideoProcessor FAILED", s.id);
    return false;
  }
  s.converter = s.backend->makeConverter(s.nativeWidth, s.nativeHeight, ew, eh);
  // Zero matches no converted image, so the next pass converts afresh and does not reuse output
  // made by the former converter.
  s.convertedContentSeq = 0;
  if (!s.converter) {
    QLOG(1, kTag, "[%d] InitVideoProcessor FAILED", s.id);
    return false;
  }
  QLOG(1, kTag, "[%d] Capture ready: %ux%u (per-viewer encoding, staging NV12 OK)", s.id, ew, eh);
  RecordingPipelineReinit(s);
  std::lock_guard lock(s.targetsMutex);
  for (auto& t : s.targets) {
    if (!t->encoderReady) continue;
    // The old encoder is destroyed before its successor is made, so the two never hold resources
    // at the same time.
    t->encoder.reset();
    const TargetEncoderConfig cfg = viewerEncoderConfig(s, *t, true);
    t->encoder = s.backend->makeEncoder ? s.backend->makeEncoder(cfg) : nullptr;
    if (!t->encoder) {
      // The target stays in the list but perTarget passes over it from now on.
      t->encoderReady = false;
      QLOG(1, kTag, "[%d] Viewer encoder reinit FAILED [%s]", s.id, t->sid.c_str());
      continue;
    }
    const TargetEncoderParams a = t->encoder->parameters();
    t->effectiveVbvKbits = cfg.vbvBufferKbit;
    t->framesSubmitted = 0;
    // A new encoder starts a new stream, which the viewer can decode only from a keyframe.
    t->keyframeRequested = true;
    // Read back from the encoder and rounded, so the regime logic starts from the cap really in
    // force.
    t->rfCap.currentCrfCap = static_cast<int32_t>(a.crfMax + 0.5F);
    t->oversizeCrfBoost = 0;
    t->oversizeVbvKbits = 0;
    t->appliedCeilingBps = 0;  // the next pass holds the new encoder to a ceiling in force
    QLOG(1, kTag,
         "[%d] Viewer encoder reinit [%s]: %ux%u set[CRF %.1f crfMax=%.1f vbv=%dkbit] "
         "actual[CRF %.1f crfMax=%.1f vbv=%dkbit br=%dkbit qpMax=%d]",
         s.id, t->sid.c_str(), cfg.width, cfg.height, static_cast<double>(cfg.crf),
         static_cast<double>(cfg.crfMax), cfg.vbvBufferKbit, static_cast<double>(a.crf),
         static_cast<double>(a.crfMax), a.vbvBufferKbit, a.vbvMaxKbit, a.qpMax);
  }
  return true;
}

}  // namespace quendix::host
