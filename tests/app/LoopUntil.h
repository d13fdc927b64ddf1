// Runs a GUI event loop until a condition holds, for fixtures that drive windows and workers.
#pragma once

#include <chrono>
#include <functional>

#include "platform/gui/EventLoop.h"

namespace quendix::testing {

// Runs `loop` until `done` holds (checked every `tick`) or `bound` passes; says whether it held.
inline bool runLoopUntil(platform::gui::EventLoop& loop, const std::function<bool()>& done,
                         std::chrono::milliseconds bound = std::chrono::seconds(20),
                         std::chrono::milliseconds tick = std::chrono::milliseconds(10)) {
  if (done()) return true;
  constexpr platform::gui::EventLoop::TimerId kTimer = 0x7E5710FF;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool met = false;
  loop.setTimer(kTimer, tick, [&] {
    if (done()) {
      met = true;
      loop.quit(0);
    } else if (std::chrono::steady_clock::now() > deadline) {
      loop.quit(0);
    }
  });
  loop.run();
  loop.killTimer(kTimer);
  return met;
}

}  // namespace quendix::testing
