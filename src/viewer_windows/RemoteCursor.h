#pragma once
// The local mouse pointer over a remote display's video: the no-entry shape without input
// permission, a system shape for a kind the host names, else the remote cursor image scaled
// like the video. Cached per display so that pointer motion normally costs one comparison.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "platform/gui/NativeCursor.h"
#include "viewer/CursorShapeRaster.h"
#include "viewer/DisplayTopology.h"

namespace quendix::viewer {
class ViewerController;
}

namespace quendix::viewer_windows {

// The system shape of a cursor kind; none for "unknown", "custom" and unknown codes (the
// image path).
[[nodiscard]] std::optional<platform::gui::SystemCursor> systemCursorForKind(uint8_t kind);

// What a native cursor was built from.
struct NativeCursorKey {
  int32_t display = -1;
  uint64_t revision = 0;
  int32_t remoteWidth = 0;
  int32_t remoteHeight = 0;
  int32_t renderWidth = 0;
  int32_t renderHeight = 0;
  bool operator==(const NativeCursorKey&) const = default;
};

// A 16x16 no-entry sign (premultiplied BGRA, hotspot at its centre); X's own "not allowed"
// shape is a skull.
[[nodiscard]] std::shared_ptr<platform::gui::NativeCursor> makeNoEntryCursor(
    platform::gui::CursorFactory& factory);

// GUI thread only, like the cursors it holds.
class NativeCursorCache {
 public:
  // `logName`: "native-cursor-main" or "native-cursor-sub".
  NativeCursorCache(platform::gui::CursorFactory& factory, const char* logName);

  // The pointer for one display: null means "none" (the window keeps the default).
  [[nodiscard]] std::shared_ptr<platform::gui::NativeCursor> cursorFor(
      bool inputAllowed, std::optional<uint8_t> kind, int32_t display,
      const viewer::CommittedCursorShape* shape, int32_t remoteWidth, int32_t remoteHeight,
      int32_t renderWidth, int32_t renderHeight);
  // Drops every image cursor (disconnect).
  void reset() { entries_.clear(); }
  [[nodiscard]] size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    NativeCursorKey key;
    std::shared_ptr<platform::gui::NativeCursor> cursor;
  };
  platform::gui::CursorFactory& factory_;
  const char* logName_;
  std::shared_ptr<platform::gui::NativeCursor> noEntry_;
  std::map<int32_t, Entry> entries_;
  int64_t lastFailureLogMs_ = -1000000;  // steady ms of the last build-failure line
};

// The viewer window's pointer over the active display, the video being `viewWidth` x
// `viewHeight` (the window minus any strip).
[[nodiscard]] std::shared_ptr<platform::gui::NativeCursor> nativeCursorForMain(
    viewer::ViewerController& controller, NativeCursorCache& cache, int32_t viewWidth,
    int32_t viewHeight);
// A SubViewer window's pointer; null for a negative display or an empty size.
[[nodiscard]] std::shared_ptr<platform::gui::NativeCursor> nativeCursorForSubViewer(
    viewer::ViewerController& controller, NativeCursorCache& cache, int32_t display,
    int32_t renderWidth, int32_t renderHeight, int32_t remoteWidth, int32_t remoteHeight);
// The remote screen inside the viewer window's video area, in window coordinates (below a
// strip of `stripHeight`). False for an empty area.
[[nodiscard]] bool videoRect(const viewer::ViewerController& controller, int32_t viewWidth,
                             int32_t viewHeight, int32_t stripHeight, viewer::IntRect& out);

}  // namespace quendix::viewer_windows
