#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace quendix::net {

// How an owned worker thread waits between sends: returns false, at once, when stop is
// requested. Tests substitute one that counts and does not wait.
using StopSleeper = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

inline bool sleepUnlessStopped(std::stop_token token, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace quendix::net
