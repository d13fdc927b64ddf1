#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quendix::host {

// The pointer shape as the screen source describes it: 1 monochrome (AND mask above XOR mask,
// `height` counts both), 2 colour (BGRA), 4 masked colour.
struct PointerShapeInfo {
  uint32_t type = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;  // bytes per row
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
};

// One pointer report of a capture thread, moved into the frameData callback.
struct FrameData {
  int32_t captureId = 0;
  uint32_t displayWidth = 0;
  uint32_t displayHeight = 0;
  int32_t pointerX = 0;
  int32_t pointerY = 0;
  bool visible = false;
  bool shapePresent = false;
  std::vector<uint8_t> pixels;  // BGRA, rows top-down, straight alpha
  uint32_t shapeWidth = 0;
  uint32_t shapeHeight = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  uint32_t shapeType = 0;
};

// Called on the capture thread; each must return quickly. keyframeSent and bootstrapReady run
// after the targets lock is released, so they may call the capture interface.
struct CaptureCallbacks {
  std::function<void(FrameData&&)> frameData;
  std::function<void(uint32_t epoch)> bootstrapReady;
  std::function<void(const std::string& targetSid, uint32_t bytes, const std::string& reason)>
      keyframeSent;
  std::function<void(const std::string& targetSid, uint16_t frameSeq, bool flag)> repairServed;
};

struct CaptureStartParams {
  int32_t displayIndex = 0;
  int32_t displayLeft = INT_MIN;  // INT_MIN = unknown
  int32_t displayTop = INT_MIN;
  uint32_t maxEncodeHeight = 0;  // 0 = native size
  uint32_t bitrateBps = 8000000;
  uint32_t fps = 60;
  std::string preset = "veryfast";
  std::string tune = "zerolatency";
  std::string rcMode = "abr";  // not read by capture code
  float crf = 22.0F;           // not read by capture code
  uint32_t encoderThreads = 4;
  uint32_t encoderSlices = 4;
  CaptureCallbacks callbacks;
  bool managed = false;
  uint32_t bootstrapEpoch = 0;
};

// CaptureGetStats' snapshot; all zero for an unknown capture.
struct CaptureStats {
  float fps = 0;
  float encodeAvgMs = 0;
  float encodeMaxMs = 0;
  float avgFrameCrf = 0;
  float dirtyRatio = 0;
  uint64_t contentSeq = 0;  // images with new content captured so far; still while it stands
  uint32_t legacyBitrateBps = 0;
  uint32_t legacyFps = 0;
  uint64_t windowEncodedBytes = 0;
  uint32_t windowMaxFrameBytes = 0;
  uint32_t windowEncodedFrames = 0;
  float avgFrameKiB = 0;
  uint64_t bytesSent = 0;
  uint32_t packetsSent = 0;
  uint32_t framesSent = 0;
  uint32_t sendErrors = 0;
  uint32_t sendRetriesOk = 0;
  uint32_t slowIntervals = 0;
  uint32_t accumulatedMax = 0;
  uint32_t pointerFrames = 0;
  float intervalAvgMs = 0;
  float intervalMaxMs = 0;
};

// One display of the machine, in the order CaptureListDisplays reports them.
struct DisplayInfo {
  int32_t index = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
  bool isPrimary = false;
  std::string name;
};

}  // namespace quendix::host
