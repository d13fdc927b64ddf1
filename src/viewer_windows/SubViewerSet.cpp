/*
 * Keeps the SubViewer windows of all sessions in one list and passes it between threads as
 * immutable snapshots. Changes are made to a copy, and publish() swaps the finished copy in
 * together with a cursor list built from it. routeFrame() and routeCursor() take the current
 * pointer under the lock and do their work without it. createSubViewers() first clears the
 * session's old windows through destroySubViewers(), which takes entries out of the published list
 * before it stops them. Menus and titles are pushed to the listed windows from here.
 */
#include "viewer_windows/SubViewerSet.h"

#include <algorithm>

#include "foundation/Logger.h"
#include "viewer/SubViewerQueue.h"
#include "viewer/ViewerController.h"
#include "viewer_windows/ViewerWindow.h"

namespace quendix::viewer_windows {
namespace {
constexpr const char* kTag = "Viewer";
}  // namespace

SubViewerSet::SubViewerSet(platform::gui::EventLoop& loop, Deps deps)
    : loop_(loop), deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &platform::systemClock();
  // Settled once here, so all windows of this set use the same queue version.
  queueV2_ = deps_.queueV2 ? *deps_.queueV2 : viewer::subViewerQueueV2Enabled();
  if (deps_.cursorFactory) {
    cursors_ = std::make_unique<NativeCursorCache>(*deps_.cursorFactory, "native-cursor-sub");
  }
}

// Runs before the members are destroyed, so cursors_, which the SubViewers hold as a raw pointer,
// still exists while they stop. With windows left, this also calls the rebuildMenu hook, which
// must still be callable then.
SubViewerSet::~SubViewerSet() { destroySubViewers(nullptr); }

std::shared_ptr<const SubViewerSet::List> SubViewerSet::snapshot() const {
  // The lock covers only the pointer copy. The returned pointer keeps its list, and the SubViewers
  // in it, alive after a later publish().
  std::lock_guard lock(snapshotMutex_);
  return list_;
}

void SubViewerSet::publish(List list) {
  // Built outside the lock and in list order, so readers wait only for the two pointer
  // assignments.
  auto cursors = std::make_shared<viewer::SubViewerCursorList>();
  for (const auto& sv : list) cursors->push_back(sv->cursor());
  std::lock_guard lock(snapshotMutex_);
  list_ = std::make_shared<const List>(std::move(list));
  cursors_list_ = std::move(cursors);
}

void SubViewerSet::createSubViewers(const SubViewerSession& session,
                                    const std::vector<viewer::SubDisplayInfo>& displays) {
  QLOG(1, kTag, "Multi-monitor active (Option 2): %zu sub-displays", displays.size());
  // Comes before the empty check, so an announcement without displays still closes the session's
  // old windows and clears its active flag.
  destroySubViewers(session.id);
  if (displays.empty()) {
    if (deps_.rebuildMenu) deps_.rebuildMenu();
    return;
  }
  // Set after the teardown above, which erases this entry, and kept even when no window can be
  // created below.
  multiMonitorActive_[session.id] = true;
  const platform::gui::ScreenSize screen = loop_.primaryScreenSize();
  // A private copy: other threads may be reading the published list, so the new windows are added
  // here and appear together at publish().
  List list = *snapshot();
  std::vector<int32_t> opened;
  for (const viewer::SubDisplayInfo& display : displays) {
    SubViewer::Deps deps;
    deps.clock = deps_.clock;
    deps.makeDecoder = deps_.makeDecoder;
    deps.queueV2 = queueV2_;
    deps.screenWidth = screen.width;
    deps.screenHeight = screen.height;
    deps.cursors = cursors_.get();
    deps.closed = [this](SubViewer& sv) { onClosed(sv); };
    // The session id is copied because the session reference is only good for this call, while the
    // command can come much later.
    deps.menuCommand = [this, id = session.id](int command) {
      if (deps_.menuCommand) deps_.menuCommand(id, command);
    };
    auto sv = SubViewer::create(loop_, session, display, std::move(deps));
    // One failed display does not stop the others: with three displays and the second failing, two
    // windows are listed and two keyframes are requested.
    if (!sv) {
      QLOG(1, kTag, "Sub-display %d: render thread failed to create window", display.displayIndex);
      continue;
    }
    const platform::gui::Size size = sv->window()->clientSize();
    QLOG(1, kTag, "Sub-display %d window created (%dx%d)", display.displayIndex, size.width,
         size.height);
    if (session.controller) {
      session.controller->cursorRepaint().registerSubViewerWindow(display.displayIndex,
                                                                  sv->repaintPoster());
    }
    rebuildMenu(*sv);
    opened.push_back(display.displayIndex);
    list.push_back(std::move(sv));
  }
  // Must come before the keyframe requests, because routeFrame() searches only the published list.
  publish(std::move(list));
  // Frames of a display that arrive before its window are dropped, and the host's first
  // keyframe of a further display races the announcement that opens the window. Without a
  // keyframe every later frame is undecodable (the host sends none on its own), so each new
  // window asks for one once it takes frames.
  if (session.controller) {
    for (const int32_t display : opened) session.controller->requestKeyframe(display, "topology");
  }
  if (deps_.rebuildMenu) deps_.rebuildMenu();
  if (deps_.refreshTitles) deps_.refreshTitles();
}

void SubViewerSet::destroySubViewers(const void* sessionId) {
  const auto old = snapshot();
  List keep, gone;
  for (const auto& sv : *old) {
    (sessionId == nullptr || sv->sessionId() == sessionId ? gone : keep).push_back(sv);
  }
  // A session whose windows all failed to open has no entries but still has its flag, so it goes
  // on to the erase below.
  if (gone.empty() && sessionId != nullptr && !multiMonitorActive_.count(sessionId)) return;
  // Readers holding the old snapshot only see their posts refused from here on.
  publish(std::move(keep));
  for (const auto& sv : gone) {
    // Unregistered before the stop, so the controller has no repaint poster left for a window that
    // is going away.
    if (auto* controller = sv->controller()) {
      controller->cursorRepaint().unregisterSubViewerWindows(sv->displayIndex());
    }
    sv->stop();
  }
  if (sessionId == nullptr) {
    multiMonitorActive_.clear();
  } else {
    multiMonitorActive_.erase(sessionId);
  }
  if (deps_.rebuildMenu && !gone.empty()) deps_.rebuildMenu();
}

void SubViewerSet::onClosed(SubViewer& sv) {
  // The SubViewer stays listed without a window; only its repaints stop.
  if (auto* controller = sv.controller()) {
    controller->cursorRepaint().unregisterSubViewerWindows(sv.displayIndex());
  }
}

void SubViewerSet::toggleMultiMonitor(const SubViewerSession& current, bool enabled,
                                      size_t remoteDisplays) {
  QLOG(1, kTag, "Multi-monitor toggle runtime rebind: enabled=%d", enabled ? 1 : 0);
  if (!current.controller) return;
  if (enabled) {
    // With fewer than two displays there is nothing further to open. The request opens no window
    // itself; that happens in createSubViewers().
    if (remoteDisplays >= 2) {
      QLOG(1, kTag, "Multi-monitor toggle ON: sending request-multimonitor");
      current.controller->requestMultiMonitor();
    }
    return;
  }
  QLOG(1, kTag, "Multi-monitor toggle OFF: sending cancel-multimonitor + per-session teardown");
  current.controller->cancelMultiMonitor();
  destroySubViewers(current.id);
  // destroySubViewers() rebuilds the menu only when it removed windows; this call covers switching
  // off with none open.
  if (deps_.rebuildMenu) deps_.rebuildMenu();
}

MenuSnapshot subViewerMenuSnapshot(MenuSnapshot base, viewer::ViewerController* controller,
                                   const KeyBookkeeping* keys) {
  base.multiMonitor = true;
  if (controller != nullptr) {
    const SettingsData settings = controller->sessionSettings();
    MenuSnapshot::Target target;
    target.canSendRemoteInput = controller->controlMessages().canSendRemoteInput();
    target.fileTransferAllowed = controller->controlMessages().isFileTransferAllowed();
    target.blockRemoteInput = settings.blockRemoteInput;
    target.blankScreen = settings.blankScreenDuringSession;
    target.refusals = menuRefusals(*controller);
    // Replaces the whole target, so no permission of the current session is left in another
    // session's bar.
    base.target = target;
  }
  base.keyboardModeArg = keys != nullptr ? static_cast<int>(keys->mode) : 0;
  return base;
}

void SubViewerSet::rebuildMenu(SubViewer& sv) {
  // A closed SubViewer stays listed without a window and has no bar to fill.
  if (!deps_.menuSnapshot || !sv.hasWindow()) return;
  sv.setMenu(buildViewerMenu(
      subViewerMenuSnapshot(deps_.menuSnapshot(), sv.controller(), sv.keyBookkeeping())));
}

void SubViewerSet::rebuildMenus() {
  const auto list = snapshot();
  for (const auto& sv : *list) rebuildMenu(*sv);
}

void SubViewerSet::refreshTitles(const void* sessionId, const std::string& hostName,
                                 bool english) {
  const auto list = snapshot();
  for (const auto& sv : *list) {
    if (sv->sessionId() != sessionId) continue;
    sv->setTitle(buildViewerWindowTitle(hostName, sv->displayIndex(), english));
  }
}

bool SubViewerSet::multiMonitorActive(const void* sessionId) const {
  // Uses find() so that asking about an unknown session adds no entry.
  const auto it = multiMonitorActive_.find(sessionId);
  return it != multiMonitorActive_.end() && it->second;
}

void SubViewerSet::routeFrame(const void* sessionId, int32_t displayIndex, const uint8_t* data,
                              size_t size, bool keyframe, int32_t width, int32_t height) const {
  const auto list = snapshot();
  for (const auto& sv : *list) {
    // The window test is part of the match, so a closed entry does not swallow the frame. When
    // nothing matches, the frame is dropped.
    if (sv->sessionId() == sessionId && sv->displayIndex() == displayIndex && sv->hasWindow()) {
      sv->routeFrame(data, size, keyframe, width, height);
      return;
    }
  }
}

bool SubViewerSet::routeCursor(const void* sessionId, int32_t activeDisplay, int32_t x, int32_t y,
                               bool visible, int32_t displayIndex) const {
  // Only the pointer is taken under the lock; the routing runs without it and cannot hold up
  // publish() on the GUI thread.
  std::shared_ptr<const viewer::SubViewerCursorList> cursors;
  {
    std::lock_guard lock(snapshotMutex_);
    cursors = cursors_list_;
  }
  return viewer::cursorRoute(sessionId, activeDisplay, *cursors, x, y, visible, displayIndex);
}

std::vector<viewer::SubViewerPresentationSample> SubViewerSet::samples(
    const void* sessionId) const {
  std::vector<viewer::SubViewerPresentationSample> out;
  for (const auto& sv : *snapshot()) {
    if (sv->sessionId() == sessionId) out.push_back(sv->queue().takeSample());
  }
  return out;
}

bool SubViewerSet::anyRunning(const void* sessionId) const {
  for (const auto& sv : *snapshot()) {
    if (sv->sessionId() == sessionId && sv->running()) return true;
  }
  return false;
}

}  // namespace quendix::viewer_windows
