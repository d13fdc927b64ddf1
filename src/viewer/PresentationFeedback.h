#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/CongCtrlConfig.h"
#include "platform/Clock.h"
#include "receiver/FrameReceiverTypes.h"
#include "viewer/KeyframeRecovery.h"

namespace quendix::viewer {

// The shared table of keyframe-request and presentation-pressure reasons: 0 "none" to
// 12 "decode-backpressure", any other value "unknown".
enum class KeyframeReason : int32_t {
  kNone = 0,
  kFec = 1,
  kNackTimeout = 2,
  kDecoderError = 3,
  kTopology = 4,
  kDisplaySwitch = 5,
  kH264BacklogSoft = 6,
  kH264BacklogHard = 7,
  kPresentBlocked = 8,
  kBoundedNoProgress = 9,
  kManual = 10,
  kUpstreamStarved = 11,
  kDecodeBackpressure = 12,
};
[[nodiscard]] const char* keyframeReasonName(uint32_t reason);

// One evaluated display; all times in ms.
struct PresentationPressureInput {
  int64_t nowMs = 0;
  int64_t sincePresentMs = 0;  // 0 when nothing was presented yet
  int64_t sinceDecodeMs = 0;   // 0 when nothing was decoded yet
  int64_t sinceH264Ms = 0;     // the largest int64 when no frame arrived yet
  int32_t queueDepth = 0;
  int32_t queueDepth2 = 0;
  int64_t presentWaitPeakMs = 0;
  uint32_t stillDrawing = 0;
};

// 0 "healthy", 1 "local-present-pressure", 2 "upstream-starved", 3 "decode-no-progress",
// 4 "encoded-backlog".
[[nodiscard]] int localPressureLevel(const PresentationPressureInput& input);
[[nodiscard]] const char* pressureLevelName(int level);

struct PresentWaitRow {
  int64_t lowerMs;
  int64_t upperMs;
  int64_t fps;
  int64_t holdMs;
};
// The frame-rate cap for a present-wait peak: the first row with lower <= peak < upper; none
// below 100 ms.
[[nodiscard]] std::optional<PresentWaitRow> presentWaitFpsCap(int64_t peakMs);

// The main display's presentation values; the peak and the still-drawing count are already
// taken (read and cleared) by whoever fills this.
struct PrimaryPresentationSample {
  int32_t presentBlockedCount = 0;
  int64_t presentBlockedUntilMs = 0;
  int64_t presentWaitPeakMs = 0;
  uint32_t stillDrawing = 0;
  int64_t lastH264ArrivalMs = 0;
  int64_t lastDecodeOutputMs = 0;
  int64_t lastPresentMs = 0;
};

// One further display's window, taken the same way.
struct SubViewerPresentationSample {
  int32_t displayIndex = 0;
  int64_t presentBlockedUntilMs = 0;
  int64_t presentWaitPeakMs = 0;
  uint32_t stillDrawing = 0;
  int32_t queueDepth = 0;
  int64_t queueAgeMs = 0;
  bool awaitingKeyframe = false;
  int32_t lastKeyframeReason = 0;
  int64_t lastH264ArrivalMs = 0;
  int64_t lastDecodeOutputMs = 0;
  int64_t lastPresentMs = 0;
  int32_t h264Dropped = 0;
  int32_t presentBlocked = 0;
  int32_t decodedFrames = 0;
  int32_t presentedFrames = 0;
};

struct PresentationInputs {
  int64_t nowMs = 0;
  std::optional<PrimaryPresentationSample> primary;  // none without a controller
  std::vector<SubViewerPresentationSample> subViewers;  // this session's windows, in list order
};

// The "displayPresentation" array: the primary entry (display -1, without "decodedFrames" and
// "presentedFrames"), then one per further display. Logs a VIEWER-PRESENTATION-FEEDBACK line
// for every entry under pressure.
[[nodiscard]] nlohmann::json buildPresentationFeedback(const PresentationInputs& inputs);

// Counters of the primary receive path, taken by each feedback message.
struct FeedbackCounters {
  std::atomic<uint32_t> framesOK{0};
  std::atomic<uint32_t> fecRecovers{0};
  // The receiver's framesLost: every frame lost to the path, also those dropped behind a broken
  // chain, which the host reads as frame loss.
  std::atomic<uint32_t> fecFails{0};
  std::atomic<uint32_t> latePackets{0};
  std::atomic<uint32_t> totalPackets{0};
  std::atomic<uint32_t> frameDrops{0};
  std::atomic<uint32_t> decodeQueueDepth{0};  // not cleared by the feedback
  // The primary FrameReceiver's counter pointers.
  [[nodiscard]] ReceiverCounters receiverCounters() {
    return {&framesOK, &fecRecovers, &fecFails, &latePackets, &totalPackets, nullptr};
  }
};

// The values of one "congestion-feedback" message.
struct CongestionFeedbackInputs {
  int64_t nowMs = 0;
  uint32_t framesOK = 0;
  uint32_t frameDrops = 0;
  uint32_t fecFails = 0;
  uint32_t fecRecovers = 0;
  uint32_t latePackets = 0;
  uint32_t totalPackets = 0;
  uint32_t decodeQueueDepth = 0;
  bool withinGrace = false;  // a framesOK of 0 is sent as 1
  double jitterMs = 0.0;
  FreezeState freeze;
  nlohmann::json presentation;  // added as "displayPresentation" when a non-empty array
};

// Rounded half away from zero to one decimal.
[[nodiscard]] double roundJitter(double jitterMs);
// Since the later of the primary and secondary freeze entries, capped at 2147483647; 0 when
// not frozen or the entry time is missing or in the future.
[[nodiscard]] int64_t freezeAgeMs(const FreezeState& freeze, int64_t nowMs);
[[nodiscard]] nlohmann::json buildCongestionFeedback(const CongestionFeedbackInputs& inputs);

// The feedback the viewer sends the host twice a second: receive counters, jitter, freeze
// state and, with both presentation switches on, the presentation entries. The owner's
// feedback thread calls step() once per interval; everything else here is thread-safe atomics.
class PresentationFeedback {
 public:
  struct Hooks {
    std::function<bool()> peerConnected;                   // a peer exists and is connected
    std::function<void(const nlohmann::json&)> sendInput;  // the "input" channel
    std::function<double()> jitterMs;                      // the arrival-jitter average
    std::function<FreezeState()> freezeState;              // KeyframeRecovery::freezeState
    // The UI slot getPresentationFeedback; may be empty or throw.
    std::function<nlohmann::json()> presentationFeedback;
  };

  // The clock and the configuration must outlive the object.
  PresentationFeedback(const platform::Clock& clock, const net::CongCtrlConfig& config,
                       Hooks hooks);
  PresentationFeedback(const PresentationFeedback&) = delete;
  PresentationFeedback& operator=(const PresentationFeedback&) = delete;

  FeedbackCounters& counters() { return counters_; }
  [[nodiscard]] int32_t intervalMs() const { return config_.feedbackIntervalMs; }
  // QUENDIX_VIEWER_PRESENTATION_V2 and QUENDIX_VIEWER_LOCAL_PRESSURE_FEEDBACK are both on.
  [[nodiscard]] bool presentationEnabled() const {
    return config_.viewerPresentationV2 && config_.viewerLocalPressureFeedback;
  }

  // Before the feedback thread starts: zero the counters and the queue depth, restart the
  // grace period. The owner logs the start once its thread runs.
  void start();
  // The five receive counters back to 0 (a pipeline reset; an inactive window).
  void clearReceiveCounters();
  // Window activation of the viewer window or of one of the session's further windows.
  void setViewerWindowActive(bool active) { viewerWindowActive_.store(active); }
  [[nodiscard]] bool viewerWindowActive() const { return viewerWindowActive_.load(); }

  // The feedback thread, once per interval. True when a message was sent.
  bool step();

 private:
  const platform::Clock& clock_;
  const net::CongCtrlConfig& config_;
  const Hooks hooks_;
  FeedbackCounters counters_;
  std::atomic<int64_t> feedbackStartNs_{0};
  std::atomic<bool> viewerWindowActive_{true};
};

}  // namespace quendix::viewer
