#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "host_send/ApplyDecision.h"
#include "host_send/DelayTrend.h"
#include "host_send/DeliveredRate.h"
#include "host_send/TierPlanner.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

// One congestion-feedback interval as the adaptation reads it: the viewer's counts, the
// sender's own queue and the governor's RTT view at the time it arrived.
struct PathSample {
  int64_t nowMs = 0;             // host steady ms
  double framesOk = 0;           // frames the viewer completed in the interval
  double framesLost = 0;         // frames beyond parity or dropped
  double packetsReceived = 0;    // data datagrams that reached the viewer in the interval
  uint64_t dataPacketsSent = 0;  // data datagrams the sender has put on the wire; 0 = unknown
  bool viewerFrozen = false;
  double freezeAgeMs = 0;
  uint32_t senderQueueAgeMs = 0;  // how long the sender's last frame waited
  double rttTrendMs = 0;          // the governor's smoothed RTT, 0 = none yet
  double rttMinBaseMs = 0;        // its 10-second minimum, 0 = none yet
  double rttFloorMs = 0;          // its smallest since the session began, 0 = none yet
  // The host's own count of the viewer's RTT echoes so far (one per stamped datagram that
  // arrived); 0 = unknown. Against the datagrams sent it shows the path dropping whatever the
  // viewer's reports claim.
  uint64_t echoesReceived = 0;
  // False for the host's own tick while no report comes (an unfocused viewer sends none): the
  // viewer's fields above are then unknown and only the host's evidence speaks.
  bool fromViewer = true;
};

// One sample as the estimator reads it: the path's signals, the host's and the viewer's.
struct PathSignals {
  double sent = -1;           // data datagrams the host sent since the previous report; -1 unknown
  int64_t spanMs = 0;         // since the previous sample
  double queueDelayMs = 0;    // the smoothed RTT above the long base
  bool delayHigh = false;     // that delay reads as a queue
  bool overuse = false;       // the delay grows (the trend filter)
  bool settling = false;      // a probe's queue still shows in the RTT
  double missing = 0;         // share of data datagrams the viewer did not see
  double echoMissing = 0;     // share of the host's stamps whose echo never came back
  bool echoEvidence = false;  // that shortfall beside a queue, delay growth or loss
  double frames = 0;
  double loss = 0;  // share of frames lost
  bool frozenLong = false;
  // Judged from the above.
  bool dropping = false;
  bool corroborated = false;
  bool queueing = false;
  bool lossy = false;
  bool clean = false;
};

// What the governor is doing, read under its lock when the sample arrives.
struct PathView {
  int32_t tierIndex = -1;
  bool isWan = false;
  StartupState startup = StartupState::Created;
  bool probeBusy = false;    // a probe or reprobe is out or awaits its answer
  int64_t quietUntilMs = 0;  // the post-probe quiet window: the probe's queue still drains
  double confidence = 0;     // of the last probe answer
  double capacityBps = 0;    // what the last probe answer read the path to carry
  // The share of its own rate the last probe train arrived at (-1: not known). Beside the video
  // the reading counts some of the video too, so only this tells a train the path held back.
  double trainArrivedShare = -1;
};

struct PathAction {
  enum class Kind { kNone, kDowngrade, kReprobe };
  Kind kind = Kind::kNone;
  int32_t step = 0;              // downgrade: tiers towards the quality floor
  const char* reason = "";       // downgrade: "WAN_DOWNGRADE_RTT" or "EMERGENCY_RTT"
  int32_t phase = 0;             // reprobe: 1 "reprobe", 2 "forced-floor-reprobe", 3 "validation"
  const char* trigger = "";      // why, for the log
  double probeSustainedBps = 0;  // reprobe: the train's sustained rate; 0 = the size table
  double deliveredBps = 0;       // the viewer's receive rate over the recent intervals

  // Beside any kind: the path's ceiling for the governor (-1 = leave it, 0 = none, else bps).
  double ceilingBps = -1;
  // The same ceiling on the wire (what the path carried, parity and headers included; 0 = not
  // known): the governor fits the frame rate to it when the floor's rate costs more.
  double ceilingWireBps = 0;
  const char* ceilingTrigger = "";
};

// Decides, one feedback interval at a time, when the path is congested enough to step the WAN
// tier down, and when it has been clean long enough to probe for more. The path's evidence is
// the share of data datagrams the host sent that the viewer did not see (dropped, or still
// queued on the way), read together with the RTT above the path's own base, lost frames and
// freezes; the sender's own queue is the host's evidence. Several intervals in a row must
// agree: single samples never move the tier. Not thread-safe: the owning session's
// lock guards it. Times are host steady ms.
class PathAdaptation {
 public:
  // Intervals that must read congested, out of the last kWindow, before a downgrade.
  static constexpr int kWindow = 4;
  static constexpr int kCongestedOf = 3;
  // The newest and oldest of those must be at least this far apart.
  static constexpr int64_t kMinEvidenceSpanMs = 1000;
  // After a downgrade the next one waits this long: the queue drains and the new rate shows.
  static constexpr int64_t kHoldAfterDowngradeMs = 2000;
  // Queueing on the path: RTT this far above the long base reads as congestion.
  static constexpr double kQueueDelayMinMs = 30;
  static constexpr double kQueueDelayShare = 0.5;  // of the base, when that is larger
  // The base is the smallest RTT base seen in this long; the governor's own 10-second base
  // climbs onto a standing queue. A longer base is relearnt only when lowering the rate does
  // not move the delay (an offset of the path, not its queue).
  static constexpr int64_t kLongBaseWindowMs = 300000;
  // The path's ceiling: 0.85 x the delivered rate on a queue, lowered at most this often and
  // only while the delay has not begun to fall since the last cut.
  static constexpr double kCeilingShare = 0.85;
  static constexpr int64_t kCutSpacingMs = 1000;
  static constexpr double kReliefShare = 0.8;  // delay this far below the last cut's: draining
  // Sent but not (yet) received: the path is full, and what it delivers is its rate.
  static constexpr double kSaturatedShortfallShare = 0.1;
  // The delay this far above where it stood at the last cut: the queue still grows.
  static constexpr double kStillGrowingShare = 1.1;
  // The host sending this many times the ceiling and its parity: the encoder does not follow
  // it (whole datagrams and their headers cost a little over the rate itself).
  static constexpr double kFollowShare = 1.3;
  // Cuts that left the delay where it was, with no datagram missing, before the delay is read
  // as the path's offset and the base relearnt.
  static constexpr int kOffsetCuts = 3;
  // A clean path lets the ceiling up this much a second (slower near the congested rate) and
  // lifts it once it reaches the tier's rate.
  static constexpr int64_t kRaiseEveryMs = 1000;
  static constexpr double kRaiseFar = 1.08;
  static constexpr double kRaiseNear = 1.03;
  // A ceiling this far below the tier's rate for this long steps the tier down to fit.
  static constexpr double kFarShare = 0.7;
  // The ceiling cut again this soon after it was lifted, this many times on one tier: the tier
  // does not fit, whatever the queue's relief showed.
  static constexpr int64_t kRecutWindowMs = 10000;
  static constexpr int kRecuts = 2;
  static constexpr double kFillsShare = 0.95;
  static constexpr double kRecutRiseMs = 10;
  static constexpr int64_t kFarHoldMs = 3000;
  // Stamped datagrams whose echo is missing: the host's own sight of a dropping path.
  static constexpr double kEchoShortfallShare = 0.25;
  static constexpr double kMinEchoesExpected = 8;
  static constexpr int64_t kEchoWindowMs = 4000;
  // Reports in a row that claim everything arrived while the host's stamps go missing.
  static constexpr int kContradictedReports = 4;
  // While a ceiling acted this recently no climb at all.
  static constexpr int64_t kCeilingQuietMs = 5000;
  // After a probe's quiet window its queue still shows in the smoothed RTT this long.
  static constexpr int64_t kProbeSettleMs = 3000;
  // Data datagrams sent but not received over the last two intervals: the path drops or
  // queues them.
  static constexpr double kShortfallShare = 0.2;
  static constexpr double kCleanShortfallShare = 0.1;
  static constexpr double kMinSentForShortfall = 20;
  // Frame loss that reads as congestion, and the least frames an interval must name.
  static constexpr double kLossShare = 0.10;
  static constexpr double kMinFramesForLoss = 4;
  // A freeze or sender queue this old in two intervals in a row is an emergency.
  static constexpr double kEmergencyFreezeMs = 1000;
  static constexpr uint32_t kEmergencyQueueAgeMs = 500;
  static constexpr uint32_t kCongestedQueueAgeMs = 200;
  // Share of the delivered rate a tier may plan on after congestion.
  static constexpr double kDeliveredShare = 0.85;
  // A step that fits the delivered rate moves at most this many tiers at once unless less than
  // kNarrowedShare of the tier's link need arrives: a queue draining a start-up overshoot reads
  // below the path for a second or two, a path that narrowed reads far below the tier.
  static constexpr int32_t kMostTiersAtOnce = 2;
  static constexpr double kNarrowedShare = 0.5;
  // The host sending this many times what reaches the viewer: the path's queue grows without
  // bound, and single steps down would take many seconds to reach a rate it carries.
  static constexpr double kOverrunFactor = 2.0;
  // Most frames lost while the picture stands frozen: it is breaking up whatever the counts say
  // (reports held up on a saturated path leave the datagram counts unreadable).
  static constexpr double kFrozenLossShare = 0.5;
  // How long after the profile was chosen a session that never settles is adapted all the same.
  static constexpr int64_t kStartupGraceMs = 5000;

  explicit PathAdaptation(const net::CongCtrlConfig& config = net::CongCtrlConfig::instance());

  // One feedback interval; returns what the session should do now. The session tells the
  // outcome back through the notes below.
  [[nodiscard]] PathAction onSample(const PathSample& sample, const PathView& view);
  // The tier moved (by any cause) or a reprobe was started.
  void noteDowngrade(int64_t nowMs);
  // The governor deferred the downgrade (its recovery cooldown runs until `untilMs`): the
  // evidence is kept and the step asked again once the cooldown has passed.
  void noteDeferred(int64_t nowMs, int64_t untilMs);
  void noteReprobeStarted(int64_t nowMs, int32_t tierIndex, int32_t phase);
  // The reprobe asked for was never sent (refused while the session shows strain, or its
  // start failed).
  void noteReprobeSkipped(int64_t nowMs);

  // For the log and tests.
  struct Status {
    double missing = 0;            // share of data datagrams that did not arrive, newest reading
    double frameLoss = 0;          // share of frames lost, newest reading
    int64_t cleanForMs = 0;        // 0 = not clean now
    int64_t nextReprobeInMs = -1;  // -1 = none planned
    const char* planner = "";      // the tier planner's state
  };
  [[nodiscard]] Status status(int64_t nowMs) const;
  [[nodiscard]] double deliveredBps() const;
  // What the host sent over the window, from its own count; 0 = unknown.
  [[nodiscard]] double sentBps() const;
  [[nodiscard]] double longBaseMs() const { return longBaseMs_; }
  // The ceiling the adaptation holds (0 = none) and the rate the path last congested at.
  [[nodiscard]] double ceilingBps() const { return ceilingBps_; }
  [[nodiscard]] double congestedAtBps() const { return planner_.congestedAtBps(); }
  // What the path delivers, as the viewer's counts and the host's agree (bits/s, datagrams).
  [[nodiscard]] double agreedDeliveredBps() const { return delivered_.bps(); }
  // The most the path is known to carry: what reached the viewer lately, or more when the last
  // probe read more and no congestion or ceiling since says less. What an application-limited
  // sender got through is no bound on the path.
  [[nodiscard]] double knownPathBps(double probeCapacityBps) const;
  [[nodiscard]] const DelayTrend& delayTrend() const { return trend_; }
  // Share of the stamped datagrams sent whose echo never came back; 0 = unknown or none.
  [[nodiscard]] double echoMissing() const { return lastEchoMissing_; }
  [[nodiscard]] int64_t nextReprobeAtMs() const { return planner_.nextReprobeAtMs(); }
  [[nodiscard]] const TierPlanner& planner() const { return planner_; }
  // The governor asks it what a probe's reading moves (under the same lock as this).
  [[nodiscard]] TierPlanner& planner() { return planner_; }

 private:
  struct Interval {
    int64_t atMs = 0;
    bool congested = false;
    bool emergency = false;
    double packets = 0;      // received
    double sent = -1;        // -1 = unknown
    uint64_t sentTotal = 0;  // the sender's count when the report arrived; 0 = unknown
    int64_t spanMs = 0;      // since the previous report arrived
    // Congested on lost frames alone: the delay at its base, no growth, nothing dropped in
    // bulk, no backlog at the host. A busy viewer or a lossy link, not the rate.
    bool lossOnly = false;
    double frames = 0;
    double framesLost = 0;
  };
  // Share of the data datagrams sent in the newest interval and `extra` that did not arrive;
  // 0 when too few were sent, or the two spans do not cover about two viewer intervals.
  [[nodiscard]] double shortfall(const Interval& extra) const;
  // The long base in four buckets of a quarter of its window each, newest first.
  static constexpr int kBaseBuckets = 4;
  void updateLongBase(const PathSample& s);
  [[nodiscard]] double queueDelayMs(const PathSample& s) const;
  [[nodiscard]] int32_t stepToFit(int32_t tierIndex, double deliveredBps, int32_t least) const;
  void clearWindow();
  [[nodiscard]] double echoShortfall(const PathSample& s);
  // The ceiling: cut on a queue, raised on a clean path; may ask a tier step.
  void steerCeiling(const PathSample& s, const PathView& v, bool delayHigh, bool ours,
                    bool corroborated, PathAction& out);
  // Room again: the ceiling climbs back towards the tier, slowly near the congested rate.
  void raiseCeiling(const PathSample& s, const net::WanTier& tier, double delivered,
                    PathAction& out);
  // Cuts that did not move the delay: the path's offset moved, not a queue of ours.
  void relearnBase(const PathSample& s, PathAction& out);
  void noteRecut(int64_t nowMs, const net::WanTier& tier, double delivered, double queueDelay,
                 double cutToBps);
  // `rateEvidence`: the path showed a queue, drops or the host's backlog, so the rate it
  // carried is the path's; lost frames alone are not.
  void noteCongested(int64_t nowMs, double deliveredBps, bool rateEvidence = true);
  void updateClimbGuard(int64_t nowMs, const PathView& v);
  [[nodiscard]] PathSignals estimate(const PathSample& s);
  void judge(const PathSample& s, PathSignals& g, Interval& in);
  [[nodiscard]] PathAction checkDowngrade(const PathSample& s, const PathView& v,
                                          const PathAction& none, const PathSignals& g);
  // What reached the viewer: its counts as the host's agree, or the host's echoes while no
  // report comes.
  [[nodiscard]] double agreedOrEchoedBps() const;
  // A tier's video rate as the wire carries it (parity and whole datagrams), and the ceiling's.
  [[nodiscard]] double tierVideoWireBps(int32_t index) const;
  [[nodiscard]] double ceilingWireBps() const;
  [[nodiscard]] double tierWireBps(int32_t index) const;

  const net::CongCtrlConfig& config_;
  std::array<Interval, kWindow> window_{};
  int count_ = 0;  // intervals in the window, newest at (next_ - 1)
  int next_ = 0;
  double longBaseMs_ = 0;
  std::array<double, kBaseBuckets> baseBuckets_{};  // 0 = no sample in that bucket
  int64_t baseBucket_ = -1;
  uint64_t lastSent_ = 0;
  int64_t lastSampleMs_ = 0;
  double lastMissing_ = 0;
  double lastLoss_ = 0;
  int64_t holdUntilMs_ = 0;
  int64_t profileSeenAtMs_ = 0;
  int64_t cleanSinceMs_ = 0;

  TierPlanner planner_;
  DelayTrend trend_;
  DeliveredRate delivered_;
  struct EchoCount {
    int64_t atMs = 0;
    uint64_t sent = 0;
    uint64_t echoes = 0;
    double reported = 0;  // the viewer's received counts, summed
  };
  std::deque<EchoCount> echoCounts_;  // bounded by kEchoWindowMs plus the RTT
  double lastEchoMissing_ = 0;
  bool lastEchoEvidence_ = false;
  bool queueShown_ =
      false;  // the newest sample showed a queue: delay high or growing, or a backlog
  double echoDeliveredBps_ = 0;  // stamps echoed over the echo window, as datagrams delivered
  int64_t lastReportMs_ = 0;
  double reportedTotal_ = 0;
  // Share of the datagrams sent over the echo window that the viewer did not report; -1 unknown.
  double viewerWindowMissing_ = -1;
  double ceilingBps_ = 0;
  double ceilingWireBps_ = 0;
  int64_t lastCutMs_ = 0;
  int64_t lastRaiseMs_ = 0;
  int64_t lastCeilingMs_ = 0;  // when a ceiling last acted
  double delayAtCutMs_ = 0;
  int cutsWithoutRelief_ = 0;
  bool relief_ = false;  // the delay fell after a cut: the queue is ours
  int64_t farSinceMs_ = 0;
  int64_t liftedAtMs_ = 0;    // the ceiling was last lifted then (0 = not on this tier)
  double liftedDelayMs_ = 0;  // the queue delay when it was lifted
  int recuts_ = 0;            // cuts soon after a lift on this tier
  double recutCeilingBps_ = 0;
  int32_t lastTier_ = -1;
  int contradictedReports_ = 0;
  int64_t deferUntilMs_ = 0;        // the governor defers downgrades until then
  int64_t probeSettleUntilMs_ = 0;  // the probe's own queue still shows in the RTT
};

}  // namespace quendix::host
