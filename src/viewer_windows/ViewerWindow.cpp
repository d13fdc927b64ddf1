/*
 * Runs the main window of a viewer session, from its first size and title to its closing. create()
 * builds the native window, then the menu view and the GL context on top of it, and handlers()
 * connects the window's events. Keys, buttons and motion are offered to the menu first; what it
 * does not take goes to input_ with the strip height subtracted from y, so input coordinates start
 * at the top of the picture. Changes of the window or the strip report a new size through
 * presentTargetSize. close() only hides the window, and the destructor frees the native objects.
 */
#include "viewer_windows/ViewerWindow.h"

#include <algorithm>

#include "foundation/Logger.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/PopupMenu.h"
#include "viewer/ViewerController.h"
#include "viewer_windows/RemoteCursor.h"
#include "viewer_windows/SessionMenuView.h"

namespace quendix::viewer_windows {
namespace {

constexpr int kFallbackWidth = 1280;
constexpr int kFallbackHeight = 720;

}  // namespace

// Width and height are chosen independently. A 1280x1100 video on a 1920x1080 screen keeps its
// width of 1280 but gets a height of 1080 * 3 / 4 = 810, placed at x = 320 and y = 135.
WindowGeometry initialViewerGeometry(int videoWidth, int videoHeight, int screenWidth,
                                     int screenHeight) {
  WindowGeometry g;
  if (screenWidth <= 0 || screenHeight <= 0) {
    // No screen size to fit against: the video size, or a modest default, at the origin.
    g.width = videoWidth > 0 ? videoWidth : kFallbackWidth;
    g.height = videoHeight > 0 ? videoHeight : kFallbackHeight;
    return g;
  }
  // A video exactly as wide as the screen counts as too large: 1920 on 1920 opens 1440 wide, at x
  // = 240.
  g.width = videoWidth > 0 && videoWidth < screenWidth ? videoWidth : screenWidth * 3 / 4;
  g.height = videoHeight > 0 && videoHeight < screenHeight ? videoHeight : screenHeight * 3 / 4;
  g.x = (screenWidth - g.width) / 2;
  g.y = (screenHeight - g.height) / 2;
  return g;
}

std::string buildViewerWindowTitle(std::string_view displayName, int displayIndex, bool english) {
  std::string title = "Quendix Viewer - ";
  if (!displayName.empty()) {
    title += displayName;
    title += " - ";
  }
  title += english ? "Screen " : "Ekran ";
  title += std::to_string(displayIndex + 1);
  return title;
}

}  // namespace quendix::viewer_windows

namespace quendix::viewer_windows {

namespace gui = platform::gui;

// The router's callbacks capture this and look at window_ when they run, because it stays null
// until create() has opened the window.
ViewerWindow::ViewerWindow(Session session, Hooks hooks)
    : session_(std::move(session)),
      hooks_(std::move(hooks)),
      input_(
          InputTarget{session_.controller, session_.keys}, session_.focus,
          ViewerInputRouter::Hooks{[this] {
                                     // The router is given the video area, not the whole client
                                     // area, to match the y values that handlers() has already
                                     // reduced by the strip height.
                                     const gui::Size size = window_ ? videoAreaSize() : gui::Size{};
                                     return ViewerInputRouter::ClientSize{size.width, size.height};
                                   },
                                   [this](bool capture) {
                                     if (window_) window_->captureMouse(capture);
                                   },
                                   [this] { toggleFullscreen(); },
                                   [this] {
                                     if (hooks_.makeCurrent) hooks_.makeCurrent();
                                   }}) {}

std::unique_ptr<ViewerWindow> ViewerWindow::create(gui::EventLoop& loop, Session session,
                                                   Hooks hooks, int videoWidth, int videoHeight) {
  const gui::ScreenSize screen = loop.primaryScreenSize();
  // The session menu strip sits above the picture: room for both shows the picture 1:1.
  const WindowGeometry where = initialViewerGeometry(
      videoWidth, videoHeight > 0 ? videoHeight + gui::kMenuBarHeight : videoHeight, screen.width,
      screen.height);
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<ViewerWindow> self(new ViewerWindow(std::move(session), std::move(hooks)));
  gui::WindowSpec spec;
  // Index 0 shows as screen 1 until refreshTitle() asks the controller for the active display.
  spec.title = buildViewerWindowTitle(self->session_.displayName, 0, self->session_.english);
  spec.x = where.x;
  spec.y = where.y;
  spec.width = where.width;
  spec.height = where.height;
  spec.resizable = true;
  spec.opengl = true;
  // The handlers capture the object's address, which stays the same when the unique_ptr is
  // returned. menu_ is still null at this point, so they test it before use.
  self->window_ = gui::Window::create(loop, spec, self->handlers());
  if (!self->window_) {
    QLOG(1, "Viewer", "Viewer window could not be created for %s",
         self->session_.partnerId.c_str());
    return nullptr;
  }
  ViewerWindow* raw = self.get();
  SessionMenuView::Hooks menuHooks;
  menuHooks.videoAreaChanged = [raw] { raw->onVideoAreaChanged(); };
  // onMenuCommand_ is looked up when a command arrives, so setMenuCommandHandler() can be called
  // after creation and again later.
  menuHooks.command = [raw](int id) {
    if (raw->onMenuCommand_) raw->onMenuCommand_(id);
  };
  self->menu_ = std::make_unique<SessionMenuView>(loop, *self->window_, std::move(menuHooks));
  std::string error;
  self->gl_ = gui::GlContext::createFor(*self->window_, &error);
  // Not a failure: the window stays usable for input and glContext() returns null.
  if (!self->gl_) QLOG(1, "Viewer", "Viewer window has no GL context: %s", error.c_str());
  self->window_->show();
  if (self->hooks_.makeCurrent) self->hooks_.makeCurrent();
  if (self->session_.controller != nullptr) {
    const gui::Size client = self->window_->clientSize();
    if (self->hooks_.presentTargetSize) self->hooks_.presentTargetSize(client.width, client.height);
    QLOG(1, "Viewer", "Viewer window created for %s — decode thread presents directly",
         self->session_.partnerId.c_str());
  }
  return self;
}

ViewerWindow::~ViewerWindow() {
  // The menu view and the GL context were both made from *window_, so they go first. Left to the
  // member order, window_ would be destroyed before menu_, which is declared ahead of it.
  menu_.reset();
  gl_.reset();
  window_.reset();
}

gui::WindowHandlers ViewerWindow::handlers() {
  gui::WindowHandlers h;
  h.onCloseRequest = [this](gui::Window&) { close(); };
  h.onResize = [this](gui::Window&, int width, int height) { onResize(width, height); };
  h.onExpose = [this](gui::Window&) {
    if (!closed_ && hooks_.exposed) hooks_.exposed();
  };
  h.onFocus = [this](gui::Window&, bool focused) {
    // A repeated event with the same state is dropped, so the modifier release and the focus
    // report happen once per change.
    if (closed_ || focused == focused_) return;
    focused_ = focused;
    updateKeyboardGrab();
    if (!focused && menu_) menu_->onFocusLost();
    input_.onFocus(focused);
  };
  h.onKey = [this](gui::Window&, const gui::KeyEvent& key) {
    if (closed_) return;
    // The connection may have come or gone without any window event, so keys and buttons check the
    // grab again.
    updateKeyboardGrab();
    // While a menu is open its keys stay local.
    if (menu_ && menu_->onKey(key.vk, key.down)) return;
    const auto& m = key.modifiers;
    input_.onKey(key.vk, key.down, Modifiers{m.shift, m.ctrl, m.alt, m.meta});
  };
  h.onText = [this](gui::Window&, const std::string& utf8) {
    if (!closed_) input_.onText(utf8);
  };
  h.onMouseMove = [this](gui::Window&, int x, int y) {
    if (closed_) return;
    const bool menuTookIt = menu_ && menu_->onMouseMove(x, y);
    // Applied even when the menu took the motion, since an open menu changes the shape to the
    // default arrow.
    applyPointerCursor(x, y);
    // With a strip of 30 pixels, a pointer at y = 130 in the window is at y = 100 in the picture.
    if (!menuTookIt) input_.onMouseMove(x, y - stripHeight());
  };
  // A double click is the second down/up pair, sent like the first.
  h.onButton = [this](gui::Window&, int button, bool down, int x, int y, int) {
    if (closed_) return;
    updateKeyboardGrab();
    if (menu_ && menu_->onButton(button, down, x, y)) return;
    input_.onButton(button, down, x, y - stripHeight());
  };
  h.onWheel = [this](gui::Window&, int delta120, int x, int y) {
    if (!closed_) input_.onWheel(delta120, x, y - stripHeight());
  };
  return h;
}

void ViewerWindow::onResize(int width, int height) {
  if (closed_) return;
  if (hooks_.makeCurrent) hooks_.makeCurrent();
  if (menu_) menu_->onResize(width);
  const int videoHeight = height - stripHeight();
  // A window no taller than its strip has no picture area: height 30 with a strip of 30 gives 0.
  // The hook is not called then, and the last reported size stays in force.
  if (width < 1 || videoHeight < 1 || session_.controller == nullptr) return;
  if (hooks_.presentTargetSize) hooks_.presentTargetSize(width, videoHeight);
}

void ViewerWindow::toggleFullscreen() {
  if (closed_ || !window_) return;
  // The system's full screen: the window manager puts it above the panels. The windowed place
  // is put back here too, for window managers (or none) that do not.
  if (!fullscreen_) {
    // Must be saved before setGeometry() below, or the window would later return to the display's
    // bounds instead of its windowed place.
    savedGeometry_ = window_->saveGeometry();
    if (menu_) menu_->detach();
    // Over the whole display first, for a desktop without a window manager to place it.
    const gui::Window::Rect bounds = window_->displayBoundsNearest();
    window_->setGeometry(bounds.x, bounds.y, bounds.width, bounds.height);
    window_->setFullscreen(true);
    fullscreen_ = true;
  } else {
    // Full screen ends first, so the saved place is applied to an ordinary window.
    window_->setFullscreen(false);
    window_->restoreGeometry(savedGeometry_);
    fullscreen_ = false;
    if (menu_) menu_->attach();
  }
}

void ViewerWindow::updateKeyboardGrab() {
  // Connected and focused, the system's shortcuts (Alt+Tab, Alt+F4, ...) belong to the host.
  const bool wanted =
      !closed_ && focused_ && session_.controller != nullptr && session_.controller->connected();
  // The native call is made only on a change. close() relies on this method too: with closed_ set,
  // wanted is false and a held grab is released.
  if (wanted == keyboardGrabbed_ || !window_) return;
  keyboardGrabbed_ = wanted;
  window_->setKeyboardGrab(wanted);
}

void ViewerWindow::refreshTitle(std::string_view displayName, bool english) {
  if (closed_ || !window_) return;
  session_.displayName = std::string(displayName);
  session_.english = english;
  int index = 0;
  if (session_.controller != nullptr) {
    // A negative index counts as the first display, so the title never shows a screen number below
    // 1.
    index = std::max(session_.controller->controlMessages().topology().activeDisplayIndex(), 0);
  }
  window_->setTitle(buildViewerWindowTitle(session_.displayName, index, english));
}

void ViewerWindow::close() {
  if (closed_) return;
  // A closing window loses the keyboard first: the host gets the modifier releases while the
  // session is still up.
  if (focused_) {
    // Cleared before the router is told, so a focus loss event that follows is seen as a repeat
    // and ignored.
    focused_ = false;
    input_.onFocus(false);
  }
  // Set before the menu, the controller and the hooks are called, so a close() from inside any of
  // them returns at once.
  closed_ = true;
  updateKeyboardGrab();
  if (menu_) menu_->closePopup();
  if (window_) window_->hide();
  // A missing hook counts as no SubViewer running. When one does run, the session stays connected,
  // but the closed hook below still fires.
  const bool subViewersRunning = hooks_.subViewersRunning && hooks_.subViewersRunning();
  if (session_.controller != nullptr && !subViewersRunning) session_.controller->disconnect();
  if (hooks_.closed) hooks_.closed();
}

// --- session menu

int ViewerWindow::stripHeight() const { return menu_ ? menu_->stripHeight() : 0; }

void ViewerWindow::setMenu(gui::MenuModel model) {
  if (closed_ || !menu_) return;
  menu_->setModel(std::move(model));
}

void ViewerWindow::setMenuCommandHandler(std::function<void(int id)> onCommand) {
  onMenuCommand_ = std::move(onCommand);
}

gui::Size ViewerWindow::videoAreaSize() const {
  gui::Size size = window_ ? window_->clientSize() : gui::Size{};
  // A window shorter than its strip gives height 0, not a negative one; callers treat anything
  // below 1 as no area.
  size.height = std::max(0, size.height - stripHeight());
  return size;
}

std::shared_ptr<gui::MenuStripSource> ViewerWindow::menuStrip() const {
  return menu_ ? menu_->strip() : nullptr;
}

// The strip came or went: the picture's area changes as after a resize.
void ViewerWindow::onVideoAreaChanged() {
  if (closed_ || !window_) return;
  const gui::Size area = videoAreaSize();
  if (area.width < 1 || area.height < 1 || session_.controller == nullptr) return;
  if (hooks_.presentTargetSize) hooks_.presentTargetSize(area.width, area.height);
}

// --- cursor motion and SubViewer menus

void ViewerWindow::updatePointerCursor() {
  if (closed_ || !window_) return;
  // Without a position the pointer is not over this window, and its shape is left alone.
  if (const std::optional<gui::Point> pointer = window_->pointerInClient()) {
    applyPointerCursor(pointer->x, pointer->y);
  }
}

void ViewerWindow::applyPointerCursor(int x, int y) {
  if (closed_ || !window_) return;
  // Stays null, meaning the default arrow, unless the tests below find the pointer on the picture.
  std::shared_ptr<gui::NativeCursor> shape;
  const bool menuOpen = menu_ && menu_->popup().isOpen();
  if (!menuOpen && cursors_ != nullptr && session_.controller != nullptr) {
    const gui::Size area = videoAreaSize();
    viewer::IntRect video;
    // Here x and y are still window coordinates, so the strip height goes into the rectangle
    // instead of being subtracted from y. Right and bottom are exclusive: a picture from 100 to
    // 900 covers x = 100 to 899.
    if (videoRect(*session_.controller, area.width, area.height, stripHeight(), video) &&
        x >= video.left && x < video.right && y >= video.top && y < video.bottom) {
      shape = nativeCursorForMain(*session_.controller, *cursors_, area.width, area.height);
    }
  }
  // SDL's pointer shape is process-wide: this window sets its own on every motion over it.
  window_->setCursor(std::move(shape));
}

}  // namespace quendix::viewer_windows
