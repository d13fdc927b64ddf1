#pragma once

// Internal to platform/gui: the state that an EventLoop shares with its Posters and Windows.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/gui/Task.h"

namespace quendix::platform::gui {

class Window;

struct EventLoopState {
  std::mutex mutex;  // guards tasks and open
  std::deque<Task> tasks;
  bool open = true;  // cleared by ~EventLoop before the display closes
  uint32_t wakeEventType = 0;
  // Set while a wake event is on its way, so a burst of posts wakes the loop only once.
  std::atomic<bool> wakePending{false};

  std::atomic<bool> quitRequested{false};
  std::atomic<int> quitCode{0};
  std::atomic<bool> displayLost{false};

  std::thread::id guiThread;
  // GUI thread only: live windows by their native window id.
  std::unordered_map<uint32_t, Window*> windows;
  // GUI thread only: the keyboard layout's right Alt is AltGr (asked again on keymap changes).
  bool rightAltIsAltGr = false;
};

// Makes a broken connection of `display` (the windowing library's) end the loop of `state`
// instead of the process. Window creation calls it with the display of each new window.
void watchDisplayLoss(void* display, EventLoopState& state);

}  // namespace quendix::platform::gui
