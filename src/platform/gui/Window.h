#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quendix::platform::gui {

class EventLoop;

struct Colour {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};

struct WindowSpec {
  std::string title;  // UTF-8
  // Top-left corner and size of the drawable area in screen pixels; the origin may be
  // negative (a window wider than the screen).
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool resizable = true;
  // Filled in whenever the window needs painting; nothing painted when empty (the owner
  // draws).
  std::optional<Colour> background;
};

class Window;

// Every handler runs on the GUI thread. A handler must not delete its own Window; it may
// destroy() it, and the owner releases the object afterwards.
struct WindowHandlers {
  // Runs inside create(), after the native window exists and before it is shown. Returning
  // false refuses the creation: the window goes away without onDestroy and create() fails.
  std::function<bool(Window&)> onCreate;
  // The user asked to close the window. When empty, the window is destroyed.
  std::function<void(Window&)> onCloseRequest;
  // Runs once, while the native window still exists, when it is being destroyed.
  std::function<void(Window&)> onDestroy;
};

// A top-level window, created hidden. GUI thread only; the EventLoop must outlive it.
class Window {
 public:
  // Returns nullptr when the system cannot make the window or onCreate refused it.
  [[nodiscard]] static std::unique_ptr<Window> create(EventLoop& loop, const WindowSpec& spec,
                                                      WindowHandlers handlers);
  // Destroys the native window first when that has not happened yet.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void setTitle(const std::string& title);
  void setPosition(int x, int y);
  void setSize(int width, int height);
  void show();
  void hide();
  // As if the user asked to close: runs onCloseRequest (or destroys).
  void requestClose();
  // Runs onDestroy and removes the native window; later calls do nothing.
  void destroy();

  [[nodiscard]] bool isAlive() const { return native_ != nullptr; }
  [[nodiscard]] std::string title() const;
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The drawable area's position and size; all zero once destroyed.
  [[nodiscard]] Rect geometry() const;

 private:
  friend class EventLoop;
  Window(EventLoop& loop, WindowHandlers handlers) : loop_(loop), handlers_(std::move(handlers)) {}
  void handleWindowEvent(int sdlWindowEvent);
  void paint();

  EventLoop& loop_;
  WindowHandlers handlers_;
  std::optional<Colour> background_;
  void* native_ = nullptr;  // SDL_Window, kept out of this header
  uint32_t nativeId_ = 0;
  bool destroying_ = false;
};

}  // namespace quendix::platform::gui
