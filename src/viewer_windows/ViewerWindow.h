#pragma once
// The top-level window of one outgoing viewer session: shows the host's active display (the
// decode thread presents into its GL context), turns keyboard and mouse activity into remote
// input, follows focus, switches to and from full screen, and reports its closing.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/gui/GlContext.h"
#include "platform/gui/MenuModel.h"
#include "platform/gui/VideoPresenter.h"
#include "platform/gui/Window.h"
#include "viewer_windows/ViewerWindowInput.h"

namespace quendix::platform::gui {
class EventLoop;
}

namespace quendix::viewer_windows {

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where a new viewer window goes: the video size, or three quarters of the primary screen in a
// dimension where the video is not smaller than the screen (or not known), centred.
[[nodiscard]] WindowGeometry initialViewerGeometry(int videoWidth, int videoHeight, int screenWidth,
                                                   int screenHeight);

// "Quendix Viewer - <name> - Screen <n>" (n = displayIndex + 1; "Ekran" in Turkish), without
// the name part when the name is empty. Also the SubViewer windows' title.
[[nodiscard]] std::string buildViewerWindowTitle(std::string_view displayName, int displayIndex,
                                                 bool english);

// The viewer window of one session. GUI thread only, like every window.
//
// Life cycle: a close (the user's, or close() for the Disconnect command and the session's
// teardown) hides the window, disconnects the controller unless a SubViewer of the session
// still runs, and fires Hooks::closed. The native window and its GL context stay until this
// object is destroyed, which the owner does only after the controller's threads are joined:
// presenting into a destroyed X window is fatal.
class ViewerWindow {
 public:
  // What the window uses of its session; every pointer may be null and must outlive the window.
  struct Session {
    viewer::ViewerController* controller = nullptr;
    KeyBookkeeping* keys = nullptr;
    SessionFocus* focus = nullptr;
    std::string partnerId;
    std::string displayName;  // UTF-8
    bool english = true;
  };
  // Connected by the owner; each runs on the GUI thread and may be empty.
  struct Hooks {
    // The drawable size to present into: once at creation (with a controller), then after
    // every resize to a non-empty area.
    std::function<void(int width, int height)> presentTargetSize;
    // The window's contents were lost (no compositor keeps them): present the last picture
    // again.
    std::function<void()> exposed;
    // Runs first on every event: this window's session becomes the current one.
    std::function<void()> makeCurrent;
    // True while a SubViewer of the session still runs; closing then leaves it connected.
    std::function<bool()> subViewersRunning;
    // The window was closed (hidden, controller disconnected when due). The owner ends the
    // session and destroys this object once the controller's threads are joined; it may run
    // inside a window event, so the destruction is posted, never done in the hook itself.
    std::function<void()> closed;
  };

  // Sizes and centres the window for the announced video size on the primary screen, shows
  // it and makes its GL context (left current nowhere). Null when the window cannot be made.
  [[nodiscard]] static std::unique_ptr<ViewerWindow> create(platform::gui::EventLoop& loop,
                                                            Session session, Hooks hooks,
                                                            int videoWidth, int videoHeight);
  // Destroys the GL context, then the native window. The render thread must have let go.
  ~ViewerWindow();
  ViewerWindow(const ViewerWindow&) = delete;
  ViewerWindow& operator=(const ViewerWindow&) = delete;

  // F11 and the View menu: the system's full screen on the display nearest to the window, and
  // back to the windowed position and size. The state is this window's own.
  // While connected and focused the window holds the keyboard (system shortcuts go to the
  // host); any event after a disconnect, focus loss or close lets it go.
  void updateKeyboardGrab();
  [[nodiscard]] bool keyboardGrabbed() const { return keyboardGrabbed_; }
  void toggleFullscreen();
  [[nodiscard]] bool fullscreen() const { return fullscreen_; }
  // The title for the session's name and the controller's active display (0 without one).
  void refreshTitle(std::string_view displayName, bool english);
  // As if the user closed the window; later calls do nothing.
  void close();
  [[nodiscard]] bool closed() const { return closed_; }

  [[nodiscard]] platform::gui::Window& window() { return *window_; }
  // The context the decode thread presents with; null when the system offers no GL 3.3.
  [[nodiscard]] platform::gui::GlContext* glContext() { return gl_.get(); }
  [[nodiscard]] platform::gui::Size clientSize() const { return window_->clientSize(); }

  // --- session menu
  // A freshly built bar: shown in the strip, which is attached (also in full screen). Chosen
  // commands go to `onCommand` once the popups are closed.
  void setMenu(platform::gui::MenuModel model);
  void setMenuCommandHandler(std::function<void(int id)> onCommand);
  // Null before create() finished.
  [[nodiscard]] class SessionMenuView* menu() { return menu_.get(); }
  // The client area minus the attached strip: what the picture fills and the mouse maps to.
  [[nodiscard]] platform::gui::Size videoAreaSize() const;
  // What the presenter of this window shows at its top (see gui::withMenuStrip).
  [[nodiscard]] std::shared_ptr<platform::gui::MenuStripSource> menuStrip() const;

 private:
  void onVideoAreaChanged();
  [[nodiscard]] int stripHeight() const;
  std::unique_ptr<SessionMenuView> menu_;
  std::function<void(int id)> onMenuCommand_;

 public:
  // --- remote cursor

  // --- cursor motion and SubViewer menus
  // The pointer shapes of the remote cursor (GUI thread; the cache must outlive the window).
  // Null, the default, leaves the default arrow everywhere.
  void setNativeCursors(class NativeCursorCache* cursors) { cursors_ = cursors; }
  // The pointer, while over this window, takes the shape for where it is now: for a repaint
  // request, which comes without a pointer event.
  void updatePointerCursor();

 private:
  // Over the remote screen's picture the remote cursor's shape (the default arrow when it has
  // none); over the strip, the bars, or while a menu is open, the default arrow.
  void applyPointerCursor(int x, int y);
  NativeCursorCache* cursors_ = nullptr;

 private:
  ViewerWindow(Session session, Hooks hooks);
  [[nodiscard]] platform::gui::WindowHandlers handlers();
  void onResize(int width, int height);

  Session session_;
  Hooks hooks_;
  ViewerInputRouter input_;
  std::unique_ptr<platform::gui::Window> window_;
  std::unique_ptr<platform::gui::GlContext> gl_;
  bool fullscreen_ = false;
  bool keyboardGrabbed_ = false;
  platform::gui::SavedGeometry savedGeometry_;
  bool focused_ = false;
  bool closed_ = false;
};

}  // namespace quendix::viewer_windows
