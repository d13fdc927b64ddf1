#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "net/LogRateLimit.h"

namespace quendix::service {

// Tasks for the service's one worker thread. Producers (signaling and peer threads) hold it
// shared, so a late callback after the service has gone finds a closed queue, never a freed
// object. Run in the order posted.
//
// Bounded so that no viewer can crowd out anyone else: the service's own tasks (signaling,
// GUI) have a share of their own; each viewer's tasks have their own, of which input events
// may take only a part. A viewer's control task that finds its share full pushes out that
// viewer's oldest queued input event; only without one is it dropped itself. Every drop is
// counted by kind.
class TaskQueue {
 public:
  enum class Kind { kControl, kInput };
  struct Dropped {
    uint64_t service = 0;        // the service's own tasks
    uint64_t viewerControl = 0;  // viewers' control tasks
    uint64_t viewerInput = 0;    // viewers' input events
  };

  static constexpr size_t kLimit = 4096;             // the service's own tasks
  static constexpr size_t kViewerLimit = 1024;       // one viewer's tasks
  static constexpr size_t kViewerInputLimit = 256;   // of them, input events
  static constexpr size_t kViewersLimit = 16384;     // all viewers' tasks together

  // A task of the service itself.
  bool post(std::function<void()> task);
  // A task that viewer `viewer` caused.
  bool post(const std::string& viewer, Kind kind, std::function<void()> task);
  // Runs `task` on the worker after `delay` (not counted against the limit; a few at most).
  bool postAfter(std::chrono::milliseconds delay, std::function<void()> task);
  // Blocks until a task is due or close(); false once closed.
  bool take(std::function<void()>& task);
  void close();
  uint64_t dropped() const;
  Dropped droppedByKind() const;

 private:
  struct Entry {
    std::function<void()> task;
    std::string viewer;  // empty: the service's own
    Kind kind = Kind::kControl;
  };
  struct Share {
    size_t tasks = 0;
    size_t inputs = 0;
  };
  bool admitViewerLocked(const std::string& viewer, Kind kind, Share& share);
  void logDropLocked(const std::string& viewer, Kind kind);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Entry> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_;
  std::map<std::string, Share> shares_;  // viewers with queued tasks
  size_t serviceTasks_ = 0;
  size_t viewerTasks_ = 0;
  bool closed_ = false;
  Dropped dropped_;
  net::LogRateLimit dropLog_;  // under mutex_
};

}  // namespace quendix::service
