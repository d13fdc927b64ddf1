/*
 * Turns the JSON of a viewer's screen report into a ViewerScreenRequest. The optional fields are
 * read first and keep their defaults when missing or of the wrong type; only a bad width or
 * height, or a message that is no object, makes the request invalid.
 */
#include "host/ViewerScreen.h"

#include <algorithm>
#include <cmath>

namespace quendix::host {

namespace {

constexpr size_t kMaxText = 32;

std::string shortText(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return "";
  std::string text = it->get<std::string>();
  if (text.size() > kMaxText) text.resize(kMaxText);
  return text;
}

// A whole number in 1..16384, from an integer or an integral float.
bool readSide(const nlohmann::json& message, const char* key, uint32_t& out) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return false;
  double v = 0;
  if (it->is_number_integer()) {
    // An unsigned value is clamped to 2^30 before the cast, so 2^63 cannot turn negative; the
    // clamped value is still above 16384 and is refused.
    const int64_t i = it->is_number_unsigned()
                          ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 1u << 30))
                          : it->get<int64_t>();
    if (i < 1 || i > kViewerScreenMaxSide) return false;
    out = static_cast<uint32_t>(i);
    return true;
  }
  v = it->get<double>();
  // 1920.0 passes and 1920.5 does not; the range is checked before the cast because converting an
  // out-of-range double is undefined.
  if (!std::isfinite(v) || v != std::floor(v) || v < 1 || v > kViewerScreenMaxSide) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

ViewerScreenRequest readViewerScreen(const nlohmann::json& message) {
  ViewerScreenRequest r;
  if (!message.is_object()) {
    r.error = "not an object";
    return r;
  }
  if (auto it = message.find("matchRequested"); it != message.end() && it->is_boolean()) {
    r.matchRequested = it->get<bool>();
  }
  r.units = shortText(message, "units");
  r.viewerPlatform = shortText(message, "viewerPlatform");
  if (auto it = message.find("viewerScaleFactor"); it != message.end() && it->is_number()) {
    const double f = it->get<double>();
    if (std::isfinite(f) && f > 0) r.viewerScaleFactor = f;
  }
  // One bad side clears both, so a caller never sees half a size.
  if (!readSide(message, "width", r.width) || !readSide(message, "height", r.height)) {
    r.width = r.height = 0;
    r.error = "width and height must be whole numbers in 1..16384";
    return r;
  }
  r.valid = true;
  return r;
}

}  // namespace quendix::host
