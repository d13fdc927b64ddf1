/*
 * Turns the viewer's receive counters, freeze state and per-display presentation samples into the
 * JSON feedback for the host. The builders are free functions that work only on their inputs: each
 * display sample is reduced to ages, classified into a pressure level, then given a reason and a
 * frame-rate cap. PresentationFeedback owns the live counters. Its step() drains them, asks the
 * hooks for jitter, freeze state and presentation entries, and hands the finished message to
 * sendInput. start() has to run before the first step(), because the grace period is measured from
 * the time it stores.
 */
#include "viewer/PresentationFeedback.h"

#include <array>
#include <cmath>
#include <limits>

#include "foundation/Logger.h"

namespace quendix::viewer {
namespace {

constexpr const char* kTag = "Viewer";
// As an age this exceeds every threshold below, so a display without any frame counts as not
// recently fed; as a table bound it leaves the last row open-ended.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kFreezeAgeCap = 2147483647;

// Pressure thresholds (ms, frames).
constexpr int32_t kEncodedBacklogDepth = 30;
constexpr int64_t kNoDecodeMs = 1500;
// An age of exactly 800 ms still counts as recent. Level 3 needs a recent frame and level 2 needs
// the opposite, so the two cannot both match.
constexpr int64_t kRecentH264Ms = 800;
constexpr int64_t kNoPresentMs = 600;
constexpr int64_t kPresentWaitPressureMs = 32;
// A further window's queue: hard and soft backlog.
constexpr int32_t kHardDepth = 30;
constexpr int64_t kHardAgeMs = 500;
constexpr int32_t kSoftDepth = 12;
constexpr int64_t kSoftAgeMs = 200;
constexpr int64_t kBacklogFps = 30;
constexpr int64_t kSoftBacklogFps = 50;

constexpr std::array<PresentWaitRow, 3> kPresentWaitTable{{
    {100, 300, 50, 1000},
    {300, 600, 45, 2000},
    {600, kNever, 30, 3000},
}};

// Indexed by KeyframeReason, so the order must follow the enum. Raising the size without adding a
// name would leave a null pointer that the bounds check in keyframeReasonName lets through.
constexpr std::array<const char*, 13> kKeyframeReasonNames{
    "none",   "fec",           "nack-timeout", "decoder-error",
    "topology", "display-switch", "viewer-h264-backlog-soft", "viewer-h264-backlog-hard",
    "viewer-present-blocked", "bounded-no-progress", "manual", "upstream-starved",
    "decode-backpressure"};

// A timestamp of 0 or less means the event has not happened yet, and the caller picks the age for
// that case: 0 keeps a threshold from tripping, kNever trips it.
int64_t since(int64_t nowMs, int64_t lastMs, int64_t none) { return lastMs > 0 ? nowMs - lastMs : none; }

// The rate counter of "[FB]" lines, shared by every session of the process.
std::atomic<uint64_t> feedbackMessages{0};

}  // namespace

const char* keyframeReasonName(uint32_t reason) {
  return reason < kKeyframeReasonNames.size() ? kKeyframeReasonNames[reason] : "unknown";
}

// The tests run from most to least severe and the first match wins, so a queue of 30 frames gives
// 4 even when decoding has stalled too.
int localPressureLevel(const PresentationPressureInput& in) {
  const bool backlog = in.queueDepth > 0 || in.queueDepth2 > 0;
  if (in.queueDepth >= kEncodedBacklogDepth) return 4;
  // Frames still arrive but nothing comes out of the decoder: last output 1600 ms ago and last
  // frame 700 ms ago gives 3. Before the first output the age is 0, so a starting decoder does not
  // match.
  if (in.sinceDecodeMs > kNoDecodeMs && in.sinceH264Ms <= kRecentH264Ms) return 3;
  // Frames waiting in a queue rule this level out, since the display then still has input to work
  // on.
  if (in.sincePresentMs > kNoPresentMs && in.sinceH264Ms > kRecentH264Ms && !backlog) return 2;
  if ((in.presentWaitPeakMs >= kPresentWaitPressureMs || in.stillDrawing != 0) &&
      (backlog || in.sinceH264Ms <= kRecentH264Ms)) {
    return 1;
  }
  return 0;
}

const char* pressureLevelName(int level) {
  switch (level) {
    case 4:
      return "encoded-backlog";
    case 3:
      return "decode-no-progress";
    case 2:
      return "upstream-starved";
    case 1:
      return "local-present-pressure";
    default:
      return "healthy";
  }
}

std::optional<PresentWaitRow> presentWaitFpsCap(int64_t peakMs) {
  // Bounds are half-open, so a peak of 299 yields 50 fps and 300 yields 45.
  for (const PresentWaitRow& row : kPresentWaitTable) {
    if (row.lowerMs <= peakMs && peakMs < row.upperMs) return row;
  }
  return std::nullopt;
}

namespace {

// The sample carries no queue depth, so both depths stay 0 here and level 4 cannot occur for the
// main display.
nlohmann::json primaryEntry(const PrimaryPresentationSample& p, int64_t now) {
  PresentationPressureInput in;
  in.nowMs = now;
  in.sincePresentMs = since(now, p.lastPresentMs, 0);
  in.sinceDecodeMs = since(now, p.lastDecodeOutputMs, 0);
  in.sinceH264Ms = since(now, p.lastH264ArrivalMs, kNever);
  in.presentWaitPeakMs = p.presentWaitPeakMs;
  in.stillDrawing = p.stillDrawing;
  const int level = localPressureLevel(in);

  bool localPressure = false;
  auto reason = KeyframeReason::kNone;
  int64_t fps = 0;
  // Starvation overrides blocking: even with presentBlockedUntilMs still ahead, the entry reports
  // no local pressure and a cap of 0.
  if (level == 2) {
    reason = KeyframeReason::kUpstreamStarved;
  } else {
    localPressure = p.presentBlockedUntilMs > now;
    reason = localPressure ? KeyframeReason::kPresentBlocked : KeyframeReason::kNone;
    if (localPressure) {
      if (auto row = presentWaitFpsCap(p.presentWaitPeakMs)) fps = row->fps;
    }
  }
  const char* reasonName = keyframeReasonName(static_cast<uint32_t>(reason));
  if (localPressure || fps >= 1 || level == 2) {
    QLOG(1, kTag,
         "VIEWER-PRESENTATION-FEEDBACK display=-1 localPressure=%d reason=%s class=%s "
         "peakWaitMs=%lld sinceH264Ms=%lld suggestedFps=%d",
         localPressure ? 1 : 0, reasonName, pressureLevelName(level),
         static_cast<long long>(p.presentWaitPeakMs), static_cast<long long>(in.sinceH264Ms),
         static_cast<int>(fps));
  }
  return {{"displayIndex", -1},
          {"localPressure", localPressure},
          {"reason", reasonName},
          {"presentWaitPeakMs", p.presentWaitPeakMs},
          {"h264QueueDepth", 0},
          {"h264QueueAgeMs", 0},
          {"h264Dropped", 0},
          {"presentBlocked", p.presentBlockedCount},
          {"suggestedMaxFps", fps}};
}

nlohmann::json subViewerEntry(const SubViewerPresentationSample& s, int64_t now) {
  const bool blocked = s.presentBlockedUntilMs > now;
  const int32_t depth = s.queueDepth;
  // Depth or age alone is enough: 3 frames with an age of 500 ms are a hard backlog, 12 frames
  // with an age of 0 a soft one. The two flags exclude each other.
  const bool hard = depth >= kHardDepth || s.queueAgeMs >= kHardAgeMs;
  const bool soft = !hard && (depth >= kSoftDepth || s.queueAgeMs >= kSoftAgeMs);
  int32_t reason = 0;
  // A window waiting for a keyframe reports the reason it stored itself, ahead of whatever its
  // queue shows.
  if (s.awaitingKeyframe) {
    reason = s.lastKeyframeReason;
  } else if (hard) {
    reason = static_cast<int32_t>(KeyframeReason::kH264BacklogHard);
  } else if (soft) {
    reason = static_cast<int32_t>(KeyframeReason::kH264BacklogSoft);
  } else if (s.presentWaitPeakMs >= kPresentWaitPressureMs) {
    reason = static_cast<int32_t>(KeyframeReason::kPresentBlocked);
  }

  PresentationPressureInput in;
  in.nowMs = now;
  in.sincePresentMs = since(now, s.lastPresentMs, 0);
  in.sinceDecodeMs = since(now, s.lastDecodeOutputMs, 0);
  in.sinceH264Ms = since(now, s.lastH264ArrivalMs, kNever);
  in.queueDepth = depth;
  in.presentWaitPeakMs = s.presentWaitPeakMs;
  in.stillDrawing = s.stillDrawing;
  const int level = localPressureLevel(in);

  bool localPressure = false;
  int64_t fps = 0;
  if (level == 2) {
    reason = static_cast<int32_t>(KeyframeReason::kUpstreamStarved);
  } else {
    // The cap follows its own order, separate from the reason: a soft backlog with a peak of 350
    // ms keeps the backlog reason but takes 45 fps from the table, not 50.
    if (s.awaitingKeyframe || hard) {
      fps = kBacklogFps;
    } else if (auto row = presentWaitFpsCap(s.presentWaitPeakMs)) {
      fps = row->fps;
    } else if (soft) {
      fps = kSoftBacklogFps;
    }
    // A reason or cap alone is no local pressure; the window must also be blocked at this moment.
    // The cap is sent either way.
    localPressure = blocked && (reason != 0 || fps != 0);
  }
  // A negative stored reason becomes a huge unsigned value in this cast and is named "unknown".
  const char* reasonName = keyframeReasonName(static_cast<uint32_t>(reason));
  if (localPressure || fps > 0 || level == 2) {
    QLOG(1, kTag,
         "VIEWER-PRESENTATION-FEEDBACK display=%d localPressure=%d reason=%s class=%s "
         "peakWaitMs=%lld sinceH264Ms=%lld h264Q=%d suggestedFps=%d",
         s.displayIndex, localPressure ? 1 : 0, reasonName, pressureLevelName(level),
         static_cast<long long>(s.presentWaitPeakMs), static_cast<long long>(in.sinceH264Ms),
         depth, static_cast<int>(fps));
  }
  return {{"displayIndex", s.displayIndex},
          {"localPressure", localPressure},
          {"reason", reasonName},
          {"presentWaitPeakMs", s.presentWaitPeakMs},
          {"h264QueueDepth", depth},
          {"h264QueueAgeMs", s.queueAgeMs},
          {"h264Dropped", s.h264Dropped},
          {"presentBlocked", s.presentBlocked},
          {"decodedFrames", s.decodedFrames},
          {"presentedFrames", s.presentedFrames},
          {"suggestedMaxFps", fps}};
}

}  // namespace

nlohmann::json buildPresentationFeedback(const PresentationInputs& inputs) {
  nlohmann::json entries = nlohmann::json::array();
  if (inputs.primary) entries.push_back(primaryEntry(*inputs.primary, inputs.nowMs));
  for (const SubViewerPresentationSample& s : inputs.subViewers) {
    entries.push_back(subViewerEntry(s, inputs.nowMs));
  }
  return entries;
}

double roundJitter(double jitterMs) { return std::round(jitterMs * 10.0) / 10.0; }

int64_t freezeAgeMs(const FreezeState& f, int64_t nowMs) {
  // A side that is not frozen counts as 0 whatever time it has stored. With the primary entered at
  // 1000, a further display at 4000 and now at 5000, the age is 1000.
  const int64_t primaryStart = f.awaitingKeyframe ? f.akfEnteredMs : 0;
  const int64_t secondaryStart = f.subAkfMask != 0 ? f.subAkfLastEnterMs : 0;
  const int64_t start = std::max(primaryStart, secondaryStart);
  if (start < 1 || nowMs <= start) return 0;
  return std::min(nowMs - start, kFreezeAgeCap);
}

nlohmann::json buildCongestionFeedback(const CongestionFeedbackInputs& in) {
  const bool frozen = in.freeze.awaitingKeyframe || in.freeze.subAkfMask != 0;
  std::string cause;
  // When both kinds of freeze are active, the primary's cause is the one reported.
  if (frozen) cause = in.freeze.awaitingKeyframe ? in.freeze.freezeCause : "sub-display-fec";
  nlohmann::json message = {
      {"type", "congestion-feedback"},
      {"framesOK", in.framesOK == 0 && in.withinGrace ? 1u : in.framesOK},
      {"frameDrops", in.frameDrops},
      {"fecFails", in.fecFails},
      {"fecRecovers", in.fecRecovers},
      {"jitter", roundJitter(in.jitterMs)},
      {"latePackets", in.latePackets},
      {"totalPackets", in.totalPackets},
      {"decodeQueueDepth", in.decodeQueueDepth},
      {"viewerFrozen", frozen},
      {"freezeAgeMs", frozen ? freezeAgeMs(in.freeze, in.nowMs) : 0},
      {"freezeCause", cause}};
  // The field defaults to JSON null, and the UI hook may return any JSON value, so anything but a
  // filled array leaves the key out.
  if (in.presentation.is_array() && !in.presentation.empty()) {
    message["displayPresentation"] = in.presentation;
  }
  return message;
}

PresentationFeedback::PresentationFeedback(const platform::Clock& clock,
                                           const net::CongCtrlConfig& config, Hooks hooks)
    : clock_(clock), config_(config), hooks_(std::move(hooks)) {}

// frameDrops is left alone, so drops counted while the window is inactive go out with the next
// message.
void PresentationFeedback::clearReceiveCounters() {
  counters_.framesOK = 0;
  counters_.fecRecovers = 0;
  counters_.fecFails = 0;
  counters_.latePackets = 0;
  counters_.totalPackets = 0;
}

void PresentationFeedback::start() {
  clearReceiveCounters();
  counters_.frameDrops = 0;
  counters_.decodeQueueDepth = 0;
  feedbackStartNs_ = clock_.steadyNs();
}

bool PresentationFeedback::step() {
  // Returns before touching the counters, so they keep adding up while no peer is connected.
  if (!hooks_.peerConnected || !hooks_.peerConnected()) return false;
  if (!viewerWindowActive_.load()) {
    clearReceiveCounters();
    return false;
  }
  const int64_t nowNs = clock_.steadyNs();
  CongestionFeedbackInputs in;
  // Must come from the steady clock: KeyframeRecovery stamps freeze entries with steadyMs(), and
  // freezeAgeMs subtracts them from this value.
  in.nowMs = nowNs / 1000000;
  // exchange reads and clears in one step, so a count added by the receive thread lands either in
  // this message or in the next. The queue depth below is a current level, not a sum, and is only
  // read.
  in.framesOK = counters_.framesOK.exchange(0);
  in.fecRecovers = counters_.fecRecovers.exchange(0);
  in.fecFails = counters_.fecFails.exchange(0);
  in.latePackets = counters_.latePackets.exchange(0);
  in.totalPackets = counters_.totalPackets.exchange(0);
  in.frameDrops = counters_.frameDrops.exchange(0);
  in.decodeQueueDepth = counters_.decodeQueueDepth.load();
  // Widened to 64 bits before multiplying, as 3000 ms is already 3,000,000,000 ns and would
  // overflow 32 bits.
  in.withinGrace =
      nowNs - feedbackStartNs_.load() < static_cast<int64_t>(config_.feedbackFramesGraceMs) * 1000000;
  in.jitterMs = hooks_.jitterMs ? hooks_.jitterMs() : 0.0;

  if (++feedbackMessages % 10 == 0) {
    QLOG(1, kTag, "[FB] ok=%u fail=%u recover=%u late=%u/%u drops=%u qDepth=%u jitter=%.1f",
         in.framesOK == 0 && in.withinGrace ? 1u : in.framesOK, in.fecFails, in.fecRecovers,
         in.latePackets, in.totalPackets, in.frameDrops, in.decodeQueueDepth,
         roundJitter(in.jitterMs));
  }
  if (hooks_.freezeState) in.freeze = hooks_.freezeState();
  if (presentationEnabled() && hooks_.presentationFeedback) {
    // A std::exception from the UI hook costs only the presentation entries; the counters are
    // already drained at this point, so the message still has to go out or their values would be
    // lost.
    try {
      in.presentation = hooks_.presentationFeedback();
    } catch (const std::exception& e) {
      QLOG(1, kTag, "Presentation feedback failed: %s", e.what());
    }
  }
  if (hooks_.sendInput) hooks_.sendInput(buildCongestionFeedback(in));
  return true;
}

}  // namespace quendix::viewer
