#pragma once

#include <chrono>
#include <thread>

namespace quendix::testing {

// True once `done()` holds, checked every 2 ms until `limit` has passed.
template <typename Predicate>
bool within(std::chrono::milliseconds limit, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace quendix::testing
