#pragma once
// The host's record of display modes it changed for a viewer, and the way back. No lock: the
// host server serialises every call.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/DisplayModes.h"

namespace quendix::host {

// One attached display as enumerated (its state before the first change, once recorded).
struct DisplayModeRecord {
  std::string deviceName;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t positionX = 0;
  int32_t positionY = 0;
  std::vector<std::pair<uint32_t, uint32_t>> modes;  // distinct sizes, first-reported order
};

struct ResolutionEntry {
  std::string name;
  uint32_t index = 0;
  uint32_t previousWidth = 0;
  uint32_t previousHeight = 0;
  uint32_t targetWidth = 0;
  uint32_t targetHeight = 0;
  uint32_t finalWidth = 0;
  uint32_t finalHeight = 0;
  bool changed = false;
  bool ok = true;
  std::string status;  // "restored" or "failed" in a restore
  std::string detail;
};

struct ResolutionResult {
  std::vector<ResolutionEntry> entries;
  bool allOk = false;
  bool anyOk = false;
  bool partialApply = false;
  bool anyChanged = false;
  bool partialRestore = false;
  std::string aggregate;
  void computeAggregate(bool restore);
  // The detail of the first failed entry, "" when none failed.
  [[nodiscard]] std::string firstError() const;
};

class ResManager {
 public:
  explicit ResManager(std::unique_ptr<platform::DisplayModes> modes);

  std::vector<DisplayModeRecord> enumerateDisplays();
  bool prepareMode(const std::string& device, uint32_t width, uint32_t height);
  // Applies the staged changes; false when the display server refused one.
  bool commitModes();
  // Puts every recorded display back and forgets the records, whatever the outcome. An empty
  // record answers "already-matching" without touching the displays.
  ResolutionResult restoreAll();

  // Matches the display at (x, y) of size width x height to a viewer's size: the exact size
  // when offered, else the largest offered size (by area, then width) within it. The display's
  // state is recorded before its first change. Modes are only chosen, never created.
  ResolutionResult applyMatch(int32_t x, int32_t y, uint32_t width, uint32_t height,
                              uint32_t requestedWidth, uint32_t requestedHeight);

  [[nodiscard]] size_t changedCount() const { return savedModes_.size(); }

 private:
  std::unique_ptr<platform::DisplayModes> modes_;
  std::map<std::string, DisplayModeRecord> savedModes_;  // byte order of the names
};

}  // namespace quendix::host
