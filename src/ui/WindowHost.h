#pragma once

#include <optional>
#include <string>

// What the UIRenderer needs of its window and the desktop. The main window implements it on
// the GUI thread; tests use a recording fake. Every call is made on the GUI thread.
namespace quendix::ui {

enum class CursorKind { Arrow, Hand, IBeam };

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Asks for one repaint; the renderer calls it once per change of its dirty flag, so the host
  // may queue one paint per call.
  virtual void invalidate() = 0;
  virtual void setCursor(CursorKind cursor) = 0;
  virtual void setMouseCapture(bool captured) = 0;

  virtual void minimize() = 0;
  virtual void toggleMaximize() = 0;  // restore when maximized, else maximize
  [[nodiscard]] virtual bool isMaximized() const = 0;
  [[nodiscard]] virtual bool isMinimized() const = 0;
  virtual void restore() = 0;
  virtual void raise() = 0;
  virtual void flash() = 0;
  // As the window's close button would: the main window runs its teardown.
  virtual void requestClose() = 0;

  // Timers 1, 2 and 3 of the main window; the main window decides what a tick does and asks
  // the renderer for a repaint. Same id replaces.
  virtual void setTimer(int id, int periodMs) = 0;
  virtual void killTimer(int id) = 0;

  // UTF-8; nothing when the clipboard holds no text or cannot be read.
  [[nodiscard]] virtual std::optional<std::string> clipboardText() = 0;
  virtual bool setClipboardText(const std::string& utf8) = 0;

  // The system's name for this computer (the full host name); "" when unknown.
  [[nodiscard]] virtual std::string computerName() const = 0;

  // Opens a folder in the desktop's file manager, or an http(s) address in the browser,
  // without a shell; other addresses are refused.
  virtual void openPath(const std::string& folder) = 0;
  virtual void openUrl(const std::string& url) = 0;
  // Modal choosers owned by the window; nothing when the user chose nothing (or no chooser
  // exists on this desktop). `title` is UTF-8.
  [[nodiscard]] virtual std::optional<std::string> pickFolder(const std::string& title) = 0;
  // The same, starting at `startFolder` (the folder the setting names now; empty: where
  // pickFolder starts). A host without its own start asks as pickFolder does.
  [[nodiscard]] virtual std::optional<std::string> pickFolderFrom(const std::string& title,
                                                                  const std::string& startFolder) {
    (void)startFolder;
    return pickFolder(title);
  }
  // Pictures (PNG, JPEG, BMP) or any file, starting at `startFolder` (empty: where pickFolder
  // starts).
  [[nodiscard]] virtual std::optional<std::string> pickImageFile(
      const std::string& title, const std::string& startFolder) = 0;
};

}  // namespace quendix::ui
