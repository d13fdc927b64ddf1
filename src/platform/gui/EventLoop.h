#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/gui/Task.h"

namespace quendix::platform::gui {

class Window;
struct EventLoopState;

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// Hands tasks to one EventLoop from any thread. Copyable and cheap; it may outlive the loop
// (a detached thread may keep one): posts after the loop is gone fail and drop the task.
class Poster {
 public:
  // Any thread; never waits for the GUI thread. Tasks run on the GUI thread in the order they
  // were posted. False when the loop is gone or kMaxPendingTasks are already waiting; the task
  // (and the payload it owns) is then destroyed on the calling thread.
  [[nodiscard]] bool post(Task task) const;

 private:
  friend class EventLoop;
  explicit Poster(std::shared_ptr<EventLoopState> state) : state_(std::move(state)) {}
  std::shared_ptr<EventLoopState> state_;
};

// The GUI thread's event loop: window events, posted tasks and timers, all dispatched on the
// thread that created the loop. One loop per process (the windowing system allows one).
class EventLoop {
 public:
  using TimerId = uint32_t;

  // A bound on waiting tasks so that a stalled GUI thread cannot make posting threads grow
  // memory without limit; far above what a healthy loop ever holds.
  static constexpr size_t kMaxPendingTasks = 10000;

  // Opens the display and makes the calling thread the GUI thread. Returns nullptr when the
  // display cannot be opened (permanent), with the reason in *error when given. Timers read
  // `clock`, which must outlive the loop.
  [[nodiscard]] static std::unique_ptr<EventLoop> create(std::string* error = nullptr,
                                                         const Clock& clock = systemClock());
  // GUI thread. Every window must be destroyed first. Tasks still waiting are destroyed
  // without running.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread; see Poster::post.
  [[nodiscard]] bool post(Task task) { return poster().post(std::move(task)); }
  [[nodiscard]] Poster poster() const { return Poster(state_); }

  // GUI thread; blocks, dispatching window events, tasks and timers, until quit() is seen.
  // Returns the exit code given to quit(). Tasks posted but not yet run stay queued.
  int run();
  // Any thread. Makes run() return `exitCode` once the event or task in hand is done.
  void quit(int exitCode);
  // The connection to the display broke (its server ended or the link to it failed): run()
  // returns then, with 1 unless a quit came first, instead of the process ending inside the
  // windowing library. Windows made afterwards do nothing on screen.
  [[nodiscard]] bool displayLost() const;

  // GUI thread; a nested loop for modal windows. Dispatches window events, tasks and timers as
  // run() does until `done()` holds (true) or quit() is seen (false); a quit stays pending, so
  // the run() below returns its code once this returns. `done` is asked before each round and
  // after every task, timer and event. False at once when called off the GUI thread.
  bool runUntil(const std::function<bool()>& done);

  // GUI thread. While set, keys, text, mouse, wheel and close requests of every other window
  // are dropped (a modal window's owner must not act under it); painting, resizes and focus
  // still reach them, and a press on one of them raises the modal window, which may have gone
  // behind. Null ends it. The window must stay alive while it is set.
  void setModalWindow(const Window* window);
  [[nodiscard]] const Window* modalWindow() const { return modal_; }

  // GUI thread. While held, the keys, text, mouse, wheel and close requests of `window` are
  // dropped, not kept for later (a box modal to that window alone); painting, resizes and focus
  // still reach it. A press on the held window raises `above` when given (the box holding it).
  // Holds nest; each hold is ended by one releaseInput with what holdInput returned (0, for a
  // window already gone, holds nothing). Either window may go away while held.
  [[nodiscard]] uint32_t holdInput(const Window& window, const Window* above = nullptr);
  void releaseInput(uint32_t hold);

  // GUI thread. Calls `onFire` on the GUI thread every `interval` (at least 1 ms) until
  // killed. Setting an id that is already running replaces it and restarts its interval. A
  // timer that fell behind fires once, not once per missed interval.
  void setTimer(TimerId id, std::chrono::milliseconds interval, std::function<void()> onFire);
  // GUI thread. False when no timer has that id. Safe from inside a timer's own callback.
  bool killTimer(TimerId id);

  // GUI thread. The size of the primary display in pixels; {0, 0} when unknown.
  [[nodiscard]] ScreenSize primaryScreenSize() const;

  // GUI thread. The window of this loop that has the keyboard, else null (the owner of a
  // dialog opened from a click in it).
  [[nodiscard]] Window* focusedWindow() const;

  [[nodiscard]] bool isGuiThread() const;
  // The loop of the calling thread when it is a GUI thread, else null (for code deep in a
  // modal window that asks the user a question of its own).
  [[nodiscard]] static EventLoop* current();

 private:
  friend class Window;
  EventLoop(std::shared_ptr<EventLoopState> state, const Clock& clock);
  struct Timers;
  // Rounds of tasks, timers and events until quit() is seen (false) or `done` holds (true).
  bool loop(const std::function<bool()>* done);
  void runPendingTasks(const std::function<bool()>* done);
  void fireDueTimers(const std::function<bool()>* done);
  int waitTimeoutMs() const;
  // The next window event into `sdlEvent` (an SDL_Event), waiting up to `timeoutMs` for one
  // or for a wake; false when the wait ended without one.
  bool waitEvent(void* sdlEvent, int timeoutMs);
  void dispatch(const void* sdlEvent);
  // A press on a window whose input is dropped brings the window holding it to the front.
  void raiseBlocker(uint32_t pressedId) const;

  std::shared_ptr<EventLoopState> state_;
  const Clock& clock_;
  std::unique_ptr<Timers> timers_;
  const Window* modal_ = nullptr;
  struct Hold {
    uint32_t held = 0;   // native id of the window whose input is dropped
    uint32_t above = 0;  // native id of the window raised by a press on it (0: none)
  };
  std::vector<Hold> held_;  // once per hold, innermost last
};

}  // namespace quendix::platform::gui
