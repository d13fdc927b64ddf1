#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/SignalingClient.h"

namespace quendix::test {

// Collects what a SignalingClient hands to its handlers, from any thread.
class EventRecorder {
 public:
  struct Event {
    std::string type;
    nlohmann::json payload;
  };

  // Registers a recording handler for each type.
  void attach(net::SignalingClient& client, const std::vector<std::string>& types) {
    for (const std::string& type : types) {
      client.on(type, [this, type](const nlohmann::json& payload) { add(type, payload); });
    }
  }

  void add(const std::string& type, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({type, payload});
    changed_.notify_all();
  }

  // Waits for the n-th event of `type` (1-based) and returns it; an "absent" event on time-out.
  Event waitFor(const std::string& type, size_t n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    Event found{"absent", nullptr};
    changed_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const Event& event : events_) {
        if (event.type == type && ++seen == n) {
          found = event;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  size_t count(const std::string& type) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const Event& event : events_) n += event.type == type ? 1 : 0;
    return n;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Captures the log lines of one tag while it lives (verbose level).
class LogCapture {
 public:
  explicit LogCapture(std::string tag);
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  bool waitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string tag_;
  int previousLevel_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace quendix::test
