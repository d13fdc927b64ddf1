#pragma once
// The host's display topology and remote cursor as the control messages announce them: the
// display list and its signature, the display shown in the viewer window, the display slots of
// further displays, and the per-display cursor state that the cursor drawing reads.
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "viewer/ControlHooks.h"
#include "viewer/ViewerTypes.h"
#include "viewer/ViewerUiSlots.h"

namespace quendix::viewer {

// The cursor image of one host display as committed by the cursor-shape channel. Once
// committed it is never changed: the topology hands out shared pointers to it, so readers on any
// thread share one image (up to 1 MiB) instead of copying it, and a later commit or a disconnect
// leaves the image a reader still holds intact.
struct CommittedCursorShape {
  uint64_t revision = 0;  // 0: none
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  std::vector<uint8_t> pixels;  // width x height x 4
  float srcScale = 1.0f;
};

struct CursorPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool visible = false;
  bool operator==(const CursorPosition&) const = default;
};

// What is stored for one display; a field is empty when nothing was stored for it.
struct DisplayCursorState {
  std::optional<CursorPosition> position;
  std::optional<uint64_t> shapeRevision;
  std::optional<uint8_t> kind;
  std::optional<uint64_t> kindRevision;
  bool hasShape = false;
};

// "unknown" 0 ... "custom" 14; any other text is 14.
[[nodiscard]] uint8_t cursorKindFromName(std::string_view name);

// "idx:WxH@left,top" then "p1;" or "p0;" per display, e.g. "0:1920x1080@0,0p1;".
[[nodiscard]] std::string displaySignature(const std::vector<RemoteDisplay>& displays);

// The receive-path state that a new slot map rebinds, reached by the owner with its receiver
// mutex held: SubDisplayRuntime entries (slot -> physical display), secondary receivers by slot.
struct SubDisplayReceiverOps {
  std::function<std::vector<std::pair<uint8_t, int32_t>>()> runtimeEntries;
  std::function<std::vector<uint8_t>()> receiverSlots;
  std::function<void(uint8_t slot)> removeReceiver;
  std::function<void(uint8_t slot)> removeRuntime;
  // Bind the entry to another display and clear akfActive, akfRetries, lastPacketMs,
  // softBudgetDone, hardBudgetDone and firstFinalizeLogged.
  std::function<void(uint8_t slot, int32_t displayIndex)> rebindRuntime;
  std::function<void(uint8_t slot, const std::string& cause)> enterSubAkf;
  std::function<void(const LogicalDisplayMap& map)> setLogicalMap;
  std::function<void()> updateSubAkfMask;
};

// Drops the receivers and runtime entries of slots the map no longer lists, resets a slot that
// moved to another display (SUB-AKF "topology-remap"), then installs the map. Every op is set.
void applySubDisplayMap(const LogicalDisplayMap& map, const SubDisplayReceiverOps& ops);

// Handlers of "display-list", "screen-switched", "multimonitor-active", "multimonitor-ready",
// "remote-cursor" and "cursor-state-sync" with the state they keep. The handlers run on the
// control worker thread only (they throw fields::FieldError on a wrong-typed field, before any
// state changes); the accessors are safe from any thread. The slots, hooks and clock must
// outlive the object.
class DisplayTopology {
 public:
  // Displays kept from a "display-list" (later entries are ignored); sub-displays and cursor
  // state exist only for these, so the host's claims cannot grow windows or maps without bound.
  static constexpr size_t kMaxDisplays = 16;

  DisplayTopology(const ViewerUiSlots& slots, const ControlHooks& hooks,
                  const platform::Clock& clock);

  void handleDisplayList(const nlohmann::json& message);
  void handleScreenSwitched(const nlohmann::json& message);
  void handleMultimonitorActive(const nlohmann::json& message);
  void handleMultimonitorReady(const nlohmann::json& message);
  void handleRemoteCursor(const nlohmann::json& message);
  void handleCursorStateSync(const nlohmann::json& message);

  // Copies the active display's stored position to the viewer window's cursor and repaints.
  void onActiveDisplaySwitch();

  // Whether the viewer asked for multi-monitor (the user, or the automatic request of a
  // "display-list"): until it did, a "multimonitor-active" listing displays opens nothing.
  void setMultiMonitorRequested(bool requested) { multiMonitorRequested_ = requested; }
  [[nodiscard]] bool multiMonitorRequested() const { return multiMonitorRequested_.load(); }

  [[nodiscard]] int activeDisplayIndex() const { return activeDisplayIndex_.load(); }
  [[nodiscard]] std::vector<RemoteDisplay> displays() const;
  [[nodiscard]] std::string displaySignature() const;
  // The cursor drawn on the viewer window (read without the cursor mutex by the decode thread).
  [[nodiscard]] CursorPosition primaryCursor() const;
  [[nodiscard]] DisplayCursorState cursorState(int displayIndex) const;
  // The cursor drawing takes the reload request.
  [[nodiscard]] bool takeCursorShapeDirty() { return cursorShapeDirty_.exchange(false); }
  [[nodiscard]] bool cursorShapeDirty() const { return cursorShapeDirty_.load(); }

  // Cursor-shape channel thread. The shape is published as a new immutable object (its pixels
  // moved, not copied); committing the active display's shape requests a reload.
  // A shape for a display that is not known (see kMaxDisplays) is dropped: false.
  bool commitCursorShape(int displayIndex, CommittedCursorShape shape);
  // Any thread: the committed shape, shared without copying its pixels; null when no shape
  // with a non-zero revision is held. The same object comes back until the next commit for the
  // display, so a reader compares revisions (or pointers) to skip an unchanged image.
  [[nodiscard]] std::shared_ptr<const CommittedCursorShape> getCommittedCursorShape(
      int displayIndex) const;
  // A copy of the committed shape, for callers that keep an image of their own: false (out
  // untouched) when no shape with a non-zero revision is held.
  [[nodiscard]] bool getCursorShape(int displayIndex, CommittedCursorShape& out) const;

  // Disconnect: empties the cursor maps and the signature, hides the cursor, requests a reload.
  void resetForDisconnect();

 private:
  // True when the index changed (then the reload flag is set and the cursor follows).
  bool setActiveDisplay(int32_t index);
  // Returns the shapes it removed, so that the caller frees them after the lock.
  std::map<int32_t, std::shared_ptr<const CommittedCursorShape>> clearCursorMapsLocked();
  // Cursor state is kept for a display the last "display-list" named; before any list, for
  // indices below kMaxDisplays.
  [[nodiscard]] bool cursorDisplayKnownLocked(int32_t display) const;
  // Drops the cursor state of displays no longer known; returns the shapes it removed.
  std::map<int32_t, std::shared_ptr<const CommittedCursorShape>> pruneCursorMapsLocked();
  // Rate-limited line about host claims that were ignored.
  void logIgnored(const char* what, int32_t value);

  const ViewerUiSlots& slots_;
  const ControlHooks& hooks_;
  const platform::Clock& clock_;

  mutable std::mutex displaysMutex_;  // displays_ and signature_
  std::vector<RemoteDisplay> displays_;
  std::string signature_;
  std::atomic<int32_t> activeDisplayIndex_{0};

  std::atomic<bool> multiMonitorRequested_{false};
  std::atomic<int64_t> lastIgnoredLogMs_{std::numeric_limits<int64_t>::min() / 2};

  mutable std::mutex cursorMutex_;  // the five maps below and announcedDisplays_
  std::vector<int32_t> announcedDisplays_;  // indices of the last "display-list"; empty: none yet
  std::map<int32_t, CursorPosition> cursorPositions_;
  std::map<int32_t, uint64_t> cursorShapeRevisions_;
  std::map<int32_t, uint8_t> cursorKinds_;
  std::map<int32_t, uint64_t> cursorKindRevisions_;
  std::map<int32_t, std::shared_ptr<const CommittedCursorShape>> cursorShapes_;

  std::atomic<int32_t> primaryCursorX_{0};
  std::atomic<int32_t> primaryCursorY_{0};
  std::atomic<bool> primaryCursorVisible_{false};
  std::atomic<bool> cursorShapeDirty_{false};
};

}  // namespace quendix::viewer
