#pragma once

#include <cstdint>
#include <functional>

#include "host_capture/CaptureSession.h"

namespace quendix::host {

// Runs `fn` on a registered capture under the registry lock (diagnostics and tests); false
// when the id is unknown. `fn` must not call the capture interface.
bool withCaptureSession(int32_t captureId, const std::function<void(CaptureSession&)>& fn);

}  // namespace quendix::host
