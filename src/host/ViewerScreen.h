#pragma once
// The viewer's "viewer-screen" report: its screen size and whether it wants the host's
// resolution matched to it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace quendix::host {

struct ViewerScreenRequest {
  bool matchRequested = false;
  uint32_t width = 0;  // 1..16384 when `valid`
  uint32_t height = 0;
  std::string units;  // echoed back as "requestedUnits"; at most 32 bytes
  double viewerScaleFactor = 1.0;
  std::string viewerPlatform;
  bool valid = false;
  std::string error;  // why not `valid`
};

inline constexpr uint32_t kViewerScreenMaxSide = 16384;

// Reads the message; never throws. A size that is missing, not a whole number or outside
// 1..16384 leaves `valid` false with the reason in `error`.
[[nodiscard]] ViewerScreenRequest readViewerScreen(const nlohmann::json& message);

}  // namespace quendix::host
