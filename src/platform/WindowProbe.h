#pragma once
// The window under a desktop point and the process that claims it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quendix::platform {

// The top-level window at a point (its client's process id; geometry in root coordinates,
// border included).
struct WindowAtPoint {
  uint32_t window = 0;  // the top-level window
  uint32_t client = 0;  // the window with WM_STATE below it, or the top-level window itself
  uint32_t pid = 0;     // the client's _NET_WM_PID; 0 without one
  bool viewable = false;
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Thread-safe; one connection of its own.
class WindowProbe {
 public:
  virtual ~WindowProbe() = default;
  // nullopt: no window at the point (only the root), or the query failed.
  virtual std::optional<WindowAtPoint> windowAt(int32_t x, int32_t y) = 0;
  // Field 22 of /proc/<pid>/stat (start time in clock ticks); nullopt for a gone process.
  virtual std::optional<uint64_t> processStartTime(uint32_t pid) = 0;
  // The base name of /proc/<pid>/exe; "" when it cannot be read.
  virtual std::string processImageName(uint32_t pid) = 0;
};

// The /proc readers the XCB probe uses (also for fakes that model windows only).
std::optional<uint64_t> readProcessStartTime(uint32_t pid);
std::string readProcessImageName(uint32_t pid);

// XCB on a new connection to `display` ("" = $DISPLAY). Null when unavailable; `error` says why.
std::unique_ptr<WindowProbe> openXcbWindowProbe(const std::string& display, std::string& error);

}  // namespace quendix::platform
