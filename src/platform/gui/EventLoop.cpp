#include "platform/gui/EventLoop.h"

#include <SDL.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "platform/StopSignals.h"
#include "platform/XcbConnect.h"
#include "platform/gui/EventLoopState.h"
#include "platform/gui/Window.h"

namespace quendix::platform::gui {
namespace {

// The longest single wait; events that another thread's use of the display took off the
// connection into the library's queue are seen after this at the latest.
constexpr int kMaxWaitMs = 500;

// Any thread. Never through the windowing library: its own wake-up writes to the display on a
// connection of its own, and that write, once the server has gone, ends the process from the
// posting thread (holding the loop's lock and the library's, so the GUI thread's orderly end
// stopped on them and the exit waited for ever on the display's lock).
void wake(EventLoopState& state) {
  if (state.wakePending.exchange(true)) return;
  const uint64_t one = 1;
  if (::write(state.wakeFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // Only a counter at its limit refuses, and the loop has a wake waiting then.
    state.wakePending.store(false);
  }
}

// The X key code of the right Alt key under the evdev and libinput drivers (and Xvfb).
constexpr xcb_keycode_t kRightAltKeycode = 108;
constexpr xcb_keysym_t kIsoLevel3Shift = 0xFE03;

// SDL reports AltGr as a plain right Alt; whether the layout makes it AltGr is asked of the X
// server's key map directly (the first group's two levels).
bool queryRightAltIsAltGr() {
  xcb_connection_t* connection = xcbConnect(nullptr, nullptr);
  bool altGr = false;
  if (xcb_connection_has_error(connection) == 0) {
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, kRightAltKeycode, 1), nullptr);
    if (reply != nullptr) {
      const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
      int count = std::min<int>(reply->keysyms_per_keycode, 2);
      for (int i = 0; i < count; ++i) altGr = altGr || keysyms[i] == kIsoLevel3Shift;
      free(reply);
    }
  }
  xcb_disconnect(connection);
  return altGr;
}

uint32_t eventWindowId(const SDL_Event& event) {
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return event.key.windowID;
    case SDL_TEXTINPUT:
      return event.text.windowID;
    case SDL_MOUSEMOTION:
      return event.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return event.button.windowID;
    case SDL_MOUSEWHEEL:
      return event.wheel.windowID;
    default:
      return 0;
  }
}

// The loop this thread is the GUI thread of.
thread_local EventLoop* currentLoop = nullptr;

}  // namespace

bool Poster::post(Task task) const {
  if (!state_ || !task) return false;
  // A refused task is destroyed on the caller's thread once the lock is released: its payload's
  // destructor may post again (to this loop too).
  Task refused;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->open && state_->tasks.size() < EventLoop::kMaxPendingTasks) {
      state_->tasks.push_back(std::move(task));
      // Under the lock, so that the loop cannot close the display in between.
      wake(*state_);
      return true;
    }
    refused = std::move(task);
  }
  return false;
}

struct EventLoop::Timers {
  struct Timer {
    int64_t intervalNs = 0;
    int64_t dueNs = 0;
    uint64_t generation = 0;
    // Shared so that a callback may kill or replace its own timer while it runs.
    std::shared_ptr<std::function<void()>> onFire;
  };
  std::map<TimerId, Timer> byId;
  uint64_t nextGeneration = 1;
};

namespace {

// Xlib's default answer to an X error ends the process. The server sends one whenever a request
// names a window that has just gone (a box closed by the user, another client's window), which
// no X client can rule out: the error is written and the program goes on. SDL's own handler
// hands every error on to the one installed before it.
int onXError(Display* display, XErrorEvent* event) {
  static std::atomic<unsigned long long> seen{0};
  const unsigned long long n = ++seen;
  // The first ten, then one at each power of two: a storm cannot fill the log.
  if (n > 10 && (n & (n - 1)) != 0) return 0;
  char text[96] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "X error ignored: %s (request %d.%d, resource 0x%lx, errors so far %llu)\n",
               text, event->request_code, event->minor_code, event->resourceid, n);
  return 0;
}

// The library's own answer to a broken connection writes its line, then exit(): static
// objects are destroyed under threads that still use them. The line is written here, and the
// exit is replaced by the end of the loop (watchDisplayLoss).
int onXIOError(Display* display) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    std::fprintf(stderr, "Display connection lost (%s): shutting down\n",
                 display != nullptr ? DisplayString(display) : "?");
  }
  return 0;
}

void onDisplayExit(Display*, void* data) {
  auto* state = static_cast<EventLoopState*>(data);
  if (state->displayLost.exchange(true)) return;
  noteProcessStopping();
  if (!state->quitRequested.load()) state->quitCode.store(1);
  state->quitRequested.store(true);
}

}  // namespace

EventLoopState::~EventLoopState() {
  if (wakeFd >= 0) ::close(wakeFd);
}

void watchDisplayLoss(void* display, EventLoopState& state) {
  if (display == nullptr) return;
  XSetIOErrorExitHandler(static_cast<Display*>(display), &onDisplayExit, &state);
  // Every window is on the library's one display.
  if (state.displayFd < 0) state.displayFd = ConnectionNumber(static_cast<Display*>(display));
}

bool EventLoop::displayLost() const { return state_->displayLost.load(); }

std::unique_ptr<EventLoop> EventLoop::create(std::string* error, const Clock& clock) {
  // Before SDL starts, so that its handler passes errors on to this one.
  XSetErrorHandler(onXError);
  XSetIOErrorHandler(onXIOError);
  // Process signals stay with the program; closing the last window is the program's decision.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // Windows live on the X display that the rest of the platform layer (capture, input) uses.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  // A plain background fill goes through the X server's own images; the GPU path would load a
  // GL driver into the process for nothing and claim the window's GL use for itself.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // The click that activates a window is delivered like any other.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // Capture is taken explicitly, for the left and middle buttons only.
  SDL_SetHint(SDL_HINT_MOUSE_AUTO_CAPTURE, "0");
  // A full-screen viewer stays on screen when another window takes the keyboard.
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    if (error != nullptr) *error = SDL_GetError();
    return nullptr;
  }
  auto state = std::make_shared<EventLoopState>();
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) {
    if (error != nullptr) *error = std::string("wake descriptor: ") + std::strerror(errno);
    SDL_Quit();
    return nullptr;
  }
  state->guiThread = std::this_thread::get_id();
  state->rightAltIsAltGr = queryRightAltIsAltGr();
  return std::unique_ptr<EventLoop>(new EventLoop(std::move(state), clock));
}

EventLoop::EventLoop(std::shared_ptr<EventLoopState> state, const Clock& clock)
    : state_(std::move(state)), clock_(clock), timers_(std::make_unique<Timers>()) {
  currentLoop = this;
}

EventLoop* EventLoop::current() { return currentLoop; }

EventLoop::~EventLoop() {
  if (currentLoop == this) currentLoop = nullptr;
  std::deque<Task> leftover;
  {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    leftover.swap(state_->tasks);
  }
  leftover.clear();  // payloads are freed outside the lock: their destructors may post
  timers_.reset();
  // Its windows' teardown would wait for a display that is gone.
  if (!state_->displayLost.load()) SDL_Quit();
}

bool EventLoop::isGuiThread() const { return std::this_thread::get_id() == state_->guiThread; }

void EventLoop::quit(int exitCode) {
  state_->quitCode.store(exitCode);
  state_->quitRequested.store(true);
  std::lock_guard lock(state_->mutex);
  if (state_->open) wake(*state_);
}

int EventLoop::run() {
  (void)loop(nullptr);
  state_->quitRequested.store(false);
  return state_->quitCode.load();
}

bool EventLoop::runUntil(const std::function<bool()>& done) {
  if (!isGuiThread()) return false;
  // The quit stays pending: the run() this loop is nested in sees it and returns its code.
  return loop(&done);
}

void EventLoop::setModalWindow(const Window* window) { modal_ = window; }

uint32_t EventLoop::holdInput(const Window& window, const Window* above) {
  if (window.nativeId_ != 0) {
    held_.push_back({window.nativeId_, above != nullptr ? above->nativeId_ : 0});
  }
  return window.nativeId_;
}

void EventLoop::releaseInput(uint32_t hold) {
  if (hold == 0) return;
  // The innermost hold of that window goes first.
  auto it =
      std::find_if(held_.rbegin(), held_.rend(), [hold](const Hold& h) { return h.held == hold; });
  if (it != held_.rend()) held_.erase(std::next(it).base());
}

Window* EventLoop::focusedWindow() const {
  SDL_Window* focused = SDL_GetKeyboardFocus();
  if (focused == nullptr) return nullptr;
  auto it = state_->windows.find(SDL_GetWindowID(focused));
  return it != state_->windows.end() ? it->second : nullptr;
}

void EventLoop::raiseBlocker(uint32_t pressedId) const {
  uint32_t blocker = 0;
  if (modal_ != nullptr && modal_->isAlive() && pressedId != modal_->nativeId_) {
    blocker = modal_->nativeId_;
  }
  for (auto it = held_.rbegin(); blocker == 0 && it != held_.rend(); ++it) {
    if (it->held == pressedId) blocker = it->above;
  }
  if (blocker == 0) return;
  auto it = state_->windows.find(blocker);
  if (it != state_->windows.end()) it->second->raise();
}

bool EventLoop::loop(const std::function<bool()>* done) {
  auto finished = [&] { return done != nullptr && (*done)(); };
  for (;;) {
    if (state_->quitRequested.load()) return false;
    if (finished()) return true;
    runPendingTasks(done);
    if (state_->quitRequested.load()) return false;
    if (finished()) return true;
    fireDueTimers(done);
    if (state_->quitRequested.load()) return false;
    if (finished()) return true;

    SDL_Event event;
    if (!waitEvent(&event, waitTimeoutMs())) continue;
    dispatch(&event);
    // Take what else is ready before the next round of tasks and timers.
    while (!state_->quitRequested.load() && !finished() && SDL_PollEvent(&event) != 0) {
      dispatch(&event);
    }
  }
}

bool EventLoop::waitEvent(void* sdlEvent, int timeoutMs) {
  auto* event = static_cast<SDL_Event*>(sdlEvent);
  // Takes in what the connection holds (and sends what is queued for it) first: the wait
  // below sees only what arrives after.
  if (SDL_PollEvent(event) != 0) return true;
  if (timeoutMs <= 0) return false;
  pollfd fds[2] = {{state_->wakeFd, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  // A lost connection reads as ready for ever; from then on only wakes and timers end the wait.
  if (state_->displayFd >= 0 && !state_->displayLost.load()) {
    fds[1].fd = state_->displayFd;
    count = 2;
  }
  (void)::poll(fds, count, timeoutMs);  // a signal's EINTR only ends this round early
  uint64_t wakes = 0;
  (void)!::read(state_->wakeFd, &wakes, sizeof wakes);  // non-blocking: empty when not woken
  return SDL_PollEvent(event) != 0;
}

void EventLoop::runPendingTasks(const std::function<bool()>* done) {
  state_->wakePending.store(false);
  size_t count;
  {
    std::lock_guard lock(state_->mutex);
    count = state_->tasks.size();
  }
  // Only what was queued on entry, so that a task that posts again cannot starve the events.
  for (size_t i = 0; i < count && !state_->quitRequested.load(); ++i) {
    if (i > 0 && done != nullptr && (*done)()) return;
    Task task;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->tasks.empty()) return;
      task = std::move(state_->tasks.front());
      state_->tasks.pop_front();
    }
    task();
  }
}

void EventLoop::setTimer(TimerId id, std::chrono::milliseconds interval,
                         std::function<void()> onFire) {
  int64_t intervalNs = std::max<int64_t>(interval.count(), 1) * 1000000;
  Timers::Timer& timer = timers_->byId[id];
  timer.intervalNs = intervalNs;
  timer.dueNs = clock_.steadyNs() + intervalNs;
  timer.generation = timers_->nextGeneration++;
  timer.onFire = std::make_shared<std::function<void()>>(std::move(onFire));
}

bool EventLoop::killTimer(TimerId id) { return timers_->byId.erase(id) > 0; }

void EventLoop::fireDueTimers(const std::function<bool()>* done) {
  int64_t now = clock_.steadyNs();
  struct Due {
    int64_t dueNs;
    TimerId id;
    uint64_t generation;
  };
  std::vector<Due> due;
  for (const auto& [id, timer] : timers_->byId) {
    if (timer.dueNs <= now) due.push_back({timer.dueNs, id, timer.generation});
  }
  std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    return a.dueNs != b.dueNs ? a.dueNs < b.dueNs : a.id < b.id;
  });
  for (const Due& entry : due) {
    auto it = timers_->byId.find(entry.id);
    // Killed or replaced by an earlier callback of this round, or fired already by a loop
    // nested in one of them.
    if (it == timers_->byId.end() || it->second.generation != entry.generation ||
        it->second.dueNs > now) {
      continue;
    }
    it->second.dueNs = now + it->second.intervalNs;
    std::shared_ptr<std::function<void()>> onFire = it->second.onFire;
    if (*onFire) (*onFire)();
    if (state_->quitRequested.load()) return;
    if (done != nullptr && (*done)()) return;
  }
}

int EventLoop::waitTimeoutMs() const {
  if (timers_->byId.empty()) return kMaxWaitMs;
  int64_t earliest = INT64_MAX;
  for (const auto& [id, timer] : timers_->byId) earliest = std::min(earliest, timer.dueNs);
  int64_t remainingNs = earliest - clock_.steadyNs();
  if (remainingNs <= 0) return 0;
  int64_t ms = (remainingNs + 999999) / 1000000;  // round up: waking early only spins
  return static_cast<int>(std::min<int64_t>(ms, kMaxWaitMs));
}

void EventLoop::dispatch(const void* sdlEvent) {
  const SDL_Event& event = *static_cast<const SDL_Event*>(sdlEvent);
  const bool hasModal = modal_ != nullptr && modal_->isAlive();
  const auto held = [this](uint32_t id) {
    return std::any_of(held_.begin(), held_.end(), [id](const Hold& h) { return h.held == id; });
  };
  if (event.type == SDL_WINDOWEVENT) {
    if (event.window.event == SDL_WINDOWEVENT_CLOSE &&
        ((hasModal && event.window.windowID != modal_->nativeId_) || held(event.window.windowID))) {
      return;
    }
    auto it = state_->windows.find(event.window.windowID);
    if (it != state_->windows.end()) {
      it->second->handleWindowEvent(event.window.event, event.window.data1, event.window.data2);
    }
    return;
  }
  if (event.type == SDL_KEYMAPCHANGED) {
    state_->rightAltIsAltGr = queryRightAltIsAltGr();
    for (auto& [id, window] : state_->windows) {
      window->keys_.setRightAltIsAltGr(state_->rightAltIsAltGr);
    }
    return;
  }
  if (uint32_t id = eventWindowId(event); id != 0) {
    if ((hasModal && id != modal_->nativeId_) || held(id)) {
      if (event.type == SDL_MOUSEBUTTONDOWN) raiseBlocker(id);
      return;
    }
    auto it = state_->windows.find(id);
    if (it != state_->windows.end()) it->second->handleInputEvent(&event);
  }
  // SDL_QUIT is ignored (windows close one by one).
}

ScreenSize EventLoop::primaryScreenSize() const {
  SDL_Rect bounds{};
  if (SDL_GetDisplayBounds(0, &bounds) != 0) return {};
  return {bounds.w, bounds.h};
}

}  // namespace quendix::platform::gui
