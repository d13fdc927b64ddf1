#pragma once
// The session menu of one window on screen: the strip at the top (attached or not), the
// popups it opens, the full-screen hover rule, and which window events the menu takes before
// they become remote input. GUI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/gui/MenuModel.h"
#include "platform/gui/PopupMenu.h"
#include "platform/gui/VideoPresenter.h"
#include "platform/gui/Window.h"

namespace quendix::viewer_windows {

class SessionMenuView {
 public:
  struct Hooks {
    // The strip was attached or detached: the video area changed size.
    std::function<void()> videoAreaChanged;
    // A command was chosen (the popups are closed by then).
    std::function<void(int id)> command;
    // The strip's picture changed (a new bar, an entry opened or closed, a new width): a
    // window whose presenter draws only with its frames shows it again.
    std::function<void()> stripChanged;
  };

  // With the strip detached, a pointer at most this far from the top shows it...
  static constexpr int kHoverShowY = 5;
  // ...and once shown that way, a pointer this far below the strip hides it again.
  static constexpr int kHoverHideMargin = 10;

  // `window` must outlive this object.
  SessionMenuView(platform::gui::EventLoop& loop, platform::gui::Window& window, Hooks hooks);
  ~SessionMenuView();
  SessionMenuView(const SessionMenuView&) = delete;
  SessionMenuView& operator=(const SessionMenuView&) = delete;

  // A freshly built bar; it is attached (also in full screen), and an open popup closes.
  void setModel(platform::gui::MenuModel model);
  [[nodiscard]] bool hasModel() const { return model_.has_value(); }
  [[nodiscard]] const platform::gui::MenuModel* model() const {
    return model_ ? &*model_ : nullptr;
  }
  void attach();
  void detach();
  [[nodiscard]] bool attached() const { return attached_; }
  [[nodiscard]] bool shownByHover() const { return shownByHover_; }
  // The strip's height while attached, else 0.
  [[nodiscard]] int stripHeight() const;
  // What the window's presenter shows at its top.
  [[nodiscard]] std::shared_ptr<platform::gui::MenuStripSource> strip() const { return strip_; }
  [[nodiscard]] platform::gui::PopupMenu& popup() { return popup_; }

  // Window events in client pixels; true when the menu took the event.
  bool onMouseMove(int x, int y);
  bool onButton(int button, bool down, int x, int y);
  bool onKey(uint32_t vk, bool down);
  void onResize(int width);
  void onFocusLost();
  void closePopup() { popup_.close(); }

 private:
  void redrawStrip();
  void openEntry(int entry);

  platform::gui::Window& window_;
  Hooks hooks_;
  platform::gui::PopupMenu popup_;
  std::shared_ptr<platform::gui::MenuStripSource> strip_;
  std::optional<platform::gui::MenuModel> model_;
  platform::gui::StripLayout layout_;
  bool attached_ = false;
  bool shownByHover_ = false;
  int width_ = 0;
};

}  // namespace quendix::viewer_windows
