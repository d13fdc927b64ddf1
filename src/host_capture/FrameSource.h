#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_capture/CaptureTypes.h"
#include "platform/capture/Nv12Converter.h"
#include "platform/capture/ScreenDuplication.h"

namespace quendix::host {

// Rectangles, images and NV12 buffers are the platform's, so a grab or conversion is never copied
// again on its way into the encode pass.
using CaptureRect = platform::Rect;
using CaptureMoveRect = platform::MoveRect;
using CaptureImage = platform::BgraImage;
using Nv12Image = platform::Nv12Buffer;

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

// BGRA (source size) to NV12 (encode size), BT.709 studio range, scaling when the sizes differ.
class FrameConverter {
 public:
  virtual ~FrameConverter() = default;
  virtual bool convert(const CaptureImage& src, Nv12Image& dst) = 0;
};

}  // namespace quendix::host
