#include "platform/capture/DisplayEnumerator.h"

namespace quendix::platform {

void markPrimaryDisplay(std::vector<MonitorDesc>& displays) {
  bool found = false;
  for (MonitorDesc& d : displays) {
    const bool containsOrigin = d.x <= 0 && d.y <= 0 && d.x + d.width > 0 && d.y + d.height > 0;
    d.isPrimary = !found && containsOrigin;
    found = found || containsOrigin;
  }
}

namespace {
class DisplayEnumeratorXcb final : public DisplayEnumerator {
 public:
  std::vector<MonitorDesc> list() override { return {}; }
};
}  // namespace

std::unique_ptr<DisplayEnumerator> DisplayEnumerator::create() {
  return std::make_unique<DisplayEnumeratorXcb>();
}

bool captureIsAvailable() { return !DisplayEnumerator::create()->list().empty(); }

}  // namespace quendix::platform
