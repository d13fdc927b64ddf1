#pragma once
// Every SubViewer window of the application, in creation order, across sessions. Changed on
// the GUI thread only and published to other threads (the UDP receive thread routing frames,
// the control worker routing cursor positions, the feedback thread) as an immutable snapshot.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gui/EventLoop.h"
#include "platform/gui/NativeCursor.h"
#include "viewer/PresentationFeedback.h"
#include "viewer_windows/SessionMenu.h"
#include "viewer_windows/SubViewer.h"

namespace quendix::viewer_windows {

// The bar of a SubViewer window: `base` (the current session's menu state) without the display
// list, with the permission-dependent items of the SubViewer's own session (`controller`; the
// base's without one) and that session's keyboard mode (0 without `keys`).
[[nodiscard]] MenuSnapshot subViewerMenuSnapshot(MenuSnapshot base,
                                                 viewer::ViewerController* controller,
                                                 const KeyBookkeeping* keys);

class SubViewerSet {
 public:
  using List = std::vector<std::shared_ptr<SubViewer>>;

  struct Deps {
    const platform::Clock* clock = nullptr;  // empty: the system clock
    viewer::SubViewerDecoder::DecoderFactory makeDecoder;
    // The V2 queue; empty: from the environment, read once.
    std::optional<bool> queueV2;
    // GUI-thread pointer shapes; null: no native cursors.
    platform::gui::CursorFactory* cursorFactory = nullptr;
    // Rebuild the session menu (after the windows of a session changed).
    std::function<void()> rebuildMenu;
    // Refresh the viewer windows' titles.
    std::function<void()> refreshTitles;
    // The state the session menu shows now (the current session's); a SubViewer's bar is
    // built from it with its own session's permissions and keyboard mode. Empty: SubViewer
    // windows have no menu strip.
    std::function<MenuSnapshot()> menuSnapshot;
    // A command chosen in a SubViewer window's menu, for that SubViewer's session (GUI
    // thread, after the popups closed).
    std::function<void(const void* sessionId, int id)> menuCommand;
  };

  SubViewerSet(platform::gui::EventLoop& loop, Deps deps);
  // GUI thread: every SubViewer is stopped and joined.
  ~SubViewerSet();
  SubViewerSet(const SubViewerSet&) = delete;
  SubViewerSet& operator=(const SubViewerSet&) = delete;

  // GUI thread. One window per further display of "multimonitor-active"; the session's old
  // ones go first. An empty list only rebuilds the menu.
  void createSubViewers(const SubViewerSession& session,
                        const std::vector<viewer::SubDisplayInfo>& displays);
  // GUI thread. The session's SubViewers (all of them for null): unregistered, stopped,
  // joined and removed.
  void destroySubViewers(const void* sessionId);
  // GUI thread: the Settings switch for the current session. `remoteDisplays` is the number
  // of displays the host announced.
  void toggleMultiMonitor(const SubViewerSession& current, bool enabled, size_t remoteDisplays);
  [[nodiscard]] bool multiMonitorActive(const void* sessionId) const;
  // GUI thread: every SubViewer window gets a freshly built session menu bar.
  void rebuildMenus();
  // GUI thread: the session's SubViewer windows are titled with the host's name (once known).
  void refreshTitles(const void* sessionId, const std::string& hostName, bool english);

  // Any thread.
  [[nodiscard]] std::shared_ptr<const List> snapshot() const;
  // UDP receive thread: the first SubViewer of the session showing the display, with a window.
  void routeFrame(const void* sessionId, int32_t displayIndex, const uint8_t* data, size_t size,
                  bool keyframe, int32_t width, int32_t height) const;
  // Control worker: the remote-cursor callback of a session.
  bool routeCursor(const void* sessionId, int32_t activeDisplay, int32_t x, int32_t y, bool visible,
                   int32_t displayIndex) const;
  // Feedback thread: this session's windows in list order.
  [[nodiscard]] std::vector<viewer::SubViewerPresentationSample> samples(
      const void* sessionId) const;
  // True while a SubViewer of the session has its render thread.
  [[nodiscard]] bool anyRunning(const void* sessionId) const;

 private:
  void publish(List list);
  void rebuildMenu(SubViewer& sv);
  void onClosed(SubViewer& sv);

  platform::gui::EventLoop& loop_;
  Deps deps_;
  bool queueV2_ = true;
  std::unique_ptr<NativeCursorCache> cursors_;

  mutable std::mutex snapshotMutex_;
  std::shared_ptr<const List> list_ = std::make_shared<const List>();
  std::shared_ptr<const viewer::SubViewerCursorList> cursors_list_ =
      std::make_shared<const viewer::SubViewerCursorList>();
  std::map<const void*, bool> multiMonitorActive_;  // GUI thread
};

}  // namespace quendix::viewer_windows
