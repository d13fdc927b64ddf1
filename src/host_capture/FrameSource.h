#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_capture/CaptureTypes.h"

namespace quendix::host {

// Rectangles in output coordinates; right and bottom are exclusive.
struct CaptureRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

struct CaptureMoveRect {
  int32_t sourceX = 0;
  int32_t sourceY = 0;
  CaptureRect destination;
};

// A BGRA image, 4 bytes a pixel, `stride` bytes a row.
struct CaptureImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> pixels;
};

// What one acquired frame tells: lastPresentTime 0 means a pointer-only frame; the mouse
// update time changes with every pointer position or shape change.
struct SourceFrameInfo {
  int64_t lastPresentTime = 0;
  int64_t lastMouseUpdateTime = 0;
  uint32_t accumulatedFrames = 0;
  int32_t pointerX = 0;
  int32_t pointerY = 0;
  bool pointerVisible = false;
  uint32_t pointerShapeBufferSize = 0;  // non-zero when a new shape is available
};

enum class SourceStatus { kOk, kTimeout, kAccessLost, kFailed };

// One display's screen source, owned and driven by one capture thread. After acquire()
// returns kOk the frame's queries may be made, then releaseFrame().
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  virtual SourceStatus acquire(int timeoutMs, SourceFrameInfo& info) = 0;
  // False when the rectangles cannot be told (the image then counts as changed everywhere).
  virtual bool dirtyRects(std::vector<CaptureRect>& out) = 0;
  virtual bool moveRects(std::vector<CaptureMoveRect>& out) = 0;
  virtual bool pointerShape(std::vector<uint8_t>& out, PointerShapeInfo& info) = 0;
  virtual bool copyImage(CaptureImage& dst) = 0;
  virtual void releaseFrame() = 0;
};

// An NV12 picture in one buffer: luma at 0, interleaved UV at height × stride.
struct Nv12Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> data;
};

// BGRA (source size) to NV12 (encode size), BT.709 studio range, scaling when the sizes differ.
class FrameConverter {
 public:
  virtual ~FrameConverter() = default;
  virtual bool convert(const CaptureImage& src, Nv12Image& dst) = 0;
};

}  // namespace quendix::host
