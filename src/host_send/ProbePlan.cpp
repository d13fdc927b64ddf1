/*
 * Sizes a probe train, decides whether it pauses the video, runs beside it or is skipped, and
 * estimates what the path carried. Both planners settle only a byte count and its reason, then
 * hand over to one shared step that derives the datagram split, designed rates and pacing. No
 * state is kept between calls; payload size and sustained span come from the shared config.
 */
#include "host_send/ProbePlan.h"

#include <algorithm>
#include <cmath>

#include "host_send/CongCtrl.h"
#include "host_send/SenderQueueStats.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

namespace {

constexpr int32_t kStartupMinCapacityBytes = 786432;
// A train never shorter than this many datagrams: the burst alone needs five.
constexpr int32_t kMinTrainDatagrams = 12;
constexpr int32_t kMaxTrainDatagrams = 4096;

// Payload and span must be positive, as both are divisors. The burst's minimum of five outweighs
// the fifth on short trains: 12 datagrams split into 5 and 7, 100 into 20 and 80.
ProbePlan split(ProbePlan p) {
  const net::CongCtrlConfig& config = net::CongCtrlConfig::instance();
  const int32_t payload = config.probePayloadBytes;
  const int32_t sustainMs = config.probeSustainedMs;
  p.total = (p.bytes + payload - 1) / payload;
  p.burst = std::max(5, static_cast<int32_t>(0.2 * p.total));
  p.sustained = std::max(0, p.total - p.burst);
  const double datagramBits = (payload + 32) * 8.0;
  p.designedSustainedBps = p.sustained * datagramBits * 1000.0 / sustainMs;
  p.designedTotalBps = p.total * datagramBits * 1000.0 / sustainMs;
  p.sustainIntervalUs =
      p.sustained > 1 ? std::max<int64_t>(100, int64_t{sustainMs} * 1000 / p.sustained) : 1000;
  return p;
}

}  // namespace

const char* probePhaseName(int32_t phase) {
  switch (phase) {
    case 0:
      return "startup";
    case 1:
      return "reprobe";
    case 2:
      return "forced-floor-reprobe";
    case 3:
      return "validation-reprobe";
    default:
      return "unknown";
  }
}

ProbePlan planProbe(int32_t phase, double medianRttMs, bool minCapacity) {
  const net::CongCtrlConfig& config = net::CongCtrlConfig::instance();
  ProbePlan p;
  if (minCapacity && (phase == 0 || phase == 3)) {
    p.bytes = kStartupMinCapacityBytes;
    p.reason =
        phase == 0 ? "fixed-quality-startup-min-capacity" : "fixed-quality-validation-min-capacity";
  } else {
    p.bytes = config.probeBytesForRtt(medianRttMs);
    p.reason = "rtt-size-table";
  }
  return split(p);
}

ProbePlan planProbeAtRate(double sustainedBps) {
  const net::CongCtrlConfig& config = net::CongCtrlConfig::instance();
  // Must match the datagram size in split(), or the designed rate no longer reflects the rate
  // asked for.
  const double datagramBits = (config.probePayloadBytes + 32) * 8.0;
  const double rate = std::isfinite(sustainedBps) ? std::max(0.0, sustainedBps) : 0.0;
  // The sustained part is four fifths of the train.
  const double sustained = rate * config.probeSustainedMs / 1000.0 / datagramBits;
  // Clamping while still a double keeps the cast in range. A zero or non-finite rate yields the
  // 12-datagram minimum.
  const auto total = static_cast<int32_t>(std::clamp(
      std::ceil(sustained / 0.8), double{kMinTrainDatagrams}, double{kMaxTrainDatagrams}));
  ProbePlan p;
  p.bytes = total * config.probePayloadBytes;
  p.reason = "sized-from-estimate";
  return split(p);
}

ProbeModeChoice chooseProbeMode(int32_t phase, const CongCtrl& cc, const SenderQueueStats& q,
                                const ProbePlan& plan) {
  (void)plan;
  (void)q;
  // Tested before the strain checks, so NACKs or a ceiling cannot skip a start-up train.
  if (phase == 0 || cc.startupState() != StartupState::Settled) {
    return {ProbeMode::kPause, phase == 0 ? "phase" : "not-settled"};
  }
  // Frames lost alone are not the path's strain: a busy viewer drops them on a clean path.
  if (cc.nackActive() || cc.nackCountLocked() > 0) return {ProbeMode::kSkip, "nack"};
  if (cc.recentSelfHealEvidence()) return {ProbeMode::kSkip, "recovery"};
  if (cc.getCongestionCeiling() > 0) return {ProbeMode::kSkip, "congestion-ceiling"};
  return {ProbeMode::kBeside, ""};
}

// With 10 Mbps designed, 6 arrived and 5 of video sent, the result is 6 + 0.6 x 5 = 9 Mbps.
double carriedBeside(double arrivedBps, double designedBps, double videoSentBps) {
  if (arrivedBps <= 0) return 0;
  if (videoSentBps <= 0) return arrivedBps;
  const double share = designedBps > 0 ? std::min(1.0, arrivedBps / designedBps) : 1.0;
  return arrivedBps + share * videoSentBps;
}

}  // namespace quendix::host
