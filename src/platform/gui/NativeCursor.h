#pragma once
// Mouse pointer shapes of the window layer: the system's own shapes and colour images.

#include <cstdint>
#include <memory>

namespace quendix::platform::gui {

// The system shapes a remote pointer may take, one for each shape the host names.
enum class SystemCursor {
  Arrow,
  IBeam,
  Wait,
  Crosshair,
  WaitArrow,
  SizeNwse,
  SizeNesw,
  SizeWe,
  SizeNs,
  SizeAll,
  No,
  Hand,
};
inline constexpr int kSystemCursorCount = 12;

// One pointer shape owned by the window system. Made, set and freed on the GUI thread only;
// give it to Window::setCursor.
class NativeCursor {
 public:
  virtual ~NativeCursor() = default;
  // The system's handle (SDL_Cursor); only the window layer reads it.
  [[nodiscard]] virtual void* native() const = 0;
  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  [[nodiscard]] int hotX() const { return hotX_; }
  [[nodiscard]] int hotY() const { return hotY_; }

 protected:
  NativeCursor(int width, int height, int hotX, int hotY)
      : width_(width), height_(height), hotX_(hotX), hotY_(hotY) {}

 private:
  int width_, height_, hotX_, hotY_;
};

// Makes NativeCursors; an interface so that a cursor cache can be tested with a counting fake.
// GUI thread only.
class CursorFactory {
 public:
  virtual ~CursorFactory() = default;
  // A shared system shape, made once per kind and kept for the life of the factory. Null when
  // the system has no such shape (temporary: asking again retries).
  [[nodiscard]] virtual std::shared_ptr<NativeCursor> system(SystemCursor kind) = 0;
  // A colour pointer from premultiplied BGRA rows (`stride` bytes apart, at least width × 4),
  // copied in; the hotspot is clamped into the image. Null for an empty size, a short stride or
  // when the system refuses.
  [[nodiscard]] virtual std::shared_ptr<NativeCursor> fromPremultipliedBgra(
      const uint8_t* pixels, int width, int height, int stride, int hotX, int hotY) = 0;

  // The SDL implementation; needs the EventLoop to exist and must die before it.
  [[nodiscard]] static std::unique_ptr<CursorFactory> create();
};

}  // namespace quendix::platform::gui
