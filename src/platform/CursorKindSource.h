#pragma once
// Which pointer the display shows: its cursor name ("left_ptr", "xterm", ...) and its image.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendix::platform {

// The pointer image shown now. `bgra` has straight alpha, rows top-down.
struct CursorImage {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  uint32_t serial = 0;
  std::vector<uint8_t> bgra;
  std::string name;  // "" when the cursor has no name
};

// Thread-safe; one connection of its own.
class CursorKindSource {
 public:
  virtual ~CursorKindSource() = default;
  // The name of the cursor shown now ("" for a cursor without one); nullopt when the display
  // cannot say (connection lost, failed query). After the first call it only drains the
  // display's cursor-change notices, without blocking and without a round trip.
  virtual std::optional<std::string> currentName() = 0;
  // One round trip: the image and name shown now; nullopt on failure.
  virtual std::optional<CursorImage> image() = 0;
};

// XFixes (2.0 or later) on a new connection to `display` ("" = $DISPLAY). Null when
// unavailable; `error` says why.
std::unique_ptr<CursorKindSource> openXfixesCursorKindSource(const std::string& display,
                                                             std::string& error);

}  // namespace quendix::platform
