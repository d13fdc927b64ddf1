#include "platform/gui/Window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/gui/EventLoop.h"
#include "platform/gui/EventLoopState.h"
#include "platform/gui/NativeCursor.h"

namespace quendix::platform::gui {
namespace {

SDL_Window* sdl(void* native) { return static_cast<SDL_Window*>(native); }

// Marks an unmapped window as a dialog: its type, and the Motif hints that leave it the title,
// the border, the close button and (when it may be resized) its edges, but no minimise or
// maximise (window managers read both when it is mapped).
void markAsDialog(SDL_Window* window, bool resizable) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  ::Display* display = info.info.x11.display;
  const ::Window xid = info.info.x11.window;
  const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(display, xid, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dialog), 1);
  // flags: functions and decorations; functions: move, close (and resize); decorations: border,
  // title and the window menu (and the resize handles).
  constexpr long kFunctions = 1L << 0, kDecorations = 1L << 1;
  constexpr long kResize = 1L << 1, kMove = 1L << 2, kClose = 1L << 5;
  constexpr long kBorder = 1L << 1, kResizeHandle = 1L << 2, kTitle = 1L << 3, kMenu = 1L << 4;
  const long hints[5] = {kFunctions | kDecorations, kMove | kClose | (resizable ? kResize : 0),
                         kBorder | kTitle | kMenu | (resizable ? kResizeHandle : 0), 0, 0};
  const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display, xid, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
  XFlush(display);
}

// A press that takes the window away (its own minimise button, a close to the tray) leaves the
// release to no window: X ends the press's implicit grab when the window is unmapped. SDL then
// holds the button down for good and drops the next press as no change, so the first click
// after the window comes back would be lost. Buttons SDL holds that the server does not are
// released through SDL's own event path, by a release sent to the window.
void releaseButtonsLostWhileAway(SDL_Window* window) {
  const uint32_t held = SDL_GetMouseState(nullptr, nullptr);
  if (held == 0) return;
  const uint32_t really = SDL_GetGlobalMouseState(nullptr, nullptr);
  const uint32_t lost = held & ~really;
  if (lost == 0) return;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  ::Display* display = info.info.x11.display;
  const ::Window xid = info.info.x11.window;
  for (const auto& [sdlButton, xButton] :
       {std::pair{SDL_BUTTON_LEFT, Button1}, std::pair{SDL_BUTTON_MIDDLE, Button2},
        std::pair{SDL_BUTTON_RIGHT, Button3}}) {
    if ((lost & SDL_BUTTON(sdlButton)) == 0) continue;
    XEvent release{};
    release.xbutton.type = ButtonRelease;
    release.xbutton.display = display;
    release.xbutton.window = xid;
    release.xbutton.root = DefaultRootWindow(display);
    release.xbutton.time = CurrentTime;
    release.xbutton.button = static_cast<unsigned int>(xButton);
    release.xbutton.same_screen = True;
    XSendEvent(display, xid, False, ButtonReleaseMask, &release);
  }
  XFlush(display);
}

// SDL buttons 1/2/3 are left, middle, right; the remote side numbers them 0/1/2.
int remoteButton(uint8_t sdlButton) {
  switch (sdlButton) {
    case SDL_BUTTON_LEFT:
      return 0;
    case SDL_BUTTON_MIDDLE:
      return 1;
    case SDL_BUTTON_RIGHT:
      return 2;
    default:
      return -1;
  }
}

// SDL answers a focus loss by releasing every key it saw held (key-ups queued right before the
// FOCUS_LOST event). A window that loses the keyboard hears of it only through onFocus, as on
// other systems: its owner decides what to release. A genuine release caught in the same batch
// is dropped too, which leaves that key as a focus loss leaves every other held key.
bool releasedByFocusLoss(uint32_t windowId) {
  constexpr int kLookAhead = 64;
  SDL_Event queued[kLookAhead];
  int count = SDL_PeepEvents(queued, kLookAhead, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
  for (int i = 0; i < count; ++i) {
    const SDL_Event& next = queued[i];
    if (next.type == SDL_KEYUP && next.key.windowID == windowId) continue;
    return next.type == SDL_WINDOWEVENT && next.window.windowID == windowId &&
           next.window.event == SDL_WINDOWEVENT_FOCUS_LOST;
  }
  return false;
}

}  // namespace

Window::Window(EventLoop& loop, WindowHandlers handlers)
    : loop_(loop),
      handlers_(std::move(handlers)),
      occluded_(std::make_shared<std::atomic<bool>>(true)) {}

std::unique_ptr<Window> Window::create(EventLoop& loop, const WindowSpec& spec,
                                       WindowHandlers handlers) {
  uint32_t flags = SDL_WINDOW_HIDDEN;
  if (spec.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (spec.opengl) flags |= SDL_WINDOW_OPENGL;
  SDL_Window* native =
      SDL_CreateWindow(spec.title.c_str(), spec.x, spec.y, spec.width, spec.height, flags);
  if (native == nullptr) return nullptr;

  if (spec.minWidth > 0 || spec.minHeight > 0) {
    SDL_SetWindowMinimumSize(native, std::max(spec.minWidth, 1), std::max(spec.minHeight, 1));
  }
  if (spec.dialog) markAsDialog(native, spec.resizable);
  {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(native, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
      watchDisplayLoss(info.info.x11.display, *loop.state_);
    }
  }
  std::unique_ptr<Window> window(new Window(loop, std::move(handlers)));
  window->native_ = native;
  window->nativeId_ = SDL_GetWindowID(native);
  window->opengl_ = spec.opengl;
  window->dialog_ = spec.dialog;
  if (!spec.opengl) window->background_ = spec.background;
  window->keys_.setRightAltIsAltGr(loop.state_->rightAltIsAltGr);
  loop.state_->windows[window->nativeId_] = window.get();

  if (window->handlers_.onCreate && !window->handlers_.onCreate(*window)) {
    // A refused window never lived, so it gets no onDestroy.
    window->handlers_.onDestroy = nullptr;
    window->destroy();
    return nullptr;
  }
  return window;
}

Window::~Window() { destroy(); }

void Window::destroy() {
  if (native_ == nullptr || destroying_) return;
  destroying_ = true;
  if (handlers_.onDestroy) handlers_.onDestroy(*this);
  loop_.state_->windows.erase(nativeId_);
  occluded_->store(true);
  cursor_.reset();
  // With the display gone the library would wait for the server's answer to the unmap for
  // ever; the window goes with the process.
  if (!loop_.state_->displayLost.load()) SDL_DestroyWindow(sdl(native_));
  native_ = nullptr;
  nativeId_ = 0;
  destroying_ = false;
}

void Window::requestClose() {
  if (native_ == nullptr) return;
  if (handlers_.onCloseRequest) {
    handlers_.onCloseRequest(*this);
  } else {
    destroy();
  }
}

void Window::setTitle(const std::string& title) {
  if (native_ != nullptr) SDL_SetWindowTitle(sdl(native_), title.c_str());
}

std::string Window::title() const {
  return native_ != nullptr ? SDL_GetWindowTitle(sdl(native_)) : std::string();
}

void Window::setPosition(int x, int y) {
  if (native_ != nullptr) SDL_SetWindowPosition(sdl(native_), x, y);
}

void Window::setSize(int width, int height) {
  if (native_ != nullptr) SDL_SetWindowSize(sdl(native_), width, height);
}

void Window::show() {
  if (native_ == nullptr) return;
  SDL_ShowWindow(sdl(native_));
  hidden_ = false;
  updateOccluded();
  paint();
}

void Window::hide() {
  if (native_ == nullptr) return;
  if (!loop_.state_->displayLost.load()) SDL_HideWindow(sdl(native_));
  hidden_ = true;
  updateOccluded();
}

void Window::updateOccluded() { occluded_->store(hidden_ || minimised_); }

Window::Rect Window::geometry() const {
  Rect rect;
  if (native_ == nullptr) return rect;
  SDL_GetWindowPosition(sdl(native_), &rect.x, &rect.y);
  SDL_GetWindowSize(sdl(native_), &rect.width, &rect.height);
  return rect;
}

Size Window::clientSize() const {
  Size size;
  if (native_ == nullptr) return size;
  if (opengl_) {
    SDL_GL_GetDrawableSize(sdl(native_), &size.width, &size.height);
  } else {
    SDL_GetWindowSize(sdl(native_), &size.width, &size.height);
  }
  return size;
}

void Window::setBordered(bool bordered) {
  if (native_ != nullptr) SDL_SetWindowBordered(sdl(native_), bordered ? SDL_TRUE : SDL_FALSE);
}

void Window::setGeometry(int x, int y, int width, int height) {
  if (native_ == nullptr) return;
  if ((SDL_GetWindowFlags(sdl(native_)) & SDL_WINDOW_MAXIMIZED) != 0) {
    SDL_RestoreWindow(sdl(native_));
  }
  SDL_SetWindowPosition(sdl(native_), x, y);
  SDL_SetWindowSize(sdl(native_), width, height);
}

SavedGeometry Window::saveGeometry() const {
  SavedGeometry saved;
  if (native_ == nullptr) return saved;
  Rect rect = geometry();
  saved.x = rect.x;
  saved.y = rect.y;
  saved.width = rect.width;
  saved.height = rect.height;
  saved.maximised = (SDL_GetWindowFlags(sdl(native_)) & SDL_WINDOW_MAXIMIZED) != 0;
  return saved;
}

void Window::restoreGeometry(const SavedGeometry& saved) {
  if (native_ == nullptr) return;
  setGeometry(saved.x, saved.y, saved.width, saved.height);
  if (saved.maximised) {
    SDL_MaximizeWindow(sdl(native_));
    return;
  }
  placedAt_ = Point{saved.x, saved.y};
  placedUntilMs_ = SDL_GetTicks64() + kPlaceCheckMs;
}

void Window::setMinimumSize(int width, int height) {
  if (native_ != nullptr) SDL_SetWindowMinimumSize(sdl(native_), width, height);
}

Size Window::minimumSize() const {
  Size size;
  if (native_ != nullptr) SDL_GetWindowMinimumSize(sdl(native_), &size.width, &size.height);
  return size;
}

void Window::checkPlacement(int x, int y) {
  if (!placedAt_) return;
  const Point target = *placedAt_;
  if ((x == target.x && y == target.y) || SDL_GetTicks64() > placedUntilMs_) {
    placedAt_.reset();
    return;
  }
  // The frame's size is known by now: one more move puts the drawable area in its place.
  placedAt_.reset();
  SDL_SetWindowPosition(sdl(native_), target.x, target.y);
}

Window::Rect Window::displayBoundsNearest() const {
  int index = native_ != nullptr ? SDL_GetWindowDisplayIndex(sdl(native_)) : 0;
  SDL_Rect bounds{};
  if (index < 0 || SDL_GetDisplayBounds(index, &bounds) != 0) {
    if (SDL_GetDisplayBounds(0, &bounds) != 0) return {};
  }
  return {bounds.x, bounds.y, bounds.w, bounds.h};
}

Window::Rect Window::usableBoundsNearest() const {
  int index = native_ != nullptr ? SDL_GetWindowDisplayIndex(sdl(native_)) : 0;
  if (index < 0) index = 0;
  SDL_Rect bounds{};
  if (SDL_GetDisplayUsableBounds(index, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0) {
    return displayBoundsNearest();
  }
  return {bounds.x, bounds.y, bounds.w, bounds.h};
}

void Window::minimise() {
  if (native_ != nullptr) SDL_MinimizeWindow(sdl(native_));
}

void Window::restore() {
  if (native_ == nullptr) return;
  SDL_RestoreWindow(sdl(native_));
}

void Window::raise() {
  if (native_ != nullptr) SDL_RaiseWindow(sdl(native_));
}

void Window::setModalFor(const Window& parent) {
  if (native_ != nullptr && parent.native_ != nullptr) {
    (void)SDL_SetWindowModalFor(sdl(native_), sdl(parent.native_));
  }
}

void Window::setOwner(const Window& owner) {
  // On X11 this sets only WM_TRANSIENT_FOR; no input is held from the owner.
  if (native_ != nullptr && owner.native_ != nullptr) {
    (void)SDL_SetWindowModalFor(sdl(native_), sdl(owner.native_));
  }
}

void Window::flash() {
  if (native_ != nullptr) (void)SDL_FlashWindow(sdl(native_), SDL_FLASH_BRIEFLY);
}

void Window::setFullscreen(bool fullscreen) {
  if (native_ == nullptr) return;
  (void)SDL_SetWindowFullscreen(sdl(native_), fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

bool Window::isFullscreen() const {
  return native_ != nullptr &&
         (SDL_GetWindowFlags(sdl(native_)) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
}

void Window::setKeyboardGrab(bool grab) {
  if (native_ != nullptr) SDL_SetWindowKeyboardGrab(sdl(native_), grab ? SDL_TRUE : SDL_FALSE);
}

bool Window::keyboardGrab() const {
  return native_ != nullptr && SDL_GetWindowKeyboardGrab(sdl(native_)) == SDL_TRUE;
}

void Window::captureMouse(bool capture) {
  if (native_ == nullptr) return;
  // SDL captures for the window with the mouse focus; a release always goes through.
  SDL_CaptureMouse(capture ? SDL_TRUE : SDL_FALSE);
}

std::optional<Point> Window::pointerInClient() const {
  if (native_ == nullptr || SDL_GetMouseFocus() != sdl(native_)) return std::nullopt;
  Point point;
  SDL_GetMouseState(&point.x, &point.y);
  return point;
}

Point Window::pointerGlobal() {
  Point point;
  SDL_GetGlobalMouseState(&point.x, &point.y);
  return point;
}

void Window::setCursor(std::shared_ptr<NativeCursor> cursor) {
  cursor_ = std::move(cursor);
  applyCursor();
}

void Window::applyCursor() {
  // The pointer shape is global in SDL: only the window under the pointer may set it.
  if (native_ == nullptr || SDL_GetMouseFocus() != sdl(native_)) return;
  SDL_Cursor* shape =
      cursor_ ? static_cast<SDL_Cursor*>(cursor_->native()) : SDL_GetDefaultCursor();
  if (shape != nullptr && SDL_GetCursor() != shape) SDL_SetCursor(shape);
}

void Window::handleWindowEvent(int sdlWindowEvent, int data1, int data2) {
  switch (sdlWindowEvent) {
    case SDL_WINDOWEVENT_CLOSE:
      requestClose();
      break;
    case SDL_WINDOWEVENT_EXPOSED:
      paint();
      if (handlers_.onExpose) handlers_.onExpose(*this);
      break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      paint();
      if (handlers_.onResize) handlers_.onResize(*this, data1, data2);
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_FOCUS_LOST: {
      bool focused = sdlWindowEvent == SDL_WINDOWEVENT_FOCUS_GAINED;
      if (!focused) keys_.reset();
      if (focused && native_ != nullptr) releaseButtonsLostWhileAway(sdl(native_));
      if (handlers_.onFocus) handlers_.onFocus(*this, focused);
      break;
    }
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_MAXIMIZED: {
      bool minimised = sdlWindowEvent == SDL_WINDOWEVENT_MINIMIZED;
      // A dialog is never put away on its own: some window managers offer minimise on every
      // dialog whatever it asks, and take the window it belongs to (whose input it holds) along.
      // It comes straight back, and that window with it.
      if (minimised && dialog_ && native_ != nullptr) {
        SDL_RestoreWindow(sdl(native_));
        SDL_RaiseWindow(sdl(native_));
        break;
      }
      if (!minimised && native_ != nullptr) releaseButtonsLostWhileAway(sdl(native_));
      if (minimised == minimised_) break;
      minimised_ = minimised;
      updateOccluded();
      if (handlers_.onMinimised) handlers_.onMinimised(*this, minimised);
      break;
    }
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_HIDDEN:
      hidden_ = sdlWindowEvent == SDL_WINDOWEVENT_HIDDEN;
      if (!hidden_ && native_ != nullptr) releaseButtonsLostWhileAway(sdl(native_));
      updateOccluded();
      // An iconified X window is unmapped; mapped again, it is no longer minimised, whether or
      // not SDL reports the restore (it does not when it maps the window itself).
      if (!hidden_ && minimised_) {
        minimised_ = false;
        updateOccluded();
        if (handlers_.onMinimised) handlers_.onMinimised(*this, false);
      }
      break;
    case SDL_WINDOWEVENT_MOVED:
      checkPlacement(data1, data2);
      if (handlers_.onMove) handlers_.onMove(*this, data1, data2);
      break;
    case SDL_WINDOWEVENT_ENTER:
      if (native_ != nullptr) releaseButtonsLostWhileAway(sdl(native_));
      applyCursor();
      break;
    default:
      break;
  }
}

void Window::handleInputEvent(const void* sdlEvent) {
  const SDL_Event& event = *static_cast<const SDL_Event*>(sdlEvent);
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      if (!handlers_.onKey) break;
      if (event.type == SDL_KEYUP && releasedByFocusLoss(event.key.windowID)) break;
      const SDL_Keysym& key = event.key.keysym;
      for (const KeyEvent& out : keys_.translate(
               key.scancode, key.sym, key.mod, event.type == SDL_KEYDOWN, event.key.repeat != 0)) {
        handlers_.onKey(*this, out);
        if (native_ == nullptr) break;  // the handler destroyed the window
      }
      break;
    }
    case SDL_TEXTINPUT:
      if (handlers_.onText && event.text.text[0] != '\0') handlers_.onText(*this, event.text.text);
      break;
    case SDL_MOUSEMOTION:
      if (event.motion.which == SDL_TOUCH_MOUSEID) break;
      if (handlers_.onMouseMove) handlers_.onMouseMove(*this, event.motion.x, event.motion.y);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      int button = remoteButton(event.button.button);
      if (button < 0 || !handlers_.onButton) break;
      handlers_.onButton(*this, button, event.type == SDL_MOUSEBUTTONDOWN, event.button.x,
                         event.button.y, event.button.clicks);
      break;
    }
    case SDL_MOUSEWHEEL: {
      if (!handlers_.onWheel) break;
      float notches = event.wheel.preciseY;
      if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) notches = -notches;
      int delta = static_cast<int>(std::lround(notches * 120.0f));
      if (delta == 0) break;  // horizontal only
      handlers_.onWheel(*this, delta, event.wheel.mouseX, event.wheel.mouseY);
      break;
    }
    default:
      break;
  }
}

void Window::paint() {
  if (native_ == nullptr || !background_) return;
  SDL_Surface* surface = SDL_GetWindowSurface(sdl(native_));
  if (surface == nullptr) return;  // the window is not mapped yet; an expose follows
  SDL_FillRect(
      surface, nullptr,
      SDL_MapRGB(surface->format, background_->red, background_->green, background_->blue));
  SDL_UpdateWindowSurface(sdl(native_));
}

}  // namespace quendix::platform::gui
