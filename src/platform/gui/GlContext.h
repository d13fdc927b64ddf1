#pragma once
// An OpenGL 3.3 core context for one window, made on the GUI thread and used by one render
// thread.

#include <atomic>
#include <memory>
#include <string>

namespace quendix::platform::gui {

class Window;

// Life cycle: createFor on the GUI thread (the context is left current nowhere); the render
// thread calls makeCurrent, draws, swap()s and release()s before it ends; the GUI thread
// destroys the context (and only then the window) after the render thread has let go. A swap
// into a destroyed window is a fatal X error, hence that order.
class GlContext {
 public:
  // GUI thread. `window` must be made with WindowSpec::opengl and outlive the context. Null,
  // with the reason in *error when given, when the system offers no GL 3.3 core context.
  [[nodiscard]] static std::unique_ptr<GlContext> createFor(Window& window,
                                                            std::string* error = nullptr);
  // GUI thread, after the render thread released the context.
  ~GlContext();
  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;

  // Render thread: binds the context to the calling thread. False when the system refuses
  // (a lost display: permanent).
  [[nodiscard]] bool makeCurrent();
  // Render thread: unbinds it from the calling thread.
  void release();
  // Render thread, context current: shows the back buffer; never waits for a vertical blank
  // once setSwapInterval(0) is in effect.
  void swap();
  // Render thread, context current. False when the driver cannot honour it.
  bool setSwapInterval(int interval);
  // Any thread: the window is minimised or hidden, so nothing drawn would be seen. The GUI
  // thread updates it from the window's events.
  [[nodiscard]] bool occluded() const { return occluded_->load(std::memory_order_relaxed); }

 private:
  GlContext(void* window, void* context, std::shared_ptr<std::atomic<bool>> occluded);

  void* window_;   // SDL_Window
  void* context_;  // SDL_GLContext
  std::shared_ptr<std::atomic<bool>> occluded_;
};

}  // namespace quendix::platform::gui
