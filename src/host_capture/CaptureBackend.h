#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_capture/CaptureTypes.h"
#include "host_capture/FrameSource.h"
#include "host_capture/TargetEncoder.h"
#include "platform/Clock.h"

namespace quendix::host {

// Everything a capture touches outside itself: time, the displays, the screen source, the
// converter and the encoders. The default is the display server, libswscale and x264; tests
// install scripted ones with CaptureSetBackend.
struct CaptureBackend {
  platform::Clock* clock = nullptr;             // steady time for every timing rule
  std::function<void(int ms)> sleepMs;          // recovery waits
  std::function<std::vector<DisplayInfo>()> listDisplays;
  std::function<std::unique_ptr<FrameSource>(const DisplayInfo& display, std::string& error)>
      openSource;
  std::function<std::unique_ptr<FrameConverter>(uint32_t srcWidth, uint32_t srcHeight,
                                                uint32_t dstWidth, uint32_t dstHeight)>
      makeConverter;
  TargetEncoderFactory makeEncoder;
  std::function<void(int32_t captureId, int64_t nowNs)> onEncodePass;  // observer, may be empty
};

// The display server (X11), libswscale and x264.
std::shared_ptr<const CaptureBackend> defaultCaptureBackend();
// Captures started afterwards use `backend`; nullptr restores the default.
void CaptureSetBackend(std::shared_ptr<const CaptureBackend> backend);
std::shared_ptr<const CaptureBackend> currentCaptureBackend();

}  // namespace quendix::host
