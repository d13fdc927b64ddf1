// The viewer's "viewer-screen" message into readViewerScreen, and an accepted size into the
// resolution manager's match on in-memory outputs (two outputs, a few modes).
//
// Input: the message text, parsed as the channel's text would be.
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "host_capture/ResManager.h"
#include "host/ViewerScreen.h"
#include "platform/fake/FakeDisplayModes.h"

using namespace quendix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json message =
      nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return 0;
  const host::ViewerScreenRequest r = host::readViewerScreen(message);
  QX_FUZZ_CHECK(r.units.size() <= 32 && r.viewerPlatform.size() <= 32);
  if (!r.valid) {
    QX_FUZZ_CHECK(r.width == 0 && r.height == 0 && !r.error.empty());
    return 0;
  }
  QX_FUZZ_CHECK(r.width >= 1 && r.width <= host::kViewerScreenMaxSide);
  QX_FUZZ_CHECK(r.height >= 1 && r.height <= host::kViewerScreenMaxSide);

  auto modes = std::make_unique<platform::FakeDisplayModes>();
  platform::FakeDisplayModes* fake = modes.get();
  platform::DisplayOutput left{"DP-1", 1920, 1080, 0, 0, {{1920, 1080}, {1280, 720}, {800, 600}}};
  platform::DisplayOutput right{"DP-2", 1280, 1024, 1920, 0, {{1280, 1024}, {1024, 768}}};
  fake->outputs = {left, right};
  host::ResManager manager(std::move(modes));
  const host::ResolutionResult applied = manager.applyMatch(0, 0, 1920, 1080, r.width, r.height);
  QX_FUZZ_CHECK(applied.entries.size() == 1);
  const auto& e = applied.entries[0];
  // Only an offered size within the request (or the request's exact size) is ever set.
  if (e.ok) QX_FUZZ_CHECK(e.finalWidth <= std::max(r.width, 1920u));
  QX_FUZZ_CHECK(fake->outputs[1].width == 1280);
  manager.restoreAll();
  QX_FUZZ_CHECK(fake->outputs[0].width == 1920 && fake->outputs[0].height == 1080);
  return 0;
}
