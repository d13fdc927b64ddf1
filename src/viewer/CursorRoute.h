#pragma once
// Where remote cursor news goes besides the viewer window: positions of further displays to the
// SubViewer that shows them, and repaint requests coalesced to one pending post per window.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quendix::viewer {

// The cursor fields of one SubViewer, shared between the control worker (writer) and its
// render thread (reader); the worst outcome of a torn read is a frame with the old position.
struct SubViewerCursor {
  SubViewerCursor(const void* sessionId, int32_t display)
      : session(sessionId), displayIndex(display) {}
  const void* const session;  // the owning session's identity, never dereferenced here
  const int32_t displayIndex;
  std::atomic<int32_t> x{0};
  std::atomic<int32_t> y{0};
  std::atomic<bool> visible{false};
  // Set while a "cursor moved" task is on its way; the render thread clears it first thing.
  std::atomic<bool> cursorMoved{false};
  std::atomic<bool> hasWindow{false};
  // Posts the "cursor moved" task; false when refused. Set before the entry is published.
  std::function<bool()> postCursorMoved;
};
using SubViewerCursorList = std::vector<std::shared_ptr<SubViewerCursor>>;

// Every this many calls one "CursorRoute:" line is logged (one counter for the process).
inline constexpr int kCursorRouteLogEvery = 60;

// The body of the controller's remote-cursor callback. `activeDisplay` is -1 without a
// controller (the active display then counts as 0). `all` is every session's SubViewers.
// Returns true when a "cursor moved" task was posted.
bool cursorRoute(const void* session, int32_t activeDisplay, const SubViewerCursorList& all,
                 int32_t x, int32_t y, bool visible, int32_t displayIndex);

// Repaint requests for the session's windows: at most one post on its way per window; the
// receiver clears its flag before acting, so a request made meanwhile is not lost. Any thread.
class CursorRepaintRegistry {
 public:
  using PostFn = std::function<bool()>;  // false when refused

  // The viewer window's poster; empty while there is no window.
  void setMainPoster(PostFn post);
  // Every window of the session.
  void requestRepaint();
  // Negative: nothing; the active display: the viewer window only; else that display's window.
  void requestRepaintForDisplay(int32_t displayIndex, int32_t activeDisplay);
  void clearRepaintPending() { mainPending_.store(false); }
  void clearSubViewerRepaintPending(int32_t displayIndex);
  // Creates or updates the display's entry and clears its pending flag.
  void registerSubViewerWindow(int32_t displayIndex, PostFn post);
  void unregisterSubViewerWindows(int32_t displayIndex);
  [[nodiscard]] bool repaintPending() const { return mainPending_.load(); }
  [[nodiscard]] bool subViewerRepaintPending(int32_t displayIndex) const;

 private:
  struct Entry {
    PostFn post;
    std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(false);
  };
  void postMain();
  static void postEntry(const Entry& entry);

  mutable std::mutex mainMutex_;  // mainPost_
  PostFn mainPost_;
  std::atomic<bool> mainPending_{false};
  mutable std::mutex registryMutex_;  // entries_
  std::map<int32_t, Entry> entries_;
};

}  // namespace quendix::viewer
