#include <chrono>
#include <memory>
#include <thread>

#include "host_capture/CaptureBackend.h"

namespace quendix::host {

std::shared_ptr<const CaptureBackend> defaultCaptureBackend() {
  static const std::shared_ptr<const CaptureBackend> backend = [] {
    auto b = std::make_shared<CaptureBackend>();
    b->clock = &platform::systemClock();
    b->sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    b->listDisplays = [] { return std::vector<DisplayInfo>{}; };
    return b;
  }();
  return backend;
}

}  // namespace quendix::host
