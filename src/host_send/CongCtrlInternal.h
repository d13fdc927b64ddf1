#pragma once

// Shared by the governor's implementation files only.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "host_send/CongCtrl.h"
#include "host_send/LockOrder.h"

namespace quendix::host {

inline constexpr const char* kLogTag = "CongCtrl";
// Governor lines are short; a longer line is cut rather than allocated.
inline constexpr size_t kLogBufferBytes = 512;

// Budget before any tier: the session's first encoder runs 30 fps with 15 % parity and a
// 600 kbit VBV until the probe picks a tier.
inline constexpr int32_t kResetFps = 30;
inline constexpr int32_t kResetFecPercent = 15;
inline constexpr int32_t kNoTierVbvKbits = 600;

// Pacing headroom over the link budget: 5 %, at least 250 kbit/s so small tiers can absorb
// keyframe bursts, at most 500 kbit/s so the best tier does not overrun the probed link.
inline constexpr double kPaceHeadroomShare = 0.05;
// Below a path ceiling the frame rate goes no lower than this to fit the wire.
inline constexpr int32_t kCeilingMinFps = 8;
inline constexpr double kPaceHeadroomMinBps = 250000;
inline constexpr double kPaceHeadroomMaxBps = 500000;

// Bitrate jitter below this does not justify reconfiguring the encoder.
inline constexpr int64_t kApplyToleranceBps = 50000;
// Tier changes wait this long after a tier decision or a keyframe so the new budget settles.
inline constexpr int64_t kTierChangeCooldownMs = 1500;
inline constexpr std::string_view kCooldownKeywords[] = {
    "REPROBE", "PROFILE_SELECT", "WAN_DOWNGRADE", "WAN_UPGRADE", "WAN_STABLE"};
// Reason of the re-evaluation after each congestion-feedback sample.
inline constexpr std::string_view kFeedbackReason = "CONGESTION_FEEDBACK";
// Twenty seconds of feedback at the viewer's 500 ms interval.
inline constexpr size_t kFeedbackHistoryMax = 40;
// Far above any access link; larger feedback values are corrupt.
inline constexpr double kMaxPlausibleBps = 1e11;

// RTT samples are meaningless while a rebuilt pipeline refills (5 s).
inline constexpr int64_t kPipelineGraceMs = 5000;
// Viewer-recovery evidence counts as recent for this long (pacing, clean upgrade, nack view).
inline constexpr int64_t kRecentEvidenceMs = 2000;
// A startup stage that has not moved on within this long is overdue.
inline constexpr int64_t kStartupStageDeadlineMs = 20000;

inline uint32_t saturateU32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(v);
}

inline int32_t saturateI32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(v);
}

// Rounds half away from zero into the int32 range.
inline int32_t roundMs(double v) {
  if (!std::isfinite(v)) return 0;
  double r = std::round(v);
  if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (r < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

inline const char* healthName(int32_t state) {
  switch (state) {
    case 0:
      return "HEALTHY";
    case 1:
      return "STRESSED";
    case 2:
      return "CONGESTED";
    default:
      return "?";
  }
}

class CongCtrl::Scope {
 public:
  explicit Scope(const CongCtrl& ctrl) : ctrl_(ctrl) {
    lockRankPush(LockRank::kCongCtrl);
    ctrl_.mutex_.lock();
    ++ctrl_.depth_;
  }
  ~Scope() {
    if (--ctrl_.depth_ > 0) {
      ctrl_.mutex_.unlock();
      lockRankPop(LockRank::kCongCtrl);
      return;
    }
    ctrl_.releaseOutermost();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const CongCtrl& ctrl_;
};

}  // namespace quendix::host
