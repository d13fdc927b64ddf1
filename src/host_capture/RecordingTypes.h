#pragma once

#include <cstdint>

namespace quendix::host {

// A recording's state for diagnostics; all zero for an unknown capture.
struct RecordingStatus {
  bool encoderReady = false;
  bool paused = false;
  uint64_t framesEncoded = 0;
  uint32_t videoSamples = 0;
  uint32_t audioSamples = 0;
  uint32_t audioDelayMs = 0;
  uint32_t audioSkippedBeforeIdr = 0;
  bool writeFailed = false;  // the file stopped growing after a write error
};

class Recording;

}  // namespace quendix::host
