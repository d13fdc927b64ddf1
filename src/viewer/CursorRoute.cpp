/*
 * Delivers remote cursor positions to the SubViewer showing a display and asks windows to repaint,
 * with at most one request on its way to each. Both halves share one pattern: an atomic flag goes
 * from false to true before a post, and callers that find it already true skip theirs. The
 * receiver clears the flag when it runs, and a refused post clears it here, so later requests can
 * get through.
 */
#include "viewer/CursorRoute.h"

#include "foundation/Logger.h"

namespace quendix::viewer {
namespace {

constexpr const char* kTag = "Viewer";
std::atomic<int> routeCalls{0};

// Sets `flag` from false to true; true when this call did it.
bool raise(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

}  // namespace

bool cursorRoute(const void* session, int32_t activeDisplay, const SubViewerCursorList& all,
                 int32_t x, int32_t y, bool visible, int32_t displayIndex) {
  // The first entry of this session for the display wins; further matches only raise the owned
  // count in the log line.
  SubViewerCursor* match = nullptr;
  size_t owned = 0;
  for (const auto& sv : all) {
    if (!sv || sv->session != session) continue;
    ++owned;
    if (!match && sv->displayIndex == displayIndex) match = sv.get();
  }
  int expected = routeCalls.fetch_add(1) + 1;
  if (expected >= kCursorRouteLogEvery) {
    // Only the caller that reaches the mark resets the counter, so no line is lost or doubled.
    if (routeCalls.compare_exchange_strong(expected, 0)) {
      QLOG(1, kTag,
           "CursorRoute: di=%d activeIdx=%d x=%d y=%d vis=%d svMatch=%d ownedCount=%zu "
           "totalCount=%zu",
           displayIndex, activeDisplay, x, y, visible ? 1 : 0, match ? 1 : 0, owned, all.size());
    }
  }
  // With no controller, activeDisplay -1 counts as 0, so news for display 0 ends here and news for
  // display 1 goes on.
  if (displayIndex == (activeDisplay < 0 ? 0 : activeDisplay)) return false;
  if (!match) return false;
  // Stored before the flag is tried, so a move that finds a task already on its way still leaves
  // its newer position for that task.
  match->x.store(x, std::memory_order_relaxed);
  match->y.store(y, std::memory_order_relaxed);
  match->visible.store(visible, std::memory_order_relaxed);
  if (!match->hasWindow.load() || !raise(match->cursorMoved)) return false;
  if (match->postCursorMoved && match->postCursorMoved()) return true;
  // A refused post would otherwise leave the flag set and the window deaf to later moves.
  match->cursorMoved.store(false);
  return false;
}

void CursorRepaintRegistry::setMainPoster(PostFn post) {
  std::lock_guard lock(mainMutex_);
  mainPost_ = std::move(post);
  // A flag left over from the previous poster would hold back the first post to the new one.
  mainPending_.store(false);
}

void CursorRepaintRegistry::postMain() {
  std::lock_guard lock(mainMutex_);
  if (!mainPost_ || !raise(mainPending_)) return;
  // The poster runs with mainMutex_ held, so it must not call back into setMainPoster or the
  // repaint requests.
  if (!mainPost_()) mainPending_.store(false);
}

// Callers hold registryMutex_, which keeps the entry alive during the post.
void CursorRepaintRegistry::postEntry(const Entry& entry) {
  if (!entry.post || !raise(*entry.pending)) return;
  if (!entry.post()) entry.pending->store(false);
}

void CursorRepaintRegistry::requestRepaint() {
  postMain();
  std::lock_guard lock(registryMutex_);
  for (const auto& [display, entry] : entries_) postEntry(entry);
}

void CursorRepaintRegistry::requestRepaintForDisplay(int32_t displayIndex, int32_t activeDisplay) {
  if (displayIndex < 0) return;
  if (displayIndex == activeDisplay) {
    postMain();
    return;
  }
  std::lock_guard lock(registryMutex_);
  if (auto it = entries_.find(displayIndex); it != entries_.end()) postEntry(it->second);
}

void CursorRepaintRegistry::clearSubViewerRepaintPending(int32_t displayIndex) {
  std::lock_guard lock(registryMutex_);
  // Uses find rather than operator[], which would create an entry for an unregistered display.
  if (auto it = entries_.find(displayIndex); it != entries_.end()) it->second.pending->store(false);
}

void CursorRepaintRegistry::registerSubViewerWindow(int32_t displayIndex, PostFn post) {
  std::lock_guard lock(registryMutex_);
  Entry& entry = entries_[displayIndex];
  entry.post = std::move(post);
  entry.pending->store(false);
}

void CursorRepaintRegistry::unregisterSubViewerWindows(int32_t displayIndex) {
  std::lock_guard lock(registryMutex_);
  entries_.erase(displayIndex);
}

bool CursorRepaintRegistry::subViewerRepaintPending(int32_t displayIndex) const {
  std::lock_guard lock(registryMutex_);
  const auto it = entries_.find(displayIndex);
  return it != entries_.end() && it->second.pending->load();
}

}  // namespace quendix::viewer
