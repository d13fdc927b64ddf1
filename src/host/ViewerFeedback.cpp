/*
 * Turns a viewer's JSON feedback message into plain numbers and passes them, with the host's time,
 * to congestionInputsFromFields. Each key is checked by itself, so one bad value doesn't discard
 * the others.
 */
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
  // NaN, infinity and negatives become 0; the upper limit then turns 5000000000 into 4294967295.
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
  // The type is checked first because get<bool>() throws on other types; 1 or "true" reads as not
  // frozen.
  f.viewerFrozen = frozen != feedback.end() && frozen->is_boolean() && frozen->get<bool>();
  return f;
}

CongestionInputs congestionInputsFromFeedback(const nlohmann::json& feedback, int64_t nowMs) {
  return congestionInputsFromFields(feedbackFieldsOf(feedback), nowMs);
}

}  // namespace quendix::host
