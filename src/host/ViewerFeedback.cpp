#include "host/ViewerFeedback.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quendix::host {

namespace {

double countOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  if (!std::isfinite(v) || v <= 0) return 0;
  return std::min(v, static_cast<double>(std::numeric_limits<uint32_t>::max()));
}

}  // namespace

FeedbackFields feedbackFieldsOf(const nlohmann::json& feedback) {
  FeedbackFields f;
  if (!feedback.is_object()) return f;
  f.isFeedback = true;
  f.framesOk = countOf(feedback, "framesOK");
  f.fecFails = countOf(feedback, "fecFails");
  f.frameDrops = countOf(feedback, "frameDrops");
  f.latePackets = countOf(feedback, "latePackets");
  f.totalPackets = countOf(feedback, "totalPackets");
  f.decodeQueueDepth = countOf(feedback, "decodeQueueDepth");
  f.freezeAgeMs = countOf(feedback, "freezeAgeMs");
  auto frozen = feedback.find("viewerFrozen");
  f.viewerFrozen = frozen != feedback.end() && frozen->is_boolean() && frozen->get<bool>();
  return f;
}

CongestionInputs congestionInputsFromFeedback(const nlohmann::json& feedback, int64_t nowMs) {
  CongestionInputs in;
  const double framesOk = countOf(feedback, "framesOK");
  const double fecFails = countOf(feedback, "fecFails");
  const double drops = countOf(feedback, "frameDrops");
  const double late = countOf(feedback, "latePackets");
  const double total = countOf(feedback, "totalPackets");
  const double frames = framesOk + fecFails + drops;
  in.lossRate = frames > 0 ? (fecFails + drops) / frames : 0.0;
  in.lossRate5s = total > 0 ? std::min(1.0, late / total) : in.lossRate;
  in.healthState = in.lossRate > 0.1 ? 2 : in.lossRate > 0.02 ? 1 : 0;
  in.queueDepth = static_cast<uint32_t>(countOf(feedback, "decodeQueueDepth"));
  in.zeroFrameCount = framesOk == 0 ? 1 : 0;
  auto frozen = feedback.find("viewerFrozen");
  if (frozen != feedback.end() && frozen->is_boolean() && frozen->get<bool>()) {
    const double age = std::min(countOf(feedback, "freezeAgeMs"), 60000.0);
    in.lastPressureEventMs = nowMs - static_cast<int64_t>(age / 2);
  }
  return in;
}

}  // namespace quendix::host
