#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host_send/ApplyDecision.h"
#include "host_send/CongCtrlState.h"
#include "host_send/CongCtrlTypes.h"
#include "host_send/TierPlanner.h"
#include "net/CongCtrlConfig.h"
#include "platform/Clock.h"

namespace quendix::host {

// The per-viewer rate governor: which WAN tier is applied, the budget derived from it, and the
// probe, RTT, recovery and pacing state behind those choices.
//
// Threads: every method may be called from any thread. One recursive mutex serialises them and
// they nest freely. No callback runs under it: decisions are queued while it is held and
// delivered, in order, once the outermost operation has released it.
//
// Lock order of the host (checked in debug builds, see LockOrder.h): pipeline rebuild ->
// display registry -> sessions -> CongCtrl -> NACK lock. Callers may hold the first three;
// the NACK lock is taken inside the governor, briefly, and never while calling out.
//
// The clock and the configuration must outlive the governor.
class CongCtrl {
 public:
  // The furthest ahead a sample's NACK-active window may reach: the viewer repeats the
  // feedback twice a second, so a longer window only outlives the evidence.
  static constexpr int64_t kMaxNackActiveAheadMs = 5000;

  CongCtrl(platform::Clock& clock, CongCtrlCallbacks callbacks,
           const net::CongCtrlConfig& config = net::CongCtrlConfig::instance());
  CongCtrl(const CongCtrl&) = delete;
  CongCtrl& operator=(const CongCtrl&) = delete;

  // --- budget (CongCtrl.cpp)
  void reset();
  void applyStructuralProfile(int32_t index, double capacityBps);
  void applySoftProfile(int32_t index, double capacityBps);
  [[nodiscard]] CongCtrlSnapshot snapshot() const;
  void applyDecision(std::string_view reason);
  void flushPendingEvents();
  // Stores a checked feedback sample (time fields clamped, see CongestionInputs) and
  // re-evaluates the budget.
  void onCongestionFeedback(const CongestionInputs& inputs);
  // The path's own ceiling (0 = none), below the tier's rate when the path carries less. Unlike
  // other inputs it reaches the encoder in a settled session too: it is the adaptation's move.
  // `wireBps`: the same ceiling as the path carries it on the wire (0 = not known).
  void setCongestionCeiling(double bps, std::string_view reason, double wireBps = 0);
  // The tier planner that decides what a probe's reading moves (the session's; without one the
  // governor keeps a planner of its own). The planner is guarded by the caller's lock, which
  // every call that reads a probe or resets the governor must hold.
  void attachPlanner(TierPlanner* planner);
  void setNackState(const NackState& nack);
  void setSessionId(std::string sid);
  void setPathFamily(int32_t family);  // 1 = WAN
  void setBootstrap(const BootstrapSettings& bootstrap);
  // Stages 0..2 are the session's; a stage never moves back.
  void advanceStartupState(StartupState state);

  // --- RTT, pacing, budget authorisation (CongCtrlRtt.cpp)
  // Stamps are wall-clock ms; viewerMs 0 = the short reply without the viewer's clock.
  void onRttSample(int64_t sentMs, int64_t viewerMs);
  void setMedianRtt(int32_t ms);
  void authorizeWanBudget(std::string_view reason);
  [[nodiscard]] DeadlinePacingState deadlinePacing() const;

  // --- tier movement (CongCtrlTier.cpp)
  [[nodiscard]] int32_t pinInitialTier(double rttMs, double sustainedBps, double burstBps);
  [[nodiscard]] int32_t rttClampTier(int32_t candidate, double rttMs);
  // A reprobe's reading as a tier: by rate alone. The RTT the train itself queued up (or a
  // sender that cannot keep up) says nothing of the room it found.
  [[nodiscard]] int32_t readingTier(double sustainedBps, double burstBps);
  enum class TierChange { kMoved, kAtLimit, kDeferred };
  TierChange changeTier(int32_t step, int64_t nowMs, std::string_view reason);
  bool moveTier(int32_t index, std::string_view reason, ProbeResultActions* actions);
  void onReprobeUpgrade(int32_t suggested);
  [[nodiscard]] bool cleanUpgradeReady() const;

  // --- keyframes, pipeline reset, probe bookkeeping (CongCtrlRecovery.cpp)
  // An empty reason is "no reason".
  void gateRecoveryIdr(std::string_view reason);
  void notifyPipelineReset();
  void cancelReprobe(std::string_view reason);
  void beginReprobe();
  void setProbeActive(bool active);  // also opens the probe window when set
  void endProbeWindow(int64_t nowMs);
  void onProbeExit(double actualBps);
  void setShadowSource(double estimateBps);

  // --- probe results (CongCtrlProbe.cpp)
  // Returns what the caller must carry out; nothing of it has been applied yet.
  [[nodiscard]] ProbeResultActions onProbeResult(double burstBps, double sustainedBps,
                                                 int32_t received, int32_t expected,
                                                 double designedBps);
  // The probe got no answer in time; keeps the tier when a reprobe was pending.
  [[nodiscard]] ProbeResultActions onProbeTimeout();
  // Starts the probe stage of the startup (only from stage 2 or lower).
  void markProbeRunning();
  // Hands a probe result's decision to onApply, in order with the governor's own.
  void applyProbeActions(const ProbeResultActions& actions);

  // --- getters (each takes the mutex)
  [[nodiscard]] double videoBitrate() const;
  [[nodiscard]] int32_t currentFps() const;
  [[nodiscard]] int32_t crf() const;
  [[nodiscard]] int32_t vbvKbits() const;
  [[nodiscard]] CongCtrlSnapshot lockedSnapshot() const;
  [[nodiscard]] ApplyDecision lastDecision() const;
  [[nodiscard]] int32_t getTierIndex() const;
  [[nodiscard]] std::string getTierName() const;
  [[nodiscard]] double getCapacity() const;
  // Of the last probe answer; 0 before one.
  [[nodiscard]] double getConfidence() const;
  // A probe or reprobe is out, or its answer is still awaited.
  [[nodiscard]] bool probeBusy() const;
  // A reprobe suggested an upgrade that waits for the next reprobe to confirm it.
  [[nodiscard]] double getRttTrend() const;
  [[nodiscard]] int32_t getNetworkRttMs() const;
  [[nodiscard]] int32_t getFps() const;
  [[nodiscard]] int32_t getFpsCap() const;
  [[nodiscard]] int32_t getFecPercent() const;
  // The ceiling in force: the smaller of the path's own and the sample's; 0 = none.
  [[nodiscard]] double getCongestionCeiling() const;
  [[nodiscard]] bool isWanProfileLocked() const;
  [[nodiscard]] int32_t getHealthState() const;
  [[nodiscard]] bool nackActive() const;
  [[nodiscard]] bool recentSelfHealEvidence() const;
  [[nodiscard]] int32_t nackCountLocked() const;
  [[nodiscard]] StartupState startupState() const;
  [[nodiscard]] int32_t probeState() const { return probeState_.load(); }
  [[nodiscard]] RecoveryWindows recoveryWindows() const;
  [[nodiscard]] RttEstimate rttEstimate() const;
  // Diagnostics inputs (CongCtrlGetters.cpp).
  [[nodiscard]] double getMaxBps() const;
  [[nodiscard]] bool isSenderLimited() const;
  [[nodiscard]] uint32_t getQueueDepthInput() const;
  // 1 = WAN; 0 until a path family is known.
  [[nodiscard]] int32_t pathFamily() const;

 private:
  class Scope;  // locks, and delivers queued callouts when the outermost scope ends

  struct Callout {
    enum class Kind { kApply, kIdrRequest, kRateControlMode, kProfileName, kStartupEvent };
    Kind kind;
    ApplyDecision decision;
    std::string text;
    int32_t value = 0;
  };

  int64_t nowMs() const { return clock_.steadyMs(); }
  const net::WanTier& row(int32_t index) const { return config_.wanTierTable[index]; }
  // The best tier whose pin a probe's rates meet.
  [[nodiscard]] int32_t bandwidthTier(double sustainedBps, double burstBps) const;
  void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void logMove(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void queue(Callout callout) { outbox_.push_back(std::move(callout)); }
  void queueStartupEvent(StartupState state, const std::string& reason);
  void releaseOutermost() const;
  void deliver(std::vector<Callout>& batch) const;

  void updateDeadlinePacing();
  void logDeadlinePacing(int64_t now, bool forced);
  void logStartupWanDecision(int32_t candidate, int32_t final, double rttMs, double sustainedBps,
                             double burstBps, const char* reason);
  void resetSelfHealEvidence(std::string_view reason, int64_t now);
  void resetShadowCadence(std::string_view reason);
  void updateShadowAccuracy(double actualBps);
  void extendSuppression(int64_t until, const char* reason);
  void onInitialProbeResult(double burstBps, double sustainedBps, int32_t received,
                            int32_t expected, double designedBps);
  void recordProbeMeasurement(double sustainedBps, int32_t received, int32_t expected,
                              double designedBps);
  void enterProfileSelected(int64_t t);
  void enterWaitingInitialIdr(int64_t t, const char* source);
  void clearStartupFeedback();
  bool recentEvidence(int64_t now, int64_t windowMs) const;
  bool recentPressure(int64_t now, int64_t windowMs) const;
  bool nackActiveAt(int64_t now) const;
  double congestionCeilingUnderLock() const;
  // Logs how the planner shaped a reading's climb (the fit rule, the guard).
  void logClimbShape(const ReadingMove& m, int32_t candidate, double readingBps);
  struct DeadlineChoice {
    bool enabled = false;
    int32_t ratioPercent = 0;
    int32_t deadlineClass = 0;
    const char* reason = "p10-not-yet-clean";
  };
  bool deadlinePacingStandsDown(int64_t now);
  DeadlineChoice chooseDeadline(int64_t now, bool wasEnabled, bool clean, bool driftHold, bool hard,
                                bool softDwell) const;
  void pinLowConfidence(int64_t t, double burst, double sustained, int32_t received,
                        int32_t expected);
  bool startupEquivalent(const net::WanTier* tier);
  // A settled session's usable reprobe reading: the climb it allows, if any (into `actions`).
  void reprobeReadingMove(int64_t now, double sustained, double burst, ProbeResultActions& actions);
  int32_t nackCountUnderLock() const;

  platform::Clock& clock_;
  const net::CongCtrlConfig& config_;
  const CongCtrlCallbacks callbacks_;

  mutable std::recursive_mutex mutex_;
  mutable int depth_ = 0;            // nesting of scopes on the owning thread
  mutable bool delivering_ = false;  // a thread is running callouts; others leave theirs to it
  mutable std::vector<Callout> outbox_;
  mutable std::mutex nackMutex_;
  NackState nack_;                      // guarded by nackMutex_
  std::atomic<int32_t> probeState_{0};  // 0 until a probe is answered, times out or is cancelled
  CongCtrlState s_;                     // guarded by mutex_
  TierPlanner ownPlanner_{config_};     // until a session attaches its own
  TierPlanner* planner_ = &ownPlanner_;
};

[[nodiscard]] bool viewerLocalPressureFeedbackEnabled(const net::CongCtrlConfig& config);
// The measured sustained rate is limited by the probe's own size.
[[nodiscard]] bool probeDesignCapped(double sustainedBps, double designedBps, int32_t received,
                                     int32_t expected);

}  // namespace quendix::host
