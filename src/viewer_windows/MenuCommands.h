#pragma once
// The session menu's commands: each checks its own condition when it runs (a menu may be
// stale), logs what it suppresses and calls the controller, the window hooks and the seams.
// GUI thread.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "viewer_windows/MenuSeams.h"

namespace quendix::viewer_windows {

// The controller as the menu commands use it; ControllerMenuTarget adapts the real one.
class MenuController {
 public:
  virtual ~MenuController() = default;
  [[nodiscard]] virtual bool connected() const = 0;
  [[nodiscard]] virtual bool canSendRemoteInput() const = 0;
  [[nodiscard]] virtual bool isFileTransferAllowed() const = 0;
  [[nodiscard]] virtual bool matchResolutionOn() const = 0;
  virtual void setMatchResolution(bool on) = 0;
  [[nodiscard]] virtual bool showRemoteCursor() const = 0;
  virtual void setShowCursor(bool show) = 0;
  [[nodiscard]] virtual bool blockRemoteInput() const = 0;
  virtual void setBlockInput(bool enable) = 0;
  [[nodiscard]] virtual bool blankScreen() const = 0;
  virtual void setBlankScreen(bool enable) = 0;
  virtual void switchScreen(int displayIndex) = 0;
  virtual void sendJson(const nlohmann::json& message) = 0;
  virtual void sendSpecialKey(const std::string& key) = 0;
  // Key-down or key-up of `vk` with `code`, every modifier false.
  virtual void sendKey(bool down, uint32_t vk, const std::string& code) = 0;
  virtual void disconnect() = 0;
  // The real controller behind this one, handed to the seams; null in tests.
  [[nodiscard]] virtual viewer::ViewerController* native() { return nullptr; }
};

// Where one command runs: the window's session (if any) and the controllers.
struct MenuCommandContext {
  // The window's session's controller, else the current one; may be null.
  MenuController* controller = nullptr;
  // The current session's controller (or the current controller without a session); may be
  // null.
  MenuController* current = nullptr;
  bool hasSession = false;
  bool english = true;
  platform::gui::Window* owner = nullptr;
};

// Window-side steps of the commands; each may be empty.
struct MenuCommandHooks {
  std::function<void()> toggleFullscreen;
  std::function<void()> rebuildMenu;
  // The session's SubViewers go, then its viewer window closes.
  std::function<void()> destroySubViewers;
  std::function<void()> closeViewerWindow;
  // The session's keyboard mode (only called with a session).
  std::function<void(int mode)> setKeyboardMode;
  // "Report Problem" as the application runs it: the prompt answers later, so the report is
  // the application's to start (with the connection facts of the moment the user answers).
  // When empty, the synchronous ProblemReport seam is used.
  std::function<void(platform::gui::Window* owner, bool english)> reportProblem;
};

// Runs command `id`; unknown ids and separators do nothing.
void runMenuCommand(int id, const MenuCommandContext& context, const MenuCommandHooks& hooks,
                    const MenuSeams& seams);

}  // namespace quendix::viewer_windows
