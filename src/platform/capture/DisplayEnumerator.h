#pragma once
// The displays a host can capture. On X11 each RandR monitor is one display; without RandR 1.5
// the whole root window counts as one.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quendix::platform {

// One capturable display, in desktop coordinates.
struct MonitorDesc {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string name;        // RandR monitor name ("screen" for the root fallback)
  bool isPrimary = false;  // the display contains the desktop point (0, 0)
};

class DisplayEnumerator {
 public:
  virtual ~DisplayEnumerator() = default;
  // The displays in the server's order; empty without a display server or on any failure.
  // Any thread; blocks for a few round trips (opens and closes its own connection).
  [[nodiscard]] virtual std::vector<MonitorDesc> list() = 0;

  // The X11 enumerator for $DISPLAY.
  static std::unique_ptr<DisplayEnumerator> create();
};

// True when at least one display can be captured (a display server answers and lists a
// display of non-zero size). Never throws.
[[nodiscard]] bool captureIsAvailable();

// Marks as primary the display that contains (0, 0) (the first one when several do).
void markPrimaryDisplay(std::vector<MonitorDesc>& displays);

}  // namespace quendix::platform
