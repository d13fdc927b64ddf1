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
  EventLoopState() = default;
  ~EventLoopState();
  EventLoopState(const EventLoopState&) = delete;
  EventLoopState& operator=(const EventLoopState&) = delete;

  std::mutex mutex;  // guards tasks and open
  std::deque<Task> tasks;
  bool open = true;  // cleared by ~EventLoop before the display closes
  // An eventfd that ends the loop's wait. Posting threads write only to it, never to the
  // display: a write to a display that has gone makes the windowing library end the process
  // from the writing thread. Lives as long as the state (a Poster may outlive the loop).
  int wakeFd = -1;
  // Set while a wake is on its way, so a burst of posts wakes the loop only once.
  std::atomic<bool> wakePending{false};
  // GUI thread only: the display connection's descriptor, known once a window exists; -1 before.
  int displayFd = -1;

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
