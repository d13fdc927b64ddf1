#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "foundation/LogLimit.h"

namespace quendix::service {

// Tasks for the service's one worker thread. Producers (signaling and peer threads) hold it
// shared, so a late callback after the service has gone finds a closed queue, never a freed
// object. Run in the order posted.
//
// Bounded so that no viewer can crowd out anyone else: the service's own tasks (signaling,
// GUI) have a share of their own; each viewer's tasks have their own, of which input events
// may take only a part. Every drop is counted by kind.
//
// A viewer's input events posted with postInput are read, so that a stalled worker never
// leaves a key or button held on the host: queued pointer moves collapse into the latest and
// queued scrolls into one (their deltas added); a release whose press was taken is always
// taken, beyond the share; a press that must go (refused, or pushed out by a control task)
// takes its release with it. Moves and scrolls go first when room is needed.
class TaskQueue {
 public:
  enum class Kind { kControl, kInput };
  struct Dropped {
    uint64_t service = 0;        // the service's own tasks
    uint64_t viewerControl = 0;  // viewers' control tasks
    uint64_t viewerInput = 0;    // viewers' input events
  };
  // What the queue reads of an input event.
  enum class InputClass { kOther, kMotion, kScroll, kPress, kRelease };
  struct InputEvent {
    InputClass kind = InputClass::kOther;
    std::string key;  // a press's or release's key or button ("key:KeyA", "button:0")
  };
  [[nodiscard]] static InputEvent classify(const nlohmann::json& message);
  using InputRunner = std::function<void(const nlohmann::json& message)>;

  static constexpr size_t kLimit = 4096;             // the service's own tasks
  static constexpr size_t kViewerLimit = 1024;       // one viewer's tasks
  static constexpr size_t kViewerInputLimit = 256;   // of them, input events
  static constexpr size_t kViewersLimit = 16384;     // all viewers' tasks together
  static constexpr size_t kMaxHeld = 64;             // keys and buttons one viewer holds down

  TaskQueue();
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // A task of the service itself.
  bool post(std::function<void()> task);
  // A task that viewer `viewer` caused. An input event posted here is not read (kOther).
  bool post(const std::string& viewer, Kind kind, std::function<void()> task);
  // The input event `message` of viewer `viewer`; the worker runs `run(message)`. True when
  // it was queued or merged into a queued one.
  bool postInput(const std::string& viewer, nlohmann::json message, InputRunner run);
  // Runs `task` on the worker after `delay` (not counted against the limit; a few at most).
  bool postAfter(std::chrono::milliseconds delay, std::function<void()> task);
  // Blocks until a task is due or close(); false once closed. The task handed out last counts
  // as running until the next call.
  bool take(std::function<void()>& task);
  void close();
  uint64_t dropped() const;
  Dropped droppedByKind() const;

  // The longest any live queue's worker has been inside one task taken from it, in ms (0: none
  // is busy); for the process's watchdog.
  [[nodiscard]] static int64_t longestBusyMs();

 private:
  struct Entry {
    std::function<void()> task;
    std::string viewer;  // empty: the service's own
    Kind kind = Kind::kControl;
    // Read input events only.
    nlohmann::json message;
    InputRunner run;
    InputEvent event;
    bool opens = false;  // a press of a key that was not held when it was taken
  };
  using Iter = std::list<Entry>::iterator;
  struct Share {
    size_t tasks = 0;
    std::deque<Iter> inputs;              // its queued input events, oldest first
    std::set<std::string> held;           // pressed by a taken press, not yet released
    std::set<std::string> pressDropped;   // a press went: its release goes too
    [[nodiscard]] bool idle() const { return tasks == 0 && held.empty() && pressDropped.empty(); }
  };
  Share& shareLocked(const std::string& viewer);
  [[nodiscard]] bool roomLocked(const Share& share, Kind kind) const;
  // Pushes out the viewer's oldest queued input event of the cheapest sort: moves and scrolls,
  // then other events, repeated presses, then a press with everything of its key up to its
  // release. Never a release. False when there is nothing to push out; `movesOnly` limits it
  // to moves and scrolls.
  bool evictInputLocked(const std::string& viewer, Share& share, bool movesOnly);
  void eraseLocked(Share& share, size_t inputIndex);
  void pushLocked(Entry entry, Share& share);
  void dropLocked(const std::string& viewer, Kind kind, Share& share);
  void logDropLocked(const std::string& viewer, Kind kind);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::list<Entry> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_;
  std::map<std::string, Share> shares_;  // viewers with queued tasks or held keys
  size_t serviceTasks_ = 0;
  size_t viewerTasks_ = 0;
  bool closed_ = false;
  Dropped dropped_;
  LogLimit dropLog_;  // under mutex_
  int64_t busySinceNs_ = 0;    // under mutex_; 0 while the worker waits
};

}  // namespace quendix::service
