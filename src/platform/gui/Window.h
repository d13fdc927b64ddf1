#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gui/KeyTranslator.h"

namespace quendix::platform::gui {

class EventLoop;
class GlContext;
class NativeCursor;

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
  // The smallest drawable area the window manager lets the user make (0: no limit).
  int minWidth = 0;
  int minHeight = 0;
  // Drawn by a GlContext made for it (GlContext::createFor); `background` is then ignored.
  bool opengl = false;
  // A dialog (a message box, a prompt, a picker): the window manager frames it as one, with a
  // close button but no minimise or maximise; one minimised all the same comes straight back.
  bool dialog = false;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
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

  // The drawable area's new size in pixels (also for changes the program made itself).
  std::function<void(Window&, int width, int height)> onResize;
  // The window gained (true) or lost (false) the keyboard.
  std::function<void(Window&, bool focused)> onFocus;
  // Part of the window must be drawn again (without a compositor the contents are lost).
  std::function<void(Window&)> onExpose;
  // A key went down or up, already in virtual keys; AltGr gives two calls (see KeyTranslator).
  std::function<void(Window&, const KeyEvent&)> onKey;
  // Text typed after its key: whole UTF-8 code points, never control characters.
  std::function<void(Window&, const std::string& utf8)> onText;
  // Pointer position in drawable-area pixels; may lie outside while the mouse is captured.
  std::function<void(Window&, int x, int y)> onMouseMove;
  // `button` 0 left, 1 middle, 2 right (other buttons are not reported); `clicks` is 2 for the
  // second press of a double click, and so on.
  std::function<void(Window&, int button, bool down, int x, int y, int clicks)> onButton;
  // Vertical wheel as a Windows wheel delta: +120 per notch away from the user, whatever the
  // system's "natural scrolling" (the wire's scroll deltaY is its negative); x, y is the
  // pointer in drawable-area pixels. Horizontal wheels are not reported.
  std::function<void(Window&, int deltaY120, int x, int y)> onWheel;
  // The window was minimised (true) or restored from it (false).
  std::function<void(Window&, bool minimised)> onMinimised;
  // The window was moved to x, y on the screen (by another program or the window manager; a
  // move the program asked for itself may go unreported). Reported in order with the input
  // events, whose positions are relative to where the window stood when they happened.
  std::function<void(Window&, int x, int y)> onMove;
};

// Position, size and maximised state, to put a window back after full screen.
struct SavedGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximised = false;
};

// A top-level window, created hidden. GUI thread only; the EventLoop must outlive it.
class Window {
 public:
  // How long after restoreGeometry a misplaced window is moved back.
  static constexpr uint64_t kPlaceCheckMs = 2000;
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
  // The drawable area's size in pixels; {0, 0} once destroyed.
  [[nodiscard]] Size clientSize() const;

  // With or without the system's frame and title bar.
  void setBordered(bool bordered);
  // Moves and resizes in one step (un-maximising first).
  void setGeometry(int x, int y, int width, int height);
  [[nodiscard]] SavedGeometry saveGeometry() const;
  // Puts the drawable area back where it was saved. A window manager that has not put its frame
  // back yet (just out of full screen) places it off by the frame: it is moved again once.
  void restoreGeometry(const SavedGeometry& saved);
  // The window manager's smallest size for the drawable area.
  void setMinimumSize(int width, int height);
  [[nodiscard]] Size minimumSize() const;
  // The bounds of the display under the window's centre (the primary one when unknown).
  [[nodiscard]] Rect displayBoundsNearest() const;
  // The same display without the desktop's panels (the window manager's work area); its whole
  // bounds when the desktop names none.
  [[nodiscard]] Rect usableBoundsNearest() const;

  // Asks the window manager to minimise the window; onMinimised(true) follows once it did.
  void minimise();
  // Back from minimised (or the system's maximised) and shown.
  void restore();
  // Above the other windows, asking the window manager for the keyboard.
  void raise();
  // A dialog of `parent`: the window manager keeps it above its parent (the transient hint).
  void setModalFor(const Window& parent);
  // A tool window of `owner` (the transient hint without a dialog's input hold): the window
  // manager keeps it above its owner, so a click on the owner does not bury it.
  void setOwner(const Window& owner);
  // Draws the user's attention once (the urgency hint for about a second) unless the window
  // has the keyboard.
  void flash();
  // The system's full screen at the desktop's resolution on the display under the window (the
  // window manager keeps panels below it), or out of it; the owner puts the windowed place
  // back (saveGeometry/restoreGeometry), as not every window manager does.
  void setFullscreen(bool fullscreen);
  [[nodiscard]] bool isFullscreen() const;
  // While on, every key, the system's shortcuts too, comes to this window whenever it has the
  // keyboard; the grab ends with focus and comes back with it.
  void setKeyboardGrab(bool grab);
  [[nodiscard]] bool keyboardGrab() const;

  // Keeps mouse events coming while a button is held outside the window (SDL_CaptureMouse).
  void captureMouse(bool capture);
  // The pointer in drawable-area pixels while it is over this window, else nothing.
  [[nodiscard]] std::optional<Point> pointerInClient() const;
  // The pointer in screen pixels.
  [[nodiscard]] static Point pointerGlobal();
  // The shape shown while the pointer is over this window; null means the default arrow. The
  // window keeps the cursor alive while it is set.
  void setCursor(std::shared_ptr<NativeCursor> cursor);

  // Whatever the owner hangs on the window (the session it shows); never touched here.
  void setUserData(void* data) { userData_ = data; }
  [[nodiscard]] void* userData() const { return userData_; }

 private:
  friend class EventLoop;
  friend class GlContext;
  Window(EventLoop& loop, WindowHandlers handlers);
  void handleWindowEvent(int sdlWindowEvent, int data1, int data2);
  void handleInputEvent(const void* sdlEvent);
  void applyCursor();
  void updateOccluded();
  void checkPlacement(int x, int y);
  void paint();

  EventLoop& loop_;
  WindowHandlers handlers_;
  std::optional<Colour> background_;
  void* native_ = nullptr;  // SDL_Window, kept out of this header
  uint32_t nativeId_ = 0;
  bool destroying_ = false;
  bool opengl_ = false;
  bool dialog_ = false;
  bool minimised_ = false;
  bool hidden_ = true;
  // Where restoreGeometry put the drawable area, until the window is seen there (or a moment
  // has passed: a later move is the user's).
  std::optional<Point> placedAt_;
  uint64_t placedUntilMs_ = 0;
  // Shared with the GlContext made for this window: the render thread reads it, this GUI-thread
  // window writes it (minimised or hidden means nothing drawn is seen).
  std::shared_ptr<std::atomic<bool>> occluded_;
  KeyTranslator keys_;
  std::shared_ptr<NativeCursor> cursor_;
  void* userData_ = nullptr;
};

}  // namespace quendix::platform::gui
