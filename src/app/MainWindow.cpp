#include "app/MainWindow.h"

namespace quendix::app {
namespace {

// The page background of the UI, shown until the UI draws over it.
constexpr platform::gui::Colour kBackground{0x1B, 0x1F, 0x2A};

// The exit code the main window hands to the loop when it is destroyed.
constexpr int kExitCodeOnClose = 0;

}  // namespace

std::unique_ptr<MainWindow> MainWindow::create(platform::gui::EventLoop& loop,
                                               const Options& options) {
  platform::gui::WindowSpec spec;
  spec.title = "Quendix Viewer";
  spec.x = options.x;
  spec.y = options.y;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.resizable = true;
  spec.background = kBackground;

  platform::gui::WindowHandlers handlers;
  bool refuse = options.refuseCreation;
  handlers.onCreate = [refuse](platform::gui::Window&) { return !refuse; };
  handlers.onCloseRequest = [](platform::gui::Window& window) { window.destroy(); };
  handlers.onDestroy = [&loop](platform::gui::Window&) { loop.quit(kExitCodeOnClose); };

  std::unique_ptr<MainWindow> mainWindow(new MainWindow());
  mainWindow->window_ = platform::gui::Window::create(loop, spec, std::move(handlers));
  if (!mainWindow->window_) return nullptr;
  return mainWindow;
}

}  // namespace quendix::app
