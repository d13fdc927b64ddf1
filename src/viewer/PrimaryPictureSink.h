#pragma once
// Where the main display's decoded pictures go: the viewer window's presentation, which lives
// above this library and is handed to the controller by the window.
#include <atomic>
#include <cstdint>

#include "platform/H264Decoder.h"

namespace quendix::viewer {

// Every call runs on the session's decode thread.
class PrimaryPictureSink {
 public:
  virtual ~PrimaryPictureSink() = default;
  // False while the viewer window has no present target: pictures are decoded, not shown.
  [[nodiscard]] virtual bool hasTarget() const = 0;
  // Draws one picture into the window and presents it. The planes are valid for this call
  // only; rows are `strides[i]` apart.
  virtual void presentFrame(const platform::DecodedPicture& picture) = 0;
  // About every 100 ms while the host has paused the video: the paused picture.
  virtual void drawVideoPausedOverlay() = 0;
  // The decode thread is ending: let go of whatever is bound to it (the GL context).
  virtual void releaseRenderThread() {}
};

// The main display's present bookkeeping: written by the presentation on the decode thread,
// read by the feedback thread (which takes and clears the peak and the still-drawing count).
struct PresentStats {
  std::atomic<int32_t> presentBlockedCount{0};     // failed or occluded presents, cumulative
  std::atomic<int64_t> presentBlockedUntilMs{0};   // end of the present-blocked window
  std::atomic<int64_t> presentWaitPeakMs{0};       // raised to >= 32 by a still-drawing present
  std::atomic<int32_t> presentStillDrawingCount{0};
  std::atomic<int64_t> lastPresentMs{0};           // the last successful present
};

}  // namespace quendix::viewer
