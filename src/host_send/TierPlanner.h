#pragma once

#include <cstdint>

#include "host_send/ApplyDecision.h"
#include "net/CongCtrlConfig.h"

namespace quendix::host {

struct PathView;
struct PathAction;

// The tier planner's parameters, in one place.
struct TierPlannerParams {
  // Climbs: the rate the path congested at bounds them for a while; a climb that congests
  // again within failWindowMs at the rate it climbed to failed, and backs reprobes off.
  int64_t climbMemoryMs = 20000;
  int64_t climbFailedMemoryMs = 120000;
  int64_t climbMemoryMaxMs = 480000;
  int64_t climbFailWindowMs = 30000;
  // A failed climb's back-off halves with every climb that holds and is forgotten after this
  // long without another failure.
  int64_t failedClimbForgetMs = 300000;
  int64_t ceilingQuietMs = 5000;
  double climbFreeShare = 1.5;
  // Reprobes: clean this long after a step down, then backing off while they find nothing.
  int64_t reprobeFirstMs = 5000;
  int64_t reprobeMaxBackoffMs = 30000;
  int64_t reprobeFailedFirstMs = 20000;
  int64_t reprobeMaxFailedBackoffMs = 240000;
  int64_t fastReprobeMs = 3000;
  int fastReprobes = 3;
  int64_t validationEveryMs = 300000;
  // What a tier's pin needs of a probe reading, with a margin for the reading's own noise.
  double pinShare = 0.95;
  double needMargin = 1.05;
  // A reading this far below the train and video planned: the path's limit.
  double limitedShare = 0.9;
  double minTrainBps = 300000;
  // The path's buffer, as the queue delay it showed, bounds a train's excess over the path
  // (the sustained part lasts 200 ms).
  double trainSpanMs = 200;
  double minBufferMs = 20;
  double maxBufferMs = 200;
  // A train beside the video held to the bound goes at most this much of its span's buffer over
  // it: a reading above the bound then shows the path widened, and a path that did not loses
  // nothing to it.
  double roomExcessMs = 20;
  // A reading at the path's limit holds the tiers above out of reach this long, twice as
  // long with every reading that confirms it (up to boundMaxHoldMs); then a train no larger
  // than the path and its buffer tells whether it widened.
  int64_t boundFirstHoldMs = 10000;
  int64_t boundMaxHoldMs = 60000;
  // A path that carried all it was offered is offered this many times as much next, up to
  // what the best tier needs: a widened path is climbed in a few readings, not tier by tier.
  double growFactor = 2.0;
  // A reading climbs no higher than the best tier whose wire rate (video and parity) fits this
  // share of it: the reading includes what the path's buffer took in.
  double climbFitShare = 0.85;
  // Suggestions in a row a guarded climb waits for.
  int upgradeConfirmations = 2;
  // Below this confidence a start-up reprobe climbs one tier at a time.
  double cautiousConfidence = 0.8;
};

// What a reprobe's reading moves the tier to, and why (for the governor's log).
struct ReadingMove {
  int32_t target = -1;        // the tier to move to; the current one = no move
  bool deferred = false;      // a climb to `target` waits for another suggestion in a row
  int consecutive = 0;        // suggestions in a row so far
  int32_t suggested = -1;     // what the reading allowed before the guard
  int32_t fitted = -1;        // the fit rule lowered the climb to this tier; -1 = it did not
  bool guardLimited = false;  // the climb guard lowered it
  int32_t guardBest = -1;     // the guard: best tier (-1 = any), one tier at a time
  bool stepwise = false;
  int32_t allowedJump = 0;  // a start-up reading: the most tiers it may climb
};

// The one place that decides when the WAN tier moves at run time: steps down on the path's
// evidence (read by the adaptation), reprobes for a climb, and how far a climb may go. A
// reprobe is sized from what the path is known to carry: the train and the video together
// reach what the tier above needs, never more than the path and its buffer were seen to carry,
// and none is sent while no tier above is within reach. Not thread-safe: the owning session's
// lock guards it. Times are host steady ms.
class TierPlanner {
 public:
  enum class State {
    kSettled,     // nothing to do but watch
    kCongested,   // stepped down on the path's evidence; the old rate drains
    kRecovering,  // clean again after a step down: reprobes earn the way back
    kClimbing,    // a reprobe moved the tier up; the climb holds or fails
    kValidating,  // a reprobe is out
  };
  using Params = TierPlannerParams;

  explicit TierPlanner(const net::CongCtrlConfig& config) : TierPlanner(config, Params{}) {}
  TierPlanner(const net::CongCtrlConfig& config, Params params);
  // Delivered this far above the bound: the path widened.
  static constexpr double kBoundBeaten = 1.05;
  // A train held to the room that carried this share of its offer carried all of it.
  static constexpr double kCarriedAll = 0.97;
  static constexpr double kBufferDecay = 1.0 / 40;
  // A reading this far above what the host sent is the viewer's word alone.
  static constexpr double kOverstated = 1.5;

  // Every sample, first: the tier as the governor holds it. Tells climbs from steps down.
  void observe(int64_t nowMs, const PathView& v, double deliveredBps);
  // Called while the adaptation acts on the sample: the path showed its limit at this rate.
  // `queueShown`: the delay stood high or grew, or the host's own queue backed up.
  void noteCongested(int64_t nowMs, double deliveredBps, bool rateEvidence, bool queueShown);
  // The viewer's reports contradict the host's own evidence, report after report.
  void noteContradicted(int64_t nowMs);
  // The largest queue delay the path has shown (its buffer, as a train sees it).
  void noteQueueDelay(double ms);
  // A step down: the action for the governor, through this one place.
  [[nodiscard]] PathAction stepDown(int64_t nowMs, const PathAction& base, int32_t step,
                                    const char* reason, const char* trigger, double deliveredBps);
  // How far a reading may climb now: the best tier (none when the path's ceiling is in force)
  // and whether one tier at a time. Every sample, before any reading or reprobe.
  void updateClimbGuard(int64_t nowMs, const PathView& v, bool ceilingActive);
  // A settled session's usable reprobe reading, which pins `candidate`: a climb within the
  // guard and the fit rule, or none. A lower reading is moved to only under distress (the
  // path's own signals), or always when the configuration keeps the old demotion.
  [[nodiscard]] ReadingMove planReading(int32_t current, int32_t candidate, double readingBps,
                                        bool distress = false);
  // A start-up reprobe's reading: a climb on the second suggestion in a row, a few tiers at most.
  [[nodiscard]] ReadingMove planStartupReading(int32_t current, int32_t suggested,
                                               double confidence);
  // A reprobe's reading bounded by the queue delay `riseMs` the host saw while the train and the
  // video it planned were out: a path that queued that much carried no more than that offer
  // over the train's span and the time the queue adds to it.
  [[nodiscard]] double boundReading(double readingBps, double riseMs) const;
  // The same for the reading being handled, remembering whether the viewer claimed more than the
  // host sent: its readings then climb stepwise, and none grows the next train.
  [[nodiscard]] double holdReading(int64_t nowMs, double readingBps, double riseMs);
  [[nodiscard]] bool readingOverstated() const { return overstated_; }
  // A reading that could not be used, or a step down: a pending suggestion is stale.
  void dropPendingClimb() { pendingUpgrades_ = 0; }
  [[nodiscard]] bool upgradeAwaitsConfirmation() const { return pendingUpgrades_ > 0; }
  // A reprobe when one is due and a tier above is within reach; `base` otherwise.
  [[nodiscard]] PathAction reprobe(int64_t nowMs, const PathView& v, int64_t cleanForMs,
                                   double videoBps, const PathAction& base);

  void noteDowngrade(int64_t nowMs);
  void noteReprobeStarted(int64_t nowMs, int32_t tierIndex, int32_t phase);
  // The reprobe was never sent: no reading, so no back-off; the same one is asked again soon.
  void noteReprobeSkipped(int64_t nowMs);

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] static const char* stateName(State s);
  [[nodiscard]] int64_t nextReprobeAtMs() const { return nextReprobeAtMs_; }
  [[nodiscard]] double congestedAtBps() const { return congestedAtBps_; }
  [[nodiscard]] int64_t failedClimbBackoffMs() const { return failedClimbBackoffMs_; }
  // What the path is known to carry at most (0 = unknown or no longer known).
  [[nodiscard]] double pathBoundBps(int64_t nowMs) const;
  [[nodiscard]] const Params& params() const { return p_; }

 private:
  void onReprobeDone(int64_t nowMs, const PathView& v, double deliveredBps);
  // The share of its own rate the last train must have arrived at to count as whole, and the
  // reading it gave, lifted to the train and all the video when it did.
  [[nodiscard]] double trainWholeShare(const PathView& v) const;
  [[nodiscard]] double trainReading(const PathView& v, double deliveredBps) const;
  void failedClimb(int64_t nowMs);
  // The climb from `current` towards `suggested` within the guard (into `m`).
  int32_t guardClimb(int32_t current, int32_t suggested, ReadingMove& m) const;
  [[nodiscard]] int32_t fitTier(double readingBps) const;
  void learnBound(int64_t nowMs, double bps);
  // Sets the bound aside for a full train, keeping its hold: the bound that train finds again
  // is a confirmation, and holds twice as long.
  void suspendBound();
  [[nodiscard]] double tierWireBps(int32_t index) const;
  [[nodiscard]] double needBps(int32_t index) const;

  const net::CongCtrlConfig& config_;
  Params p_;
  State state_ = State::kSettled;
  int64_t nextReprobeAtMs_ = 0;
  int64_t reprobeBackoffMs_ = 0;
  int64_t lastReprobeMs_ = 0;
  int32_t reprobeFromTier_ = -1;  // the tier when the last reprobe went out; -1 = none out
  double plannedBps_ = 0;         // what that reprobe and the video were to carry
  double trainBps_ = 0;           // that reprobe's own sustained rate
  bool firstPinChecked_ = false;
  bool climbWithValidation_ = false;
  bool confirmUpgrade_ = false;
  bool confirming_ = false;
  int32_t lastReprobePhase_ = 1;
  const char* lastTrigger_ = "";
  bool retrySkipped_ = false;  // the last reprobe was never sent
  int fastReprobesLeft_ = 0;
  double congestedAtBps_ = 0;
  int64_t congestedAtMs_ = 0;
  int64_t climbMemoryMs_ = 0;
  int64_t lastUpgradeMs_ = 0;
  double climbedFromBps_ = 0;  // the wire rate of the tier the last climb left
  int32_t lastTier_ = -1;
  int64_t failedClimbBackoffMs_ = 0;  // 0 until a climb failed
  int64_t lastFailedClimbMs_ = 0;
  int32_t failedTier_ = -1;  // the tier a climb failed at; climbs stop below it a while
  double pathBoundBps_ = 0;
  int64_t pathBoundAtMs_ = 0;
  bool boundSuspended_ = false;
  int64_t boundHoldMs_ = 0;
  bool trainCapped_ = false;     // the reprobe out was held to the path and its buffer
  double fullReadingBps_ = 0;    // the last reading that carried all it was offered
  bool widenedCheck_ = false;    // a train held to the old limit got through: the full one next
  bool overstated_ = false;      // the last reading claimed more than the host sent
  int64_t distrustUntilMs_ = 0;  // the viewer's word was contradicted: its readings climb stepwise
  double maxQueueDelayMs_ = 0;
  int32_t guardBest_ = -1;  // the climb guard as last filled
  bool guardStepwise_ = false;
  int pendingUpgrades_ = 0;  // climb suggestions in a row, awaiting confirmation
};

}  // namespace quendix::host
