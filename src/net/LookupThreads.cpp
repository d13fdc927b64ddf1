#include "net/LookupThreads.h"

#include <system_error>
#include <utility>

namespace quendix::net {

LookupThreads::~LookupThreads() {
  std::vector<Entry> running;
  {
    std::lock_guard lock(mutex_);
    running.swap(entries_);
  }
  // A lookup the resolver still holds would keep the process's exit waiting for its time-out
  // (seconds): it is left to end on its own, touching only what its work shares.
  for (Entry& entry : running) {
    if (entry.finished()) {
      entry.thread.join();
    } else {
      entry.thread.detach();
    }
  }
}

bool LookupThreads::start(std::function<void()> work, std::function<bool()> finished) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [](Entry& entry) {
    if (!entry.finished()) return false;
    entry.thread.join();  // the work has handed its result over: this returns at once
    return true;
  });
  if (entries_.size() >= maxRunning_) return false;
  entries_.reserve(entries_.size() + 1);  // the push below cannot throw past a started thread
  std::thread thread;
  try {
    thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    return false;
  }
  entries_.push_back(Entry{std::move(finished), std::move(thread)});
  return true;
}

}  // namespace quendix::net
