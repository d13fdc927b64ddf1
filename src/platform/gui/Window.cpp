#include "platform/gui/Window.h"

#include <SDL.h>

#include "platform/gui/EventLoop.h"
#include "platform/gui/EventLoopState.h"

namespace quendix::platform::gui {
namespace {

SDL_Window* sdl(void* native) { return static_cast<SDL_Window*>(native); }

}  // namespace

std::unique_ptr<Window> Window::create(EventLoop& loop, const WindowSpec& spec,
                                       WindowHandlers handlers) {
  uint32_t flags = SDL_WINDOW_HIDDEN;
  if (spec.resizable) flags |= SDL_WINDOW_RESIZABLE;
  SDL_Window* native =
      SDL_CreateWindow(spec.title.c_str(), spec.x, spec.y, spec.width, spec.height, flags);
  if (native == nullptr) return nullptr;

  std::unique_ptr<Window> window(new Window(loop, std::move(handlers)));
  window->native_ = native;
  window->nativeId_ = SDL_GetWindowID(native);
  window->background_ = spec.background;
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
  SDL_DestroyWindow(sdl(native_));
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
  paint();
}

void Window::hide() {
  if (native_ != nullptr) SDL_HideWindow(sdl(native_));
}

Window::Rect Window::geometry() const {
  Rect rect;
  if (native_ == nullptr) return rect;
  SDL_GetWindowPosition(sdl(native_), &rect.x, &rect.y);
  SDL_GetWindowSize(sdl(native_), &rect.width, &rect.height);
  return rect;
}

void Window::handleWindowEvent(int sdlWindowEvent) {
  switch (sdlWindowEvent) {
    case SDL_WINDOWEVENT_CLOSE:
      requestClose();
      break;
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      paint();
      break;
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
