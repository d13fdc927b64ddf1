// The content-class poller: twice a second each streamed display's smoothed changed-area
// fraction is classified (text, motion, mixed). One joined thread per streaming session; it
// looks the session up by id at every pass and keeps no pointer across its wait.
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "host/HostServer.h"

namespace quendix::host {

namespace {
constexpr const char* kTag = "Capture";
constexpr int64_t kDiagIntervalMs = 5000;
constexpr size_t kDiagPieceBytes = 96;
}  // namespace

// The stop signal the thread waits on; shared so that the wait touches no session.
struct DdaStatsStop {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<bool> finished{false};
};

// Per session, under the sessions lock. The class of a further display lives as long as its
// target: the key holds the target id and its capture.
struct HostServer::ContentPollers {
  struct Poller {
    std::thread thread;
    std::shared_ptr<DdaStatsStop> stop;  // null: never started
    bool running = false;                // the run flag
    uint32_t generation = 0;
    ContentClassState primary;  // never reset while the session exists
    std::map<std::pair<std::string, int32_t>, ContentClassState> secondary;
    int64_t lastMultiDisplayDiagMs = 0;
  };
  std::map<std::string, Poller> pollers;

  ~ContentPollers() {
    for (auto& [sid, p] : pollers) {
      if (p.stop) {
        std::lock_guard lock(p.stop->mutex);
        p.stop->stop = true;
      }
      if (p.stop) p.stop->wake.notify_all();
    }
    for (auto& [sid, p] : pollers) {
      if (p.thread.joinable()) p.thread.join();
    }
  }
};

void HostServer::ContentPollersDeleter::operator()(ContentPollers* p) const { delete p; }

HostServer::ContentPollers* HostServer::makeContentPollers() { return new ContentPollers(); }

namespace {

void signalStop(const std::shared_ptr<DdaStatsStop>& stop) {
  if (!stop) return;
  {
    std::lock_guard lock(stop->mutex);
    stop->stop = true;
  }
  stop->wake.notify_all();
}

// Pollers never start or stop pollers themselves, so these are never the calling thread.
void joinPollers(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

void HostServer::startDdaStatsPoller(const std::string& sid) {
  std::vector<std::thread> done;
  {
    SessionLock lock(sessionsMutex_);
    if (!findLocked(sid)) return;
    // Pollers of sessions that are gone have ended (or end at their next pass): collect them.
    for (auto it = contentPollers_->pollers.begin(); it != contentPollers_->pollers.end();) {
      if (it->first != sid && !findLocked(it->first)) {
        signalStop(it->second.stop);
        if (it->second.thread.joinable()) done.push_back(std::move(it->second.thread));
        it = contentPollers_->pollers.erase(it);
      } else {
        ++it;
      }
    }
    auto& p = contentPollers_->pollers[sid];
    const bool ended = p.stop && p.stop->finished;
    if (p.running && !ended) return;
    if (p.thread.joinable()) done.push_back(std::move(p.thread));
    ++p.generation;
    p.running = true;
    p.stop = std::make_shared<DdaStatsStop>();
    if (ddaStatsThreads) {
      try {
        p.thread = std::thread([this, sid, generation = p.generation, stop = p.stop] {
          ddaStatsPollerThread(sid, generation, stop);
        });
      } catch (const std::system_error& e) {
        // The session counts as polled until it is stopped, as with a running poller.
        QLOG(1, kTag, "DDA stats poller [%s] could not start: %s", sid.c_str(), e.what());
      }
    }
  }
  joinPollers(done);
}

void HostServer::stopDdaStatsPoller(const std::string& sid) {
  std::vector<std::thread> done;
  {
    SessionLock lock(sessionsMutex_);
    auto it = contentPollers_->pollers.find(sid);
    if (it == contentPollers_->pollers.end()) return;
    it->second.running = false;
    signalStop(it->second.stop);
    if (it->second.thread.joinable()) done.push_back(std::move(it->second.thread));
    if (!findLocked(sid)) contentPollers_->pollers.erase(it);
  }
  joinPollers(done);
}

void HostServer::stopAllDdaStatsPollers() {
  std::vector<std::thread> done;
  {
    SessionLock lock(sessionsMutex_);
    for (auto it = contentPollers_->pollers.begin(); it != contentPollers_->pollers.end();) {
      it->second.running = false;
      signalStop(it->second.stop);
      if (it->second.thread.joinable()) done.push_back(std::move(it->second.thread));
      it = findLocked(it->first) ? std::next(it) : contentPollers_->pollers.erase(it);
    }
  }
  joinPollers(done);
}

uint32_t HostServer::ddaStatsGeneration(const std::string& sid) const {
  SessionLock lock(sessionsMutex_);
  auto it = contentPollers_->pollers.find(sid);
  return it == contentPollers_->pollers.end() ? 0 : it->second.generation;
}

ContentClassState HostServer::contentClassState(const std::string& sid) const {
  SessionLock lock(sessionsMutex_);
  auto it = contentPollers_->pollers.find(sid);
  return it == contentPollers_->pollers.end() ? ContentClassState{} : it->second.primary;
}

void HostServer::ddaStatsPollerThread(const std::string& sid, uint32_t generation,
                                      std::shared_ptr<DdaStatsStop> stop) {
  for (;;) {
    {
      std::unique_lock lock(stop->mutex);
      if (stop->wake.wait_for(lock, std::chrono::milliseconds(ddaStatsPeriodMs),
                              [&] { return stop->stop; })) {
        break;
      }
    }
    if (!ddaStatsPass(sid, generation, nowMs())) break;
  }
  stop->finished = true;
}

bool HostServer::ddaStatsPass(const std::string& sid, uint32_t generation, int64_t now) {
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  auto it = contentPollers_->pollers.find(sid);
  // A stream that stopped ends its poller even when nobody stopped it.
  if (!s || !s->streaming || it == contentPollers_->pollers.end() || !it->second.running) {
    return false;
  }
  auto& p = it->second;
  if (generation != p.generation) {
    QLOG(1, kTag, "DDA stats poller [%s] gen %u stale (current %u) — exiting", sid.c_str(),
         generation, p.generation);
    return false;
  }
  if (s->primaryCaptureId < 0) return true;
  const auto statsOf = [this](int32_t captureId) {
    return lifecycleHooks.captureStats ? lifecycleHooks.captureStats(captureId) : CaptureStats{};
  };

  // A display classed as motion is motion evidence for its encoder until the next passes:
  // capture alone cannot tell a video from a burst of UI changes, the class's one-second hold can.
  const auto holdMotion = [&](int32_t captureId, const std::string& targetSid, uint8_t cls) {
    if (cls == kContentMotion && lifecycleHooks.holdMotionHint) {
      lifecycleHooks.holdMotionHint(captureId, targetSid, int64_t{ddaStatsPeriodMs} * 3);
    }
  };
  const CaptureStats main = statsOf(s->primaryCaptureId);
  const ContentClassResult r = classifyCapture(p.primary, main.dirtyRatio, main.contentSeq, now);
  s->contentClass = p.primary.contentClass;
  holdMotion(s->primaryCaptureId, sid, s->contentClass);
  if (r.changed) {
    QLOG(1, kTag,
         "CONTENT-CLASS sid=%s display=%d target=primary old=%s new=%s avgDirty=%.4f reason=%s",
         sid.c_str(), s->displayIndex, contentClassName(r.oldClass), contentClassName(r.newClass),
         static_cast<double>(r.avgDirty), r.reason);
  }

  std::map<std::pair<std::string, int32_t>, ContentClassState> live;
  for (auto& target : s->secondaryTargets) {
    if (target.captureId < 0) continue;
    const auto key = std::make_pair(target.targetId, target.captureId);
    ContentClassState state;
    if (auto found = p.secondary.find(key); found != p.secondary.end()) state = found->second;
    const CaptureStats stats = statsOf(target.captureId);
    const ContentClassResult tr = classifyCapture(state, stats.dirtyRatio, stats.contentSeq, now);
    target.contentClass = state.contentClass;
    holdMotion(target.captureId, target.targetId, state.contentClass);
    live[key] = state;
    if (tr.changed) {
      QLOG(1, kTag,
           "CONTENT-CLASS sid=%s display=%u target=secondary old=%s new=%s avgDirty=%.4f "
           "reason=%s",
           sid.c_str(), static_cast<unsigned>(target.displayIndex), contentClassName(tr.oldClass),
           contentClassName(tr.newClass), static_cast<double>(tr.avgDirty), tr.reason);
    }
  }
  p.secondary = std::move(live);

  if (!s->secondaryTargets.empty() && now - p.lastMultiDisplayDiagMs >= kDiagIntervalMs) {
    std::string suffix;
    for (const auto& target : s->secondaryTargets) {
      if (target.captureId < 0) continue;
      char piece[kDiagPieceBytes];
      std::snprintf(piece, sizeof piece, " [d=%d frac=%.4f]", static_cast<int>(target.displayIndex),
                    static_cast<double>(statsOf(target.captureId).dirtyRatio));
      suffix += piece;
    }
    QLOG(1, kTag, "DIAG content multi-display sid=%s primary[d=%d frac=%.4f]%s", sid.c_str(),
         s->displayIndex, static_cast<double>(main.dirtyRatio), suffix.c_str());
    p.lastMultiDisplayDiagMs = now;
  }
  return true;
}

}  // namespace quendix::host
