#pragma once
// The picker's window: title, path line with the up button, the listing, the error line, the
// name box (save) or the type box (open), OK and Cancel; drawn like the main window (Canvas,
// Inter, the palette) into a CPU image shown through the window's GL context. GUI thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/FilePicker.h"
#include "platform/gui/KeyTranslator.h"
#include "platform/gui/VideoPresenter.h"

namespace quendix::platform::gui {
class EventLoop;
class Window;
}  // namespace quendix::platform::gui

namespace quendix::app {

class FilePickerWindow {
 public:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 440;
  static constexpr int kRowHeight = 22;

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    [[nodiscard]] bool contains(int px, int py) const {
      return px >= x && py >= y && px < x + width && py < y + height;
    }
  };
  // The controls of a width × height client area; `box` is the name box (save) or the type
  // box (open with types), empty otherwise.
  struct Layout {
    Rect title, up, path, list, error, boxLabel, box, ok, cancel;
  };
  [[nodiscard]] static Layout layoutFor(const FilePickerOptions& options, int width, int height);

  FilePickerWindow(platform::gui::EventLoop& loop, FilePickerOptions options);
  ~FilePickerWindow();
  FilePickerWindow(const FilePickerWindow&) = delete;
  FilePickerWindow& operator=(const FilePickerWindow&) = delete;

  // Makes and shows the window, a dialog kept above `owner` and centred on it (on the primary
  // display without one). False when it could not be made.
  bool show(const platform::gui::Window* owner = nullptr);
  // The path bar has the keyboard (its text, and whether all of it is selected).
  [[nodiscard]] bool pathFocused() const { return pathFocused_; }
  [[nodiscard]] const std::string& pathText() const { return pathText_; }
  [[nodiscard]] bool pathSelected() const { return pathSelected_; }
  // Answered, cancelled or closed.
  [[nodiscard]] bool finished() const;
  [[nodiscard]] std::optional<std::string> result() const { return model_.result(); }
  [[nodiscard]] const FilePicker& model() const { return model_; }
  [[nodiscard]] platform::gui::Window* window() const { return window_.get(); }
  [[nodiscard]] int scroll() const { return scroll_; }
  [[nodiscard]] int renderCount() const { return renderCount_; }

  // Input, as the window's handlers deliver it (client pixels).
  void onButton(int button, bool down, int x, int y, int clicks);
  void onWheel(int delta120, int x, int y);
  void onKey(const platform::gui::KeyEvent& key);
  void onText(const std::string& utf8);
  void invalidate();

 private:
  struct Resources;
  void releaseGl();
  void render();
  void draw();
  void afterChange();
  void moveSelection(int delta);
  void keepVisible();
  void focusPath(std::string text);
  void onPathKey(const platform::gui::KeyEvent& key);
  void leavePath();
  [[nodiscard]] int visibleRows() const;
  [[nodiscard]] Layout currentLayout() const;
  [[nodiscard]] std::string text(const char* english, const char* turkish) const;

  platform::gui::EventLoop& loop_;
  FilePicker model_;
  std::unique_ptr<platform::gui::Window> window_;
  std::unique_ptr<Resources> resources_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string shownFolder_;  // the folder the scroll position belongs to
  int scroll_ = 0;
  bool nameFocused_ = false;
  // The path bar takes typing: its text while it has the focus, the folder's path otherwise.
  bool pathFocused_ = false;
  bool pathSelected_ = false;  // the whole text, typed over by the next key
  std::string pathText_;
  bool closed_ = false;
  bool dirty_ = true;
  bool repaintPosted_ = false;
  int renderCount_ = 0;
  platform::gui::BgraImage frame_;
};

}  // namespace quendix::app
