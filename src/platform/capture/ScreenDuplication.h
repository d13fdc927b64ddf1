#pragma once
// One display's desktop images, dirty rectangles and pointer, frame by frame. One instance per
// capture thread; not thread-safe. The X11 backend holds its own XCB connection, so a display
// server that goes away becomes kAccessLost, never a dead process.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/DisplayEnumerator.h"

namespace quendix::platform {

// A rectangle in output-relative pixels; right and bottom are exclusive.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// A region copied inside the output: the pixels of `destination` came from (sourceX, sourceY).
struct MoveRect {
  int32_t sourceX = 0;
  int32_t sourceY = 0;
  Rect destination;
};

// What one acquired frame carries.
struct FrameInfo {
  int64_t lastPresentTime = 0;  // non-zero: a new desktop image; 0: a pointer-only frame
  int64_t lastMouseUpdateTime =
      0;                           // non-zero when the pointer moved or changed shape in this frame
  uint32_t accumulatedFrames = 0;  // desktop updates folded into this image
  int32_t pointerX = 0;            // output-relative pointer position
  int32_t pointerY = 0;
  bool pointerVisible = false;          // the pointer lies inside this output
  uint32_t pointerShapeBufferSize = 0;  // non-zero when a new shape waits in pointerShape()
};

// Pointer shape types.
constexpr uint32_t kPointerShapeMonochrome = 1;
constexpr uint32_t kPointerShapeColor = 2;
constexpr uint32_t kPointerShapeMaskedColor = 4;

struct PointerShapeInfo {
  uint32_t type = 0;    // kPointerShape*
  uint32_t width = 0;   // pixels
  uint32_t height = 0;  // pixels (monochrome: twice the visible height, AND mask above XOR mask)
  uint32_t pitch = 0;   // bytes a row
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
};

// A CPU image, 4 bytes a pixel in B, G, R, A order, rows top-down `stride` bytes apart.
struct BgraImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> pixels;
};

enum class AcquireStatus : uint8_t {
  kOk,          // a frame is held until releaseFrame()
  kTimeout,     // nothing new within the timeout
  kAccessLost,  // the display changed or the server went away: open a new duplication
  kFailed,      // a permanent error
};

class ScreenDuplication {
 public:
  virtual ~ScreenDuplication() = default;

  // Waits at most timeoutMs for a new image or a pointer change. kOk holds a frame until
  // releaseFrame(); the calls below then describe that frame. The first frame after open is
  // the whole output with the current pointer shape, so a capture starts from a full image.
  // lastMouseUpdateTime counts pointer and shape changes (never repeats, never 0 when set).
  [[nodiscard]] virtual AcquireStatus acquire(int timeoutMs, FrameInfo& out) = 0;
  // The changed rectangles of the held frame (output-relative, clipped to the output).
  [[nodiscard]] virtual bool dirtyRects(std::vector<Rect>& out) = 0;
  // The moved regions of the held frame; always empty on X11.
  [[nodiscard]] virtual bool moveRects(std::vector<MoveRect>& out) = 0;
  // The new pointer shape announced by pointerShapeBufferSize: straight-alpha BGRA for
  // colour shapes. False when there is none.
  [[nodiscard]] virtual bool pointerShape(std::vector<uint8_t>& out, PointerShapeInfo& info) = 0;
  // The whole output's current pixels, alpha 255. Resizes dst when its size differs.
  [[nodiscard]] virtual bool copyImage(BgraImage& dst) = 0;
  virtual void releaseFrame() = 0;

  // The X11 duplication of one display of $DISPLAY; null with `err` set on failure.
  // Blocks for a few round trips.
  static std::unique_ptr<ScreenDuplication> open(const MonitorDesc& monitor, std::string& err);
};

// How a capture session opens its duplication, so that tests can hand it a scripted one.
using ScreenDuplicationFactory =
    std::function<std::unique_ptr<ScreenDuplication>(const MonitorDesc&, std::string&)>;

}  // namespace quendix::platform
