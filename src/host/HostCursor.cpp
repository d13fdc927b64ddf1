// The remote pointer: pointer reports of the captures become position, kind and image
// messages to the viewers of each display.
#include "host/HostCursor.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include "foundation/Logger.h"
#include "host_capture/CaptureInterface.h"
#include "host/HostServer.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since this form of std::equal reads as many characters from
  // b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char other than EOF.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Creates the tracking state on first use, even from the const getters. Call it with the sessions
// lock held, or two threads could both create it.
CursorTracking& HostServer::cursorLocked() const {
  if (!cursorTracking_) cursorTracking_ = std::make_shared<CursorTracking>();
  return *cursorTracking_;
}

void HostServer::setCursorSources(const CursorSources& sources) {
  SessionLock lock(sessionsMutex_);
  CursorTracking& c = cursorLocked();
  c.sources = sources;
  // Marks the sources as settled, so a later openCursorSources leaves the given ones in place.
  c.platformOpened = true;
}

void HostServer::openCursorSources(const std::string& display) {
  {
    SessionLock lock(sessionsMutex_);
    // A cheap early exit; the check is repeated after connecting, when it decides.
    if (cursorLocked().platformOpened) return;
  }
  // Connecting takes round trips: outside the lock, which the capture threads take.
  CursorSources sources;
  std::string error;
  sources.kinds = platform::openXfixesCursorKindSource(display, error);
  // A missing source is not fatal: without kinds the pointer is reported as unknown, and without a
  // window probe it never counts as being over a viewer window.
  if (!sources.kinds) QLOG(1, kTag, "Cursor kinds unavailable: %s", error.c_str());
  error.clear();
  sources.windows = platform::openXcbWindowProbe(display, error);
  if (!sources.windows) QLOG(1, kTag, "Cursor window probe unavailable: %s", error.c_str());
  SessionLock lock(sessionsMutex_);
  CursorTracking& c = cursorLocked();
  // Other sources may have been installed while this call was connecting. The first to arrive
  // stay, and the ones opened here are released.
  if (c.platformOpened) return;
  c.sources = std::move(sources);
  // Set even when neither source could be opened, so later calls do not try again.
  c.platformOpened = true;
}

// Returns a copy, so the caller may read it without the lock; a display that has not reported yet
// gives a default state.
CursorShapeState HostServer::cursorShapeState(int32_t displayIndex) const {
  SessionLock lock(sessionsMutex_);
  const CursorTracking& c = cursorLocked();
  auto it = c.shapes.find(displayIndex);
  return it == c.shapes.end() ? CursorShapeState{} : it->second;
}

CursorKindState HostServer::cursorKindState(int32_t displayIndex) const {
  SessionLock lock(sessionsMutex_);
  const CursorTracking& c = cursorLocked();
  auto it = c.kinds.find(displayIndex);
  return it == c.kinds.end() ? CursorKindState{} : it->second;
}

// Drops just the cached display origins, which the next report with viewers reads anew. Shapes,
// kinds and their revisions stay, so viewers see the numbering continue.
void HostServer::resetCursorTracking() {
  SessionLock lock(sessionsMutex_);
  cursorLocked().origins.clear();
}

bool HostServer::sessionShowsDisplay(const HostSession& s, int32_t displayIndex) const {
  if (s.displayIndex == displayIndex) return true;
  return std::any_of(
      s.secondaryTargets.begin(), s.secondaryTargets.end(),
      [&](const SecondaryDisplayTarget& t) { return t.displayIndex == displayIndex; });
}

bool HostServer::isViewerProcessLocked(uint32_t pid) {
  if (pid == 0) return false;
  CursorTracking& c = cursorLocked();
  platform::WindowProbe* probe = c.sources.windows.get();
  if (!probe) return false;
  // A remembered viewer counts while its pid still names the same process (same start time).
  const std::optional<uint64_t> start = probe->processStartTime(pid);
  // With no start time the process cannot be told apart from a later one using the same pid, so
  // the answer is no.
  if (!start) return false;
  // Spares the name lookup on repeated reports. If pid 400 was remembered with start time 7 and
  // now has 9, it goes through the name check again.
  if (pid == c.viewerPid && *start == c.viewerStartTime) return true;
  if (!equalsNoCase(probe->processImageName(pid), kViewerProcessName)) return false;
  // One process is remembered at a time; a second viewer process takes the place of the first.
  c.viewerPid = pid;
  c.viewerStartTime = *start;
  return true;
}

bool HostServer::isCursorOverViewerWindowLocked(int32_t x, int32_t y) {
  platform::WindowProbe* probe = cursorLocked().sources.windows.get();
  if (!probe) return false;
  const std::optional<platform::WindowAtPoint> w = probe->windowAt(x, y);
  if (!w || w->pid == 0 || !isViewerProcessLocked(w->pid)) return false;
  if (!w->viewable || w->width <= 0 || w->height <= 0) return false;
  // The right and bottom edges are outside: a window at left 100 with width 50 covers x from 100
  // to 149.
  return x >= w->left && x - w->left < w->width && y >= w->top && y - w->top < w->height;
}

// Takes one pointer report through to the viewers: record shape and kind, build one message, pick
// the sessions showing the display, then send position and, where due, the image. The lock is held
// throughout, which keeps the session pointers gathered on the way valid.
void HostServer::onCaptureFrameData(int32_t d, FrameData&& report) {
  SessionLock lock(sessionsMutex_);
  CursorTracking& c = cursorLocked();
  const int64_t nowNs = clock_.steadyNs();
  const int64_t nowMs = nowNs / 1000000;

  // Entries of sessions that have gone (or were replaced) are dropped with their links.
  for (auto it = c.viewers.begin(); it != c.viewers.end();) {
    auto s = sessions_.find(it->first);
    if (s == sessions_.end() || s->second.get() != it->second.session) {
      it = c.viewers.erase(it);
    } else {
      ++it;
    }
  }

  CursorShapeState& s = c.shapes[d];
  s.x = report.pointerX;
  s.y = report.pointerY;
  s.visible = report.visible;
  s.positionSeen = true;
  bool changed = false;
  // Only a committed shape counts as a change. The two rejected cases are logged, and the position
  // is still sent on.
  switch (commitCursorShape(s, report)) {
    case CursorCommit::kOversize:
      QLOG(1, kTag,
           "cursor-shape-oversize session=- display=%d revision=%llu width=%u height=%u max=%u "
           "reason=dxgi-out-of-range",
           d, static_cast<unsigned long long>(s.revision), report.shapeWidth, report.shapeHeight,
           kCursorMaxSide);
      break;
    case CursorCommit::kSizeMismatch:
      QLOG(1, kTag,
           "cursor-shape-validate-fail session=- display=%d revision=%llu width=%u height=%u "
           "bytes=%zu reason=size-mismatch",
           d, static_cast<unsigned long long>(s.revision), report.shapeWidth, report.shapeHeight,
           report.pixels.size());
      break;
    case CursorCommit::kCommitted:
      changed = true;
      break;
    default:
      break;
  }

  CursorKindState& k = c.kinds[d];
  const uint8_t kind =
      c.sources.kinds ? cursorKindFromX11Name(c.sources.kinds->currentName()) : kCursorKindUnknown;
  // The test for revision 0 gives a display its first revision even when its kind equals the
  // default one.
  if (kind != k.kind || k.kindRevision == 0) {
    k.kind = kind;
    k.kindRevision = nextCursorRevision(k.kindRevision);
  }

  const nlohmann::json message =
      remoteCursorMessage(d, report.pointerX, report.pointerY, report.visible,
                          s.valid ? s.revision : 0, cursorKindName(k.kind), k.kindRevision);
  // Decided once per report, before sending, so viewers of the same display do not use up each
  // other's turn. The gap is counted per display; 0 means no image has been sent yet.
  const bool sendAllowed = s.lastShapeSendNs == 0 || nowNs - s.lastShapeSendNs > kCursorSendGapNs;

  CursorShapeStats& st = c.stats[d];
  if (st.windowStartMs == 0) st.windowStartMs = nowMs;
  ++st.events;
  if (changed) ++st.revisions;

  std::vector<std::pair<const std::string*, HostSession*>> viewers;
  for (auto& [sid, session] : sessions_) {
    if (!session->streaming || !session->peer || !sessionShowsDisplay(*session, d)) continue;
    auto v = c.viewers.find(sid);
    // Only a viewer that asked for the pointer to be hidden is left out. One with no entry yet
    // still gets positions.
    if (v != c.viewers.end() && v->second.session == session.get() && !v->second.pointerShown)
      continue;
    viewers.emplace_back(&sid, session.get());
  }

  bool overViewer = false;
  if (!viewers.empty()) {
    int32_t left = 0;
    int32_t top = 0;
    if (auto o = c.origins.find(d); o != c.origins.end()) {
      left = o->second.first;
      top = o->second.second;
    } else {
      // A display missing from the list is taken to start at 0,0, but that is not cached, so the
      // next report asks again.
      for (const DisplayInfo& info : capture_.CaptureListDisplays()) {
        if (info.index != d) continue;
        left = info.left;
        top = info.top;
        c.origins[d] = {left, top};
        break;
      }
    }
    // Once per report, whatever the number of viewers.
    overViewer = isCursorOverViewerWindowLocked(left + report.pointerX, top + report.pointerY);
  }

  bool imageSent = false;
  for (auto& [sidPtr, session] : viewers) {
    const std::string& sid = *sidPtr;
    if (overViewer) {
      // Changes a copy: the stored kind and its revision stay as they are, and the override ends
      // once the pointer leaves the viewer window.
      nlohmann::json m = message;
      m["cursorKind"] = cursorKindName(kCursorKindNotAllowed);
      m["cursorKindRevision"] = nextCursorRevision(k.kindRevision);
      session->peer->sendInput(m);
    } else {
      session->peer->sendInput(message);
    }
    auto v = c.viewers.find(sid);
    // Viewers that did not announce shape support get the position message alone.
    if (v == c.viewers.end() || !v->second.cursorShapeCapable || !s.valid) continue;
    CursorShapeLink* link = v->second.link.get();
    // Without a link of its own the viewer is served through its peer, if that also implements the
    // link; otherwise the cast gives null and the send below counts as failed.
    if (!link) link = dynamic_cast<CursorShapeLink*>(session->peer.get());
    // A display not sent before reads as 0 here, which also selects the "first-commit" reason in
    // the log.
    const uint64_t last = v->second.sentShapeRevisions[d];
    if (last == s.revision) continue;
    // The revision is not recorded as sent, so a later report tries again once the gap has passed.
    if (!sendAllowed) {
      ++st.capDeferred;
      continue;
    }
    ++st.sendsAttempted;
    // A failed send likewise leaves the old revision in place for a retry. It counts as attempted
    // but does not start a new gap.
    if (!link || !streamCursorShape(static_cast<uint32_t>(d), s.shape, *link)) continue;
    v->second.sentShapeRevisions[d] = s.revision;
    ++st.sendsSent;
    // Four bytes a pixel: a 32 by 32 image adds 4096.
    st.bytes += static_cast<uint64_t>(s.shape.width) * s.shape.height * 4;
    imageSent = true;
    QLOG(1, kTag,
         "cursor-shape-commit session=%s display=%d revision=%llu width=%u height=%u reason=%s",
         sid.c_str(), d, static_cast<unsigned long long>(s.revision), s.shape.width, s.shape.height,
         last != 0 ? "shape-changed" : "first-commit");
  }
  // Set after the loop, and only if an image really went out, so the gap runs from the last
  // successful send.
  if (imageSent) s.lastShapeSendNs = nowNs;

  // Checked only when a report arrives, so a still pointer can stretch the window. The rates use
  // its real length: 50 events in 2000 ms give 25.0 a second.
  if (nowMs - st.windowStartMs >= kCursorSummaryWindowMs) {
    const int64_t w = nowMs - st.windowStartMs;
    const double secs = static_cast<double>(w) / 1000.0;
    QLOG(1, kTag,
         "[cursor-shape-sum] display=%d windowMs=%lld events/s=%.1f revisions/s=%.1f "
         "sendsAttempted/s=%.1f sendsSent/s=%.1f capDeferred/s=%.1f bytes/s=%llu",
         d, static_cast<long long>(w), static_cast<double>(st.events) / secs,
         static_cast<double>(st.revisions) / secs, static_cast<double>(st.sendsAttempted) / secs,
         static_cast<double>(st.sendsSent) / secs, static_cast<double>(st.capDeferred) / secs,
         static_cast<unsigned long long>(st.bytes * 1000 / static_cast<uint64_t>(w)));
    st = CursorShapeStats{};
    st.windowStartMs = nowMs;
  }
}

// Gives one viewer the whole pointer state: a control message covering its displays, then their
// images. It ignores both the send gap and the revisions already sent, because the viewer may have
// lost or never had them.
void HostServer::resyncCursorShapes(const std::string& sid, const std::string& reason) {
  SessionLock lock(sessionsMutex_);
  HostSession* session = findLocked(sid);
  if (!session || !session->peer) return;
  CursorTracking& c = cursorLocked();
  auto v = c.viewers.find(sid);
  // An entry left by an earlier session with the same id does not count as this viewer's.
  if (v == c.viewers.end() || v->second.session != session || !v->second.cursorShapeCapable ||
      !v->second.pointerShown) {
    return;
  }

  // A set, so a display that is both main and secondary is described once.
  std::set<int32_t> displays;
  if (session->displayIndex >= 0) displays.insert(session->displayIndex);
  for (const SecondaryDisplayTarget& t : session->secondaryTargets) displays.insert(t.displayIndex);

  nlohmann::json states = nlohmann::json::array();
  std::string list;
  for (int32_t d : displays) {
    // These defaults go out for a display that has not reported, so the viewer still gets an entry
    // for it.
    nlohmann::json state = {{"displayIndex", d},
                            {"x", 0},
                            {"y", 0},
                            {"visible", false},
                            {"shapeRevision", 0},
                            {"cursorKind", cursorKindName(0)},
                            {"cursorKindRevision", 0}};
    uint64_t revision = 0;
    if (auto it = c.shapes.find(d); it != c.shapes.end()) {
      if (it->second.valid) revision = it->second.revision;
      if (it->second.positionSeen) {
        state["x"] = it->second.x;
        state["y"] = it->second.y;
        state["visible"] = it->second.visible;
        state["shapeRevision"] = revision;
      }
    }
    if (auto it = c.kinds.find(d); it != c.kinds.end()) {
      state["cursorKind"] = cursorKindName(it->second.kind);
      state["cursorKindRevision"] = it->second.kindRevision;
    }
    states.push_back(std::move(state));
    if (!list.empty()) list += ",";
    // For the log only, as in "0:5,1:0": display 0 at shape revision 5, display 1 without a valid
    // shape.
    list += std::to_string(d) + ":" + std::to_string(revision);
  }
  session->peer->sendControl(nlohmann::json{{"type", "cursor-state-sync"}, {"states", states}});

  CursorShapeLink* link = v->second.link.get();
  if (!link) link = dynamic_cast<CursorShapeLink*>(session->peer.get());
  for (const auto& [d, state] : c.shapes) {
    if (!state.valid || displays.count(d) == 0 || !link) continue;
    if (streamCursorShape(static_cast<uint32_t>(d), state.shape, *link)) {
      // Recorded so that the next report does not send the same image again. After a failure the
      // entry stays unchanged and onCaptureFrameData sends the image later.
      v->second.sentShapeRevisions[d] = state.revision;
    }
  }
  QLOG(1, kTag, "cursor-shape-resync session=%s reason=%s states=%zu displays=[%s]", sid.c_str(),
       reason.c_str(), states.size(), list.c_str());
}

// Arms pointer snapshots on the captures some viewer needs them from and disarms the others in
// use. Captures that no session refers to are left as they are. Call it after a change to a
// viewer's capabilities or pointer switch.
void HostServer::updateCursorSnapshotInterest() {
  SessionLock lock(sessionsMutex_);
  const CursorTracking& c = cursorLocked();
  std::set<int32_t> used;
  std::set<int32_t> watched;
  for (const auto& [sid, session] : sessions_) {
    auto v = c.viewers.find(sid);
    // The same conditions that let a viewer receive images in onCaptureFrameData; if one side
    // changes, the other has to follow.
    const bool interested = session->streaming && v != c.viewers.end() &&
                            v->second.session == session.get() && v->second.cursorShapeCapable &&
                            v->second.pointerShown;
    auto note = [&](int32_t id) {
      if (id < 0) return;
      used.insert(id);
      if (interested) watched.insert(id);
    };
    note(session->primaryCaptureId);
    for (const SecondaryDisplayTarget& t : session->secondaryTargets) note(t.captureId);
  }
  for (int32_t id : used) {
    // A capture shared by several sessions stays armed while at least one of them is interested.
    const bool armed = watched.count(id) != 0;
    if (setCursorSnapshotArmed) {
      setCursorSnapshotArmed(id, armed);
    } else {
      CaptureSetCursorSnapshotArmed(id, armed);
    }
  }
}

void HostServer::onViewerCapabilities(const std::string& sid, const nlohmann::json& message,
                                      std::shared_ptr<CursorShapeLink> link) {
  bool capable = false;
  if (message.is_object()) {
    auto it = message.find("cursorShapeV1");
    // An object without the field is a valid answer and means no support, so it switches off
    // support announced earlier. A field of the wrong type changes nothing.
    if (it != message.end()) {
      if (!it->is_boolean()) {
        if (std::string held; viewerLineAllowed(sid, "viewer-capabilities", held)) {
          QLOG(1, kTag, "viewer-capabilities [%s]: cursorShapeV1 is not a boolean — ignored%s",
               sid.c_str(), held.c_str());
        }
        return;
      }
      capable = it->get<bool>();
    }
  } else {
    if (std::string held; viewerLineAllowed(sid, "viewer-capabilities", held)) {
      QLOG(1, kTag, "viewer-capabilities [%s]: not an object — ignored%s", sid.c_str(), held.c_str());
    }
    return;
  }
  bool turnedOn = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* session = findLocked(sid);
    if (!session) return;
    CursorTracking& c = cursorLocked();
    CursorTracking::Viewer& v = c.viewers[sid];
    // The id may have been reused: capabilities, link and sent revisions of the former session
    // must not carry over to the new one.
    if (v.session != session) {
      v = CursorTracking::Viewer{};
      v.session = session;
    }
    // A null link keeps the one already stored.
    if (link) v.link = std::move(link);
    // Only the step from unsupported to supported asks for a resync; repeating the announcement
    // does not send everything again.
    turnedOn = capable && !v.cursorShapeCapable;
    v.cursorShapeCapable = capable;
    if (std::string held; viewerLineAllowed(sid, "viewer-capabilities-ok", held)) {
      QLOG(1, kTag, "viewer-capabilities [%s]: cursorShapeV1=%d%s", sid.c_str(), capable ? 1 : 0, held.c_str());
    }
    // Takes the sessions lock again while it is held here, so this relies on a mutex its owner may
    // lock repeatedly.
    updateCursorSnapshotInterest();
  }
  // The start's resync may have run before the capabilities arrived.
  if (turnedOn) resyncCursorShapes(sid, "viewer-capabilities");
}

void HostServer::onToggleCursor(const std::string& sid, const nlohmann::json& message) {
  auto it = message.is_object() ? message.find("show") : message.end();
  // A malformed request leaves the pointer as it was instead of counting as hide or show.
  if (!message.is_object() || it == message.end() || !it->is_boolean()) {
    if (std::string held; viewerLineAllowed(sid, "toggle-cursor", held)) {
      QLOG(1, kTag, "toggle-cursor [%s]: no boolean \"show\" — ignored%s", sid.c_str(), held.c_str());
    }
    return;
  }
  const bool show = it->get<bool>();
  bool resync = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* session = findLocked(sid);
    if (!session) return;
    CursorTracking& c = cursorLocked();
    // Creates the entry if the switch arrives before any capabilities, so the choice to hide is
    // kept until they come.
    CursorTracking::Viewer& v = c.viewers[sid];
    if (v.session != session) {
      v = CursorTracking::Viewer{};
      v.session = session;
    }
    // A viewer that hides the host's pointer draws nothing of it: its stream stops, and
    // showing it again starts with the whole state.
    resync = show && !v.pointerShown && v.cursorShapeCapable;
    // Must follow the resync decision, which compares the old value with the new one: a second
    // "show" in a row triggers nothing.
    v.pointerShown = show;
    if (std::string held; viewerLineAllowed(sid, "toggle-cursor-ok", held)) {
      QLOG(1, kTag, "toggle-cursor [%s]: show=%d%s", sid.c_str(), show ? 1 : 0, held.c_str());
    }
    updateCursorSnapshotInterest();
  }
  if (resync) resyncCursorShapes(sid, "toggle-cursor");
}

}  // namespace quendix::host
