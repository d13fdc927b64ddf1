#pragma once

#include <atomic>
#include <cstdint>

#include "host_send/HostTunables.h"

namespace quendix::host {

enum class AdmissionKind : uint32_t {
  kDisabled = 0,       // the dynamic FPS policy is off; every frame is admitted
  kKeyframe = 1,       // a keyframe is pending for the target
  kContent = 2,        // the content changed and the demanded rate allows it
  kIdleKeepalive = 3,  // no change, but the idle keep-alive is due
  kCapSkip = 4,        // changed, but too soon for the demanded rate
  kDuplicateSkip = 5,  // no change and no keep-alive due
};

// "disabled", "keyframe", ...; "?" for any other code.
[[nodiscard]] const char* admissionKindName(uint32_t code);

struct AdmissionDecision {
  bool admitted = false;
  AdmissionKind kind = AdmissionKind::kDisabled;
};

struct AdmissionInput {
  uint64_t contentSeq = 0;  // 0 before the capture's first new content
  int64_t nowNs = 0;
  bool contentChanged = false;
  uint32_t nominalFps = 0;  // 0 is read as 60
};

// The due time of the next frame under a rate cap. Kept as a schedule rather than "an interval
// after the last frame", so that a cap between half the source's rate and its rate holds (24 of
// a 30 fps source is 24, not every other frame); never stricter than that interval rule, and
// never two frames within half an interval (an encode that bypassed the cap counts).
struct RateSlot {
  int64_t nextNs = 0;

  [[nodiscard]] bool due(int64_t nowNs, int64_t toleranceNs, int64_t lastEncodeNs,
                         int64_t intervalNs) const {
    return nextNs != 0 && nowNs + toleranceNs >= nextNs && nowNs - lastEncodeNs >= intervalNs / 2;
  }
  void take(int64_t nowNs, int64_t intervalNs);
};

// Admits or skips each captured frame for one viewer target. Capture thread only; constant
// time, no allocation. The counters are read by the capture statistics on the same thread.
class FrameAdmissionScheduler {
 public:
  explicit FrameAdmissionScheduler(const AdmissionTunables& tunables = AdmissionTunables::process())
      : policyEnabled_(tunables.dynamicFpsPolicy), idleFps_(tunables.idleFps) {}

  // `demandedFps` 0 means the nominal rate.
  [[nodiscard]] AdmissionDecision admit(const AdmissionInput& input, uint32_t demandedFps,
                                        bool keyframePending);
  // After an encode that produced output.
  void onEncoded(AdmissionKind kind, uint64_t contentSeq, int64_t nowNs);

  uint64_t lastContentSeq = 0;
  int64_t lastEncodeNs = 0;
  int64_t lastIdleKeepaliveNs = 0;
  uint64_t duplicateSkips = 0;
  uint64_t capSkips = 0;
  uint64_t idleKeepaliveEncodes = 0;
  uint64_t contentEncodes = 0;
  uint64_t keyframeEncodes = 0;
  uint64_t fullRatePasses = 0;
  uint64_t capSkipsBelowNominal = 0;
  uint64_t capSkipsAtFullRate = 0;  // a cap-skip only happens below nominal: stays 0
  int64_t lastAdmitNs = 0;
  uint64_t starvationAdmits = 0;
  RateSlot slot;

 private:
  bool policyEnabled_;
  uint32_t idleFps_;
};

// Whether a target runs at full rate or capped, with hysteresis, for the capture statistics.
struct CapRegimeState {
  bool fullRate = true;
  bool changed = false;  // taken (exchanged with false) by the one-second statistics
  int32_t pending = 0;   // 0 none, 1 toward capped, 2 toward full rate
  int64_t pendingSinceNs = 0;
};

struct CapRegimeFlip {
  bool flipped = false;
  uint32_t oldCap = 0;
  uint32_t newCap = 0;
  int64_t dwellMs = 0;
};

// One frame's regime step; `capFps` is the cap given to admission. On a flip the caller logs
// "[%d] DYNAMIC-FPS-CAP-REGIME sid=%s display=%d oldCap=%u newCap=%u nominal=%u trigger=hot
// dwellMs=%lld".
[[nodiscard]] CapRegimeFlip updateCapRegime(CapRegimeState& state, uint32_t capFps,
                                            uint32_t nominalFps, int64_t nowNs);

// The cadence throttle used instead of admission while the dynamic FPS policy is off.
struct CadenceThrottle {
  int64_t lastEncodeNs = 0;  // reset to 0 when the cadence rate changes
  RateSlot slot;             // reset with it
  std::atomic<uint64_t> skips{0};

  // True when the frame goes on to the encoder.
  [[nodiscard]] bool admit(uint32_t cadenceFps, uint32_t nominalFps, bool keyframePending,
                           bool safeBaseline, int64_t nowNs);
};

}  // namespace quendix::host
