#pragma once
// The display outputs of the desktop and their modes, with mode changes staged per output and
// applied together. X11 backend on RandR (`DisplayModesRandr.cpp`); `fake/FakeDisplayModes.h`
// for tests.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quendix::platform {

struct DisplayModeSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DisplayModeSize&) const = default;
};

// One output that shows part of the desktop.
struct DisplayOutput {
  std::string name;  // the output's name, stable while it stays connected
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  std::vector<DisplayModeSize> modes;  // distinct sizes the output offers, in its own order
};

class DisplayModes {
 public:
  // Results of stage().
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kNoSuchOutput = -1;
  static constexpr int32_t kBadMode = -2;

  virtual ~DisplayModes() = default;
  // The attached outputs; empty on failure.
  [[nodiscard]] virtual std::vector<DisplayOutput> enumerate() = 0;
  // Remembers a new size for one output; nothing changes until commit(). kOk, or kNoSuchOutput
  // / kBadMode when the output is gone or offers no such mode.
  virtual int32_t stage(const std::string& output, uint32_t width, uint32_t height) = 0;
  // Applies every staged change at once and forgets them; false when the display server
  // refused a change (the others may have been applied).
  virtual bool commit() = 0;
};

// The RandR backend on `display` ("" = $DISPLAY); null with `error` set when the display has
// no RandR 1.2 or cannot be opened.
std::unique_ptr<DisplayModes> openRandrDisplayModes(const std::string& display, std::string& error);

}  // namespace quendix::platform
