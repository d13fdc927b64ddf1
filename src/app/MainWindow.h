#pragma once

#include <memory>

#include "platform/gui/EventLoop.h"
#include "platform/gui/Window.h"

namespace quendix::app {

// The program's main window in its least form: it paints its background and, when closed,
// ends the message loop with exit code 0.
class MainWindow {
 public:
  static constexpr int kWidth = 1000;
  static constexpr int kHeight = 800;

  struct Options {
    int x = 0;  // origin of the window on the screen; may be negative
    int y = 0;
    // Makes the creation hook refuse the window, as a failed UI set-up would.
    bool refuseCreation = false;
  };

  // GUI thread. Creates the window hidden; nullptr when it could not be made or was refused.
  // `loop` must outlive the window.
  [[nodiscard]] static std::unique_ptr<MainWindow> create(platform::gui::EventLoop& loop,
                                                          const Options& options);

  void show() { window_->show(); }
  [[nodiscard]] platform::gui::Window& window() { return *window_; }

 private:
  MainWindow() = default;
  std::unique_ptr<platform::gui::Window> window_;
};

}  // namespace quendix::app
