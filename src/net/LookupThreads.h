#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quendix::net {

// Threads that run blocking name lookups. The system resolver can hold a lookup for many
// seconds (a name whose servers never answer) and cannot be interrupted: whoever waits for one
// may give up and go, leaving the thread here. A thread touches only what its work shares with
// the waiter. Each is joined once its work has finished (when the next one starts or this
// registry goes); one still running when the registry goes (the process's exit) is detached,
// so the exit never waits for a resolver's time-out. Thread-safe.
class LookupThreads {
 public:
  explicit LookupThreads(size_t maxRunning) : maxRunning_(maxRunning) {}
  ~LookupThreads();
  LookupThreads(const LookupThreads&) = delete;
  LookupThreads& operator=(const LookupThreads&) = delete;

  // Runs `work` on a thread of its own. `finished` tells whether that work has handed its
  // result over (it is asked under this registry's lock, and may take the work's own). False,
  // and nothing runs, when `maxRunning` lookups still run or no thread could be started.
  bool start(std::function<void()> work, std::function<bool()> finished);

 private:
  struct Entry {
    std::function<bool()> finished;
    std::thread thread;
  };
  const size_t maxRunning_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace quendix::net
