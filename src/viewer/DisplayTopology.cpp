/*
 * Applies the host's display and cursor messages to the viewer's stored state and passes the
 * changes on to UI slots and control hooks. handleDisplayList sets which display indexes count as
 * known, and the cursor handlers, commitCursorShape and handleMultimonitorActive check what they
 * receive against that list. The display list and signature are guarded by displaysMutex_, the
 * cursor maps and known indexes by cursorMutex_; the two are not held together, and hooks and
 * slots run with neither held. Handlers parse a message completely before storing its contents, so
 * a field that throws leaves the state as it was.
 */
#include "viewer/DisplayTopology.h"

#include <algorithm>
#include <array>
#include <climits>

#include "foundation/Logger.h"
#include "viewer/ControlFields.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;
using namespace fields;

constexpr const char* kTag = "Viewer";
// One past the last index of the name table in cursorKindFromName, so the two have to change
// together.
constexpr uint8_t kCursorKindCustom = 14;

// An unset callback is skipped, but its arguments are still evaluated by the caller, including
// copies such as displays().
template <typename F, typename... Args>
void callIfSet(const F& f, Args&&... args) {
  if (f) f(std::forward<Args>(args)...);
}

// Missing numbers become 0, so two entries without an index both claim display 0. Either spelling
// of the primary flag is enough to set it.
RemoteDisplay parseRemoteDisplay(const json& entry) {
  requireObject(entry, "display entry");
  RemoteDisplay d;
  d.index = readInt(entry, "index", 0);
  d.name = readString(entry, "name");
  d.width = readInt(entry, "width", 0);
  d.height = readInt(entry, "height", 0);
  d.left = readInt(entry, "left", 0);
  d.top = readInt(entry, "top", 0);
  d.isPrimary = readBool(entry, "primary", false) || readBool(entry, "isPrimary", false);
  return d;
}

// The array under `key`, or null when it is missing or not an array.
const json* arrayMember(const json& message, const char* key) {
  // The returned pointer refers into the message and is valid just as long as that object lives
  // unchanged.
  const auto it = message.find(key);
  return it != message.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

// The position in the table is the stored value, so the order is fixed: "ibeam" is 2. "unknown" is
// 0, the same value the handlers assume when no kind is stored, and a name not listed becomes the
// custom kind.
uint8_t cursorKindFromName(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "unknown",    "arrow",       "ibeam",       "pointing-hand", "crosshair",
      "resize-ew",  "resize-ns",   "resize-nesw", "resize-nwse",   "open-hand",
      "closed-hand", "wait",       "progress",    "not-allowed"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<uint8_t>(i);
  }
  return kCursorKindCustom;
}

// Builds text such as "0:1920x1080@0,0p1;" per display. Order counts and names do not: a reordered
// list reads as a new topology, a renamed display does not.
std::string displaySignature(const std::vector<RemoteDisplay>& displays) {
  std::string out;
  for (const RemoteDisplay& d : displays) {
    out += std::to_string(d.index) + ":" + std::to_string(d.width) + "x" +
           std::to_string(d.height) + "@" + std::to_string(d.left) + "," + std::to_string(d.top) +
           (d.isPrimary ? "p1;" : "p0;");
  }
  return out;
}

// Reconciles the running sub-display receivers with a new map, then publishes the map once
// outdated receivers are gone. The loops remove from what they are walking, so runtimeEntries and
// receiverSlots have to hand out snapshots. Slots that are new in the map get no receiver here.
void applySubDisplayMap(const LogicalDisplayMap& map, const SubDisplayReceiverOps& ops) {
  for (const auto& [slot, display] : ops.runtimeEntries()) {
    (void)display;
    if (map.count(slot)) continue;
    QLOG(1, kTag, "Multi-monitor topology: logicalId=%u removed — erasing decoder + runtime state",
         static_cast<unsigned>(slot));
    ops.removeReceiver(slot);
    ops.removeRuntime(slot);
  }
  // Catches receivers that have no runtime entry and so were missed by the first pass.
  for (const uint8_t slot : ops.receiverSlots()) {
    if (map.count(slot)) continue;
    QLOG(1, kTag, "Multi-monitor topology: orphan decoder logicalId=%u erased",
         static_cast<unsigned>(slot));
    ops.removeReceiver(slot);
  }
  // A slot that stays but points to another display, say slot 2 moving from display 1 to 3, loses
  // its receiver because that one was fed by the old display's stream. The runtime is rebound
  // before enterSubAkf, so the new state starts on the new display.
  for (const auto& [slot, oldDisplay] : ops.runtimeEntries()) {
    const auto it = map.find(slot);
    if (it == map.end() || it->second == oldDisplay) continue;
    QLOG(1, kTag,
         "Multi-monitor topology: logicalId=%u physical remap %u -> %d — erasing decoder + "
         "resetting runtime",
         static_cast<unsigned>(slot), static_cast<unsigned>(oldDisplay), it->second);
    ops.removeReceiver(slot);
    ops.rebindRuntime(slot, it->second);
    ops.enterSubAkf(slot, "topology-remap");
  }
  ops.setLogicalMap(map);
  ops.updateSubAkfMask();
}

DisplayTopology::DisplayTopology(const ViewerUiSlots& slots, const ControlHooks& hooks,
                                 const platform::Clock& clock)
    : slots_(slots), hooks_(hooks), clock_(clock) {}

void DisplayTopology::handleDisplayList(const json& message) {
  // Everything is read before anything changes, so a wrong-typed field changes nothing.
  const int32_t activeIndex = readInt(message, "activeIndex", 0);
  std::vector<RemoteDisplay> list;
  const json* entries = arrayMember(message, "displays");
  if (entries) {
    list.reserve(std::min(entries->size(), kMaxDisplays));
    for (const json& entry : *entries) {
      // Entries past the limit are not parsed at all, so a wrong type in one of them does not
      // reject the message.
      if (list.size() == kMaxDisplays) break;
      list.push_back(parseRemoteDisplay(entry));
    }
    if (entries->size() > kMaxDisplays) {
      logIgnored("display-list entries beyond the first 16",
                 static_cast<int32_t>(std::min<size_t>(entries->size(), INT32_MAX)));
    }
  }
  // Duplicates are folded because this list just answers whether an index is known.
  std::vector<int32_t> announced;
  for (const RemoteDisplay& d : list) {
    if (std::find(announced.begin(), announced.end(), d.index) == announced.end()) {
      announced.push_back(d.index);
    }
  }
  const std::string signature = entries ? viewer::displaySignature(list) : std::string();

  bool shifted = false;
  {
    std::lock_guard lock(displaysMutex_);
    // The first list after start or disconnect does not count as a shift, so cursor state that
    // arrived ahead of it survives if its display is listed. Going from a known layout to an empty
    // or missing list does count.
    shifted = !signature_.empty() && signature_ != signature;
    signature_ = signature;
  }
  {
    // Takes over the removed shapes so that their pixel buffers are freed after cursorMutex_ is
    // released.
    std::map<int32_t, std::shared_ptr<const CommittedCursorShape>> dropped;
    {
      std::lock_guard lock(cursorMutex_);
      announcedDisplays_ = std::move(announced);
      // After a shift the same index may mean another screen, so every cached cursor goes;
      // otherwise just those of displays no longer listed. The known indexes are replaced first
      // because pruning reads them.
      dropped = shifted ? clearCursorMapsLocked() : pruneCursorMapsLocked();
    }
    dropped.clear();
  }
  if (shifted) {
    cursorShapeDirty_ = true;
    QLOG(1, kTag, "display-list topology shifted — cursor caches cleared");
  }
  // Comes after the cursor maps were cleaned: on a changed index it copies the stored position,
  // which must not come from the old layout.
  setActiveDisplay(activeIndex);
  {
    std::lock_guard lock(displaysMutex_);
    displays_ = list;
  }
  QLOG(1, kTag, "Display list: %zu displays, active=%d", list.size(), activeIndex);
  callIfSet(slots_.onDisplayList, list, activeIndex);

  if (list.size() > 1 && hooks_.multiMonitorSeparate && hooks_.multiMonitorSeparate()) {
    QLOG(1, kTag, "Auto-requesting multi-monitor (%zu displays)", list.size());
    // Set before the request goes out, so that a quick answer on another thread passes the check
    // in handleMultimonitorActive.
    multiMonitorRequested_ = true;
    callIfSet(hooks_.sendInput, json{{"type", "request-multimonitor"}});
  }
}

// This message brings just an index, so the UI gets the stored list again. The receive path is
// reset before the freeze begins, and the keyframe is requested last, when the viewer is already
// waiting for it.
void DisplayTopology::handleScreenSwitched(const json& message) {
  const int32_t activeIndex = readInt(message, "activeIndex", 0);
  setActiveDisplay(activeIndex);
  QLOG(1, kTag, "Screen switched to %d — entering AKF mode", activeIndex);
  callIfSet(hooks_.resetReceivePath);
  QLOG(1, kTag, "PRIMARY-AKF enter: display switch — freezing until keyframe");
  callIfSet(hooks_.enterPrimaryAkf, kAkfSourceDisplaySwitch, std::string("display-switch"),
            clock_.steadyMs());
  callIfSet(hooks_.requestKeyframe, -1, std::string("display-switch"));
  callIfSet(slots_.onDisplayList, displays(), activeIndex);
}

void DisplayTopology::handleMultimonitorActive(const json& message) {
  const int32_t mainIndex = readInt(message, "mainDisplayIndex", 0);
  std::vector<SubDisplayInfo> subDisplays;
  LogicalDisplayMap map;
  // Works on a copy, so the entries are checked against one list even if a new one arrives
  // meanwhile.
  const std::vector<RemoteDisplay> announced = displays();
  const auto isAnnounced = [&announced](int32_t index) {
    return std::any_of(announced.begin(), announced.end(),
                       [index](const RemoteDisplay& d) { return d.index == index; });
  };
  size_t unannounced = 0;
  if (const json* entries = arrayMember(message, "displays")) {
    for (const json& entry : *entries) {
      requireObject(entry, "display entry");
      const int32_t displayIndex = readInt(entry, "displayIndex", 0);
      SubDisplayInfo info;
      info.displayIndex = displayIndex;
      // A host that sends no logical id gets the display index in its place.
      info.logicalId = readInt(entry, "logicalId", displayIndex);
      info.name = readString(entry, "name");
      info.width = readInt(entry, "width", 0);
      info.height = readInt(entry, "height", 0);
      // The main display is skipped without counting as unannounced, since it needs no
      // sub-display.
      if (displayIndex == mainIndex) continue;
      // One window per display the host announced, never more than it announced.
      const bool listed = std::any_of(subDisplays.begin(), subDisplays.end(),
                                      [displayIndex](const SubDisplayInfo& d) {
                                        return d.displayIndex == displayIndex;
                                      });
      // Repeated entries are refused here as well, so the first one for a display wins. Before any
      // display list has arrived, every entry is refused.
      if (listed || !isAnnounced(displayIndex) || subDisplays.size() >= kMaxDisplays) {
        ++unannounced;
        continue;
      }
      // The datagrams carry only the low 8 bits; a later entry of the same slot wins.
      if (info.logicalId > 0) map[static_cast<uint8_t>(info.logicalId & 0xFF)] = displayIndex;
      subDisplays.push_back(std::move(info));
    }
  }
  // Sub-displays are accepted only after the viewer asked for them. An empty set passes without a
  // request and hands on an empty map. The flag stays set until resetForDisconnect, so later
  // updates need no new request.
  if (!subDisplays.empty() && !multiMonitorRequested_.load()) {
    logIgnored("multimonitor-active without a request; sub-displays",
               static_cast<int32_t>(subDisplays.size()));
    return;
  }
  if (unannounced > 0) {
    logIgnored("multimonitor-active entries for displays not announced",
               static_cast<int32_t>(std::min<size_t>(unannounced, INT32_MAX)));
  }
  QLOG(1, kTag, "Multi-monitor active (Option 2)");
  // The map is handed over before the UI hears of the sub-displays, so the slots are already
  // assigned when onSubDisplays runs.
  callIfSet(hooks_.applySubDisplayMap, map);
  QLOG(1, kTag, "Multi-monitor: %zu sub-displays active (main=%d, %zu logical mappings)",
       subDisplays.size(), mainIndex, map.size());
  callIfSet(slots_.onSubDisplays, subDisplays);
}

void DisplayTopology::handleMultimonitorReady(const json&) {
  QLOG(1, kTag, "Multi-monitor ready (legacy Option 1 — ignored)");
}

void DisplayTopology::handleRemoteCursor(const json& message) {
  const int32_t x = readInt(message, "x", 0);
  const int32_t y = readInt(message, "y", 0);
  // Missing visibility means shown here, but hidden in cursor-state-sync.
  const bool visible = readBool(message, "visible", true);
  const int32_t display = readInt(message, "displayIndex", activeDisplayIndex_.load());
  const uint64_t shapeRevision = readU64(message, "shapeRevision", 0);
  const bool hasKind = message.contains("cursorKind");
  uint8_t kind = 0;
  uint64_t kindRevision = 0;
  if (hasKind) {
    kind = cursorKindFromName(readString(message, "cursorKind", "custom"));
    kindRevision = readU64(message, "cursorKindRevision", 0);
  }

  bool changed = false;
  bool known;
  {
    std::lock_guard lock(cursorMutex_);
    known = cursorDisplayKnownLocked(display);
    if (known) {
      // Position and shape revision are overwritten without comparing revisions; the latest
      // message counts. Just the cursor kind below has an ordering rule.
      cursorShapeRevisions_[display] = shapeRevision;
      cursorPositions_[display] = CursorPosition{x, y, visible};
    }
    if (known && hasKind) {
      const auto storedRevision = cursorKindRevisions_.find(display);
      const auto storedKind = cursorKinds_.find(display);
      const bool haveRevision = storedRevision != cursorKindRevisions_.end();
      // With revision 5 and kind 1 stored, revision 4 with kind 2 stores the kind and keeps 5,
      // while revision 6 with kind 1 stores the revision without a repaint. A first kind always
      // counts as changed.
      const bool newer = !haveRevision || kindRevision > storedRevision->second;
      changed = !haveRevision || kind != (storedKind == cursorKinds_.end() ? 0 : storedKind->second);
      // A different kind is taken even with an older revision; the stored revision then stays.
      if (newer || changed) cursorKinds_[display] = kind;
      if (newer) cursorKindRevisions_[display] = kindRevision;
    }
  }
  if (!known) {
    logIgnored("remote-cursor for an unknown display", display);
    return;
  }
  // A report for another display means the pointer has left the active one, so the main cursor is
  // hidden and its last coordinates stay.
  if (display == activeDisplayIndex_.load()) {
    primaryCursorX_ = x;
    primaryCursorY_ = y;
    primaryCursorVisible_ = visible;
  } else {
    primaryCursorVisible_ = false;
  }
  if (changed) callIfSet(hooks_.requestCursorRepaintForDisplay, display, "semantic-kind-change");
  callIfSet(slots_.onRemoteCursor, x, y, visible, display);
}

void DisplayTopology::handleCursorStateSync(const json& message) {
  const json* states = arrayMember(message, "states");
  if (!states) return;
  // Entries are collected here first, so a bad field in a late entry leaves the earlier ones
  // unapplied.
  struct Entry {
    int32_t display;
    uint64_t shapeRevision;
    CursorPosition position;
    bool hasKind;
    uint8_t kind;
    uint64_t kindRevision;
  };
  std::vector<Entry> entries;
  for (const json& state : *states) {
    requireObject(state, "cursor state");
    Entry e{};
    e.display = readInt(state, "displayIndex", -1);
    // An entry without a usable index is dropped silently and is not counted as unknown.
    if (e.display < 0) continue;
    e.shapeRevision = readU64(state, "shapeRevision", 0);
    e.position = {readInt(state, "x", 0), readInt(state, "y", 0), readBool(state, "visible", false)};
    e.hasKind = state.contains("cursorKind");
    if (e.hasKind) {
      e.kind = cursorKindFromName(readString(state, "cursorKind", "custom"));
      e.kindRevision = readU64(state, "cursorKindRevision", 0);
    }
    entries.push_back(e);
  }

  std::vector<int32_t> changed;
  size_t unknown = 0;
  {
    std::lock_guard lock(cursorMutex_);
    for (const Entry& e : entries) {
      if (!cursorDisplayKnownLocked(e.display)) {
        ++unknown;
        continue;
      }
      cursorShapeRevisions_[e.display] = e.shapeRevision;
      cursorPositions_[e.display] = e.position;
      if (!e.hasKind) continue;
      const auto storedRevision = cursorKindRevisions_.find(e.display);
      const bool haveRevision = storedRevision != cursorKindRevisions_.end();
      // Unlike "remote-cursor", an older or equal revision changes nothing here.
      if (haveRevision && storedRevision->second >= e.kindRevision) continue;
      const auto storedKind = cursorKinds_.find(e.display);
      const uint8_t previous = storedKind == cursorKinds_.end() ? 0 : storedKind->second;
      // Repaints are collected and requested after the lock is released, since a hook may call
      // back into methods that take cursorMutex_.
      if (!haveRevision || e.kind != previous) changed.push_back(e.display);
      cursorKinds_[e.display] = e.kind;
      cursorKindRevisions_[e.display] = e.kindRevision;
    }
  }
  if (unknown > 0) {
    logIgnored("cursor-state-sync entries for unknown displays",
               static_cast<int32_t>(std::min<size_t>(unknown, INT32_MAX)));
  }
  // Called even though the active index did not change: it copies the position just synced into
  // the main cursor and asks for a repaint.
  onActiveDisplaySwitch();
  for (const int32_t display : changed) {
    callIfSet(hooks_.requestCursorRepaintForDisplay, display, "state-sync-kind-change");
  }
}

// Refreshes the main cursor from the maps. The position is copied out under the lock and the hook
// runs afterwards; a display without a stored position gets a default CursorPosition.
void DisplayTopology::onActiveDisplaySwitch() {
  CursorPosition position;
  {
    std::lock_guard lock(cursorMutex_);
    const auto it = cursorPositions_.find(activeDisplayIndex_.load());
    if (it != cursorPositions_.end()) position = it->second;
  }
  primaryCursorX_ = position.x;
  primaryCursorY_ = position.y;
  primaryCursorVisible_ = position.visible;
  callIfSet(hooks_.requestCursorRepaint, "active-display-switch");
}

bool DisplayTopology::setActiveDisplay(int32_t index) {
  // Exchange and comparison are one step, so when two threads set the same new index just one of
  // them does the follow-up work.
  if (activeDisplayIndex_.exchange(index) == index) return false;
  cursorShapeDirty_ = true;
  onActiveDisplaySwitch();
  return true;
}

std::vector<RemoteDisplay> DisplayTopology::displays() const {
  std::lock_guard lock(displaysMutex_);
  return displays_;
}

std::string DisplayTopology::displaySignature() const {
  std::lock_guard lock(displaysMutex_);
  return signature_;
}

// Reads the active display's copy without taking cursorMutex_; cursorState reads the maps and
// works for any display.
CursorPosition DisplayTopology::primaryCursor() const {
  return {primaryCursorX_.load(), primaryCursorY_.load(), primaryCursorVisible_.load()};
}

// All lookups happen under one lock, so the parts belong to the same moment. They use find because
// operator[] would insert an entry for an unknown display; parts that are missing keep their
// defaults.
DisplayCursorState DisplayTopology::cursorState(int displayIndex) const {
  DisplayCursorState out;
  std::lock_guard lock(cursorMutex_);
  if (auto it = cursorPositions_.find(displayIndex); it != cursorPositions_.end()) {
    out.position = it->second;
  }
  if (auto it = cursorShapeRevisions_.find(displayIndex); it != cursorShapeRevisions_.end()) {
    out.shapeRevision = it->second;
  }
  if (auto it = cursorKinds_.find(displayIndex); it != cursorKinds_.end()) out.kind = it->second;
  if (auto it = cursorKindRevisions_.find(displayIndex); it != cursorKindRevisions_.end()) {
    out.kindRevision = it->second;
  }
  out.hasShape = cursorShapes_.count(displayIndex) > 0;
  return out;
}

bool DisplayTopology::commitCursorShape(int displayIndex, CommittedCursorShape shape) {
  // The shared object is built before the lock is taken, which keeps allocation out of it. It is
  // const, so readers can use its pixels without a lock.
  std::shared_ptr<const CommittedCursorShape> published =
      std::make_shared<const CommittedCursorShape>(std::move(shape));
  bool known;
  {
    std::lock_guard lock(cursorMutex_);
    known = cursorDisplayKnownLocked(displayIndex);
    // The previous shape leaves the map in the swap and is freed after the lock, unless a reader
    // still holds it; a refused one is freed there too.
    if (known) {
      // A display's first shape creates an empty entry here, and the swap leaves `published` null.
      cursorShapes_[displayIndex].swap(published);
      if (displayIndex == activeDisplayIndex_.load()) cursorShapeDirty_ = true;
    }
  }
  published.reset();
  if (!known) logIgnored("cursor shape for an unknown display", displayIndex);
  return known;
}

std::shared_ptr<const CommittedCursorShape> DisplayTopology::getCommittedCursorShape(
    int displayIndex) const {
  std::lock_guard lock(cursorMutex_);
  const auto it = cursorShapes_.find(displayIndex);
  // Revision 0 counts as no image, the same rule refreshOverlayPixels applies.
  if (it == cursorShapes_.end() || !it->second || it->second->revision == 0) return nullptr;
  return it->second;
}

// Copies the pixels after the lock is released; the shared pointer keeps the shape alive even if a
// new one is committed meanwhile.
bool DisplayTopology::getCursorShape(int displayIndex, CommittedCursorShape& out) const {
  const std::shared_ptr<const CommittedCursorShape> shape = getCommittedCursorShape(displayIndex);
  if (!shape) return false;
  out = *shape;
  return true;
}

// Drops the cursor state and the multi-monitor request. The display list, the known indexes and
// the active index stay until the next messages replace them.
void DisplayTopology::resetForDisconnect() {
  std::map<int32_t, std::shared_ptr<const CommittedCursorShape>> dropped;
  {
    std::lock_guard lock(cursorMutex_);
    dropped = clearCursorMapsLocked();
  }
  dropped.clear();
  {
    std::lock_guard lock(displaysMutex_);
    // With an empty signature the next session's first list is not taken for a topology shift.
    signature_.clear();
  }
  multiMonitorRequested_ = false;
  primaryCursorX_ = 0;
  primaryCursorY_ = 0;
  primaryCursorVisible_ = false;
  cursorShapeDirty_ = true;
}

bool DisplayTopology::cursorDisplayKnownLocked(int32_t display) const {
  // With no displays announced, indexes from 0 up to kMaxDisplays - 1 are accepted. Cursor
  // messages that overtake the display list are thus kept, and the maps still cannot grow without
  // limit.
  if (announcedDisplays_.empty()) {
    return display >= 0 && static_cast<size_t>(display) < kMaxDisplays;
  }
  return std::find(announcedDisplays_.begin(), announcedDisplays_.end(), display) !=
         announcedDisplays_.end();
}

// Removes the entries of displays that are no longer known. The shapes are returned so the caller
// can free them outside the lock; the other maps hold small values that are erased in place.
std::map<int32_t, std::shared_ptr<const CommittedCursorShape>>
DisplayTopology::pruneCursorMapsLocked() {
  std::map<int32_t, std::shared_ptr<const CommittedCursorShape>> removed;
  for (auto it = cursorShapes_.begin(); it != cursorShapes_.end();) {
    if (cursorDisplayKnownLocked(it->first)) {
      ++it;
    } else {
      removed.emplace(it->first, std::move(it->second));
      it = cursorShapes_.erase(it);
    }
  }
  const auto prune = [this](auto& map) {
    std::erase_if(map, [this](const auto& entry) { return !cursorDisplayKnownLocked(entry.first); });
  };
  prune(cursorPositions_);
  prune(cursorShapeRevisions_);
  prune(cursorKinds_);
  prune(cursorKindRevisions_);
  return removed;
}

void DisplayTopology::logIgnored(const char* what, int32_t value) {
  const int64_t now = clock_.steadyMs();
  int64_t previous = lastIgnoredLogMs_.load();
  // One limit covers all kinds of message: at 5000, 5400 and 6000 ms the first and third are
  // logged. The compare-exchange lets just one of several racing threads log, and suppressed
  // messages are not counted.
  if (now - previous < 1000 || !lastIgnoredLogMs_.compare_exchange_strong(previous, now)) return;
  QLOG(1, kTag, "Ignored %s (%d)", what, value);
}

// Swapping empties the shape map without freeing any pixels, which is left to the caller once
// cursorMutex_ is released.
std::map<int32_t, std::shared_ptr<const CommittedCursorShape>>
DisplayTopology::clearCursorMapsLocked() {
  std::map<int32_t, std::shared_ptr<const CommittedCursorShape>> shapes;
  shapes.swap(cursorShapes_);
  cursorShapeRevisions_.clear();
  cursorPositions_.clear();
  cursorKinds_.clear();
  cursorKindRevisions_.clear();
  return shapes;
}

}  // namespace quendix::viewer
