/*
 * Changes a display's resolution to suit a viewer and later puts it back, through a platform
 * object that first stages changes and then commits them. applyMatch picks an offered size, saves
 * the display's record, stages, commits and reads the outcome back; restoreAll stages each saved
 * size, commits once and empties the record. Both fill a ResolutionEntry per display and have
 * computeAggregate reduce the entries to flags and one word. savedModes_ ties the two together:
 * what is in it is what restoreAll will touch.
 */
#include "host_capture/ResManager.h"

#include <algorithm>

#include "foundation/Logger.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "ResManager";
constexpr const char* kNotAttached = "display no longer attached";
constexpr const char* kChangeFailed = "ChangeDisplaySettingsEx returned failure";
constexpr const char* kNoSuitableMode = "no suitable mode";

// Caps at 2147483647 before the cast, so that a huge size never prints as a negative number under
// %d.
int asInt(uint32_t v) { return static_cast<int>(std::min<uint32_t>(v, 0x7fffffffu)); }

}  // namespace

// Counts the entries as they stand, so each ok and changed must be final before the call. Two
// entries with one failure give "partial-apply" or, in a restore, "partial-restore"; two failures
// give "unsupported" or "failed".
void ResolutionResult::computeAggregate(bool restore) {
  size_t ok = 0;
  size_t failed = 0;
  size_t changed = 0;
  for (const auto& e : entries) {
    if (e.ok) {
      ++ok;
    } else {
      ++failed;
    }
    if (e.changed) ++changed;
  }
  const size_t n = entries.size();
  anyOk = ok > 0;
  // Without n > 0 an empty result would pass as all ok, since 0 == 0.
  allOk = ok == n && n > 0;
  anyChanged = changed > 0;
  if (!restore && ok > 0 && !allOk) {
    partialApply = true;
    partialRestore = false;
  } else {
    partialApply = false;
    partialRestore = restore && ok > 0 && failed > 0;
  }
  if (n == 0) {
    aggregate = "failed";
  } else if (restore) {
    aggregate = failed == 0 ? "restored" : partialRestore ? "partial-restore" : "failed";
  } else if (allOk) {
    aggregate = changed > 0 ? "applied" : "already-matching";
  } else {
    aggregate = partialApply ? "partial-apply" : "unsupported";
  }
}

std::string ResolutionResult::firstError() const {
  for (const auto& e : entries) {
    if (!e.ok) return e.detail;
  }
  return "";
}

ResManager::ResManager(std::unique_ptr<platform::DisplayModes> modes) : modes_(std::move(modes)) {}

std::vector<DisplayModeRecord> ResManager::enumerateDisplays() {
  std::vector<DisplayModeRecord> out;
  // With no backend the list is empty: applyMatch then finds no display, and restoreAll reports
  // each saved one as not attached.
  if (!modes_) return out;
  for (const auto& o : modes_->enumerate()) {
    DisplayModeRecord r;
    r.deviceName = o.name;
    r.width = o.width;
    r.height = o.height;
    r.positionX = o.x;
    r.positionY = o.y;
    for (const auto& m : o.modes) {
      const std::pair<uint32_t, uint32_t> size{m.width, m.height};
      if (std::find(r.modes.begin(), r.modes.end(), size) == r.modes.end()) r.modes.push_back(size);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Only stages the size; commitModes puts it into effect. A missing backend takes the same failure
// path as an output that does not exist.
bool ResManager::prepareMode(const std::string& device, uint32_t width, uint32_t height) {
  const long rc = modes_ ? modes_->stage(device, width, height)
                         : static_cast<long>(platform::DisplayModes::kNoSuchOutput);
  if (rc != platform::DisplayModes::kOk) {
    QLOG(2, kTag, "ChangeDisplaySettingsEx failed: %ld (device=%s, target=%dx%d)", rc,
         device.c_str(), asInt(width), asInt(height));
    return false;
  }
  QLOG(2, kTag, "Resolution prepared: %s -> %dx%d", device.c_str(), asInt(width), asInt(height));
  return true;
}

bool ResManager::commitModes() {
  const bool ok = modes_ && modes_->commit();
  QLOG(2, kTag, "All resolution changes applied");
  return ok;
}

ResolutionResult ResManager::restoreAll() {
  ResolutionResult result;
  // Set by hand because computeAggregate names a result without entries "failed".
  if (savedModes_.empty()) {
    result.aggregate = "already-matching";
    return result;
  }
  QLOG(2, kTag, "Restoring %zu displays to original resolution", savedModes_.size());
  std::map<std::string, DisplayModeRecord> current;
  for (auto& r : enumerateDisplays()) current.emplace(r.deviceName, std::move(r));
  bool commitDue = false;
  uint32_t index = 0;
  for (const auto& [name, saved] : savedModes_) {
    ResolutionEntry e;
    e.name = name;
    e.index = index++;
    e.previousWidth = e.targetWidth = e.finalWidth = saved.width;
    e.previousHeight = e.targetHeight = e.finalHeight = saved.height;
    const auto now = current.find(name);
    if (now == current.end()) {
      QLOG(2, kTag, "  %s: disappeared — partial-restore", name.c_str());
      e.ok = false;
      e.status = "failed";
      e.detail = kNotAttached;
    } else {
      QLOG(2, kTag, "  %s: restoring to %dx%d", name.c_str(), asInt(saved.width),
           asInt(saved.height));
      if (prepareMode(name, saved.width, saved.height)) {
        e.status = "restored";
        // A display already at its saved size is staged too, but does not count as changed, so a
        // refused commit leaves its entry "restored".
        e.changed = saved.width != now->second.width || saved.height != now->second.height;
        commitDue = true;
      } else {
        e.ok = false;
        e.status = "failed";
        e.detail = kChangeFailed;
      }
    }
    result.entries.push_back(std::move(e));
  }
  if (commitDue && !commitModes()) {
    // A refused commit is not a restore: the entries that were to change say so.
    for (auto& e : result.entries) {
      if (e.ok && e.changed) {
        e.ok = false;
        e.status = "failed";
        e.detail = kChangeFailed;
      }
    }
  }
  savedModes_.clear();
  result.computeAggregate(true);
  QLOG(2, kTag, "Restore aggregate: %s", result.aggregate.c_str());
  return result;
}

ResolutionResult ResManager::applyMatch(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                        uint32_t requestedWidth, uint32_t requestedHeight) {
  ResolutionResult result;
  const std::vector<DisplayModeRecord> displays = enumerateDisplays();
  const DisplayModeRecord* display = nullptr;
  for (const auto& d : displays) {
    if (d.positionX == x && d.positionY == y && d.width == width && d.height == height) {
      // Points into displays, which stays alive and unmodified to the end; the later read-back
      // uses a list of its own.
      display = &d;
      break;
    }
  }
  if (!display) {
    result.computeAggregate(false);
    return result;
  }
  ResolutionEntry e;
  e.name = display->deviceName;
  e.previousWidth = e.finalWidth = display->width;
  e.previousHeight = e.finalHeight = display->height;

  std::pair<uint32_t, uint32_t> chosen{0, 0};
  for (const auto& m : display->modes) {
    if (m.first == requestedWidth && m.second == requestedHeight) {
      chosen = m;
      break;
    }
    // A candidate must fit in both directions. For a 1600x900 request, 1920x1080 is skipped, and
    // 1280x720 (921600 pixels) beats 1024x768 (786432).
    if (m.first > requestedWidth || m.second > requestedHeight) continue;
    const uint64_t area = uint64_t{m.first} * m.second;
    const uint64_t best = uint64_t{chosen.first} * chosen.second;
    if (area > best || (area == best && m.first > chosen.first)) chosen = m;
  }
  // The 0x0 start value survives only when no offered size fitted, so a zero width means nothing
  // was chosen.
  if (chosen.first == 0) {
    e.targetWidth = requestedWidth;
    e.targetHeight = requestedHeight;
    e.ok = false;
    e.detail = kNoSuitableMode;
  } else {
    e.targetWidth = chosen.first;
    e.targetHeight = chosen.second;
    // A display already at the chosen size is neither staged nor recorded; its entry stays ok and
    // unchanged, which gives "already-matching".
    if (chosen.first != display->width || chosen.second != display->height) {
      // A second match must not replace the first record: after 1920x1080 to 1280x720 to 1024x768,
      // restoreAll still returns to 1920x1080.
      const bool recorded = savedModes_.count(display->deviceName) != 0;
      if (!recorded) savedModes_.emplace(display->deviceName, *display);
      if (!prepareMode(display->deviceName, chosen.first, chosen.second)) {
        // Withdraws only a record this call added, so changedCount does not count an untouched
        // display; one from an earlier change is still needed.
        if (!recorded) savedModes_.erase(display->deviceName);
        e.ok = false;
        e.detail = kChangeFailed;
      } else {
        commitModes();
        // What the display shows now decides, not what was asked for.
        for (const auto& d : enumerateDisplays()) {
          if (d.deviceName != display->deviceName) continue;
          e.finalWidth = d.width;
          e.finalHeight = d.height;
        }
        e.changed = e.finalWidth != e.previousWidth || e.finalHeight != e.previousHeight;
        if (e.finalWidth != chosen.first || e.finalHeight != chosen.second) {
          e.ok = false;
          e.detail = kChangeFailed;
        }
      }
    }
  }
  result.entries.push_back(std::move(e));
  result.computeAggregate(false);
  return result;
}

}  // namespace quendix::host
