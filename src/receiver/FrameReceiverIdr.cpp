// The IDR lifecycle of FrameReceiver: following a keyframe that arrives while the display is in
// trouble, so that no further keyframe is requested while this one is on its way.
#include "foundation/Logger.h"
#include "receiver/FrameReceiver.h"

namespace quendix::viewer {
namespace {

constexpr int64_t kNsPerMs = 1000000;
// The VIEWER-IDR-HOLD line repeats at most this often; callers ask on every retry.
constexpr int64_t kIdrHoldLogIntervalMs = 500;

}  // namespace

bool readRecoveryIdrLifecycle(const platform::Env& env) {
  const std::optional<std::string> value = env.get("QUENDIX_VIEWER_RECOVERY_IDR_LIFECYCLE");
  if (!value) return true;
  return *value != "0" && *value != "false" && *value != "off";
}

bool recoveryIdrLifecycleEnabled() {
  static const bool enabled = readRecoveryIdrLifecycle(platform::systemEnv());
  return enabled;
}

void FrameReceiver::onIdrSeen(uint64_t ext, uint16_t raw) {
  if (!idrLifecycle_) return;
  if (!chainBroken_ && repair_.empty() && !extAwaiting_) return;
  const int64_t now = nowNs();
  if (idr_.active) {
    if (ext <= idr_.extSeq) return;
    if (logAllowed()) {
      QLOG(1, "FEC",
           "VIEWER-IDR-SUPERSEDE display=%u oldSeq=%u newSeq=%u oldAgeMs=%lld oldMissingData=%d "
           "oldMissingFec=%d%s",
           display_, idr_.rawSeq, raw, static_cast<long long>((now - idr_.seenAtNs) / kNsPerMs),
           idr_.missingData, idr_.missingFec, logSuffix());
    }
    idr_.clear();
  }
  idr_.follow(ext, raw, now);
  const char* state = chainBroken_       ? "ref-broken"
                      : !repair_.empty() ? "nack-pending"
                                         : "ext-awaiting";
  if (logAllowed()) {
    QLOG(1, "FEC", "VIEWER-IDR-SEEN display=%u seq=%u state=%s%s", display_, raw, state,
         logSuffix());
  }
}

bool FrameReceiver::idrHoldActive(const char* reason) {
  if (!idrLifecycle_ || !idr_.active) return false;
  const int64_t now = nowNs();
  if (now >= idr_.finalDeadlineNs) return false;
  const int64_t nowMs = now / kNsPerMs;
  if (nowMs - lastIdrHoldLogMs_ >= kIdrHoldLogIntervalMs) {
    lastIdrHoldLogMs_ = nowMs;
    QLOG(1, "FEC",
         "VIEWER-IDR-HOLD display=%u seq=%u suppress=%s ageMs=%lld missingData=%d missingFec=%d",
         display_, idr_.rawSeq, reason != nullptr ? reason : "unknown",
         static_cast<long long>((now - idr_.seenAtNs) / kNsPerMs), idr_.missingData,
         idr_.missingFec);
  }
  return true;
}

}  // namespace quendix::viewer
