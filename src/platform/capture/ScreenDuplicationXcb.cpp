#include "platform/capture/ScreenDuplication.h"

namespace quendix::platform {

std::unique_ptr<ScreenDuplication> ScreenDuplication::open(const MonitorDesc&, std::string& err) {
  err = "not implemented";
  return nullptr;
}

}  // namespace quendix::platform
