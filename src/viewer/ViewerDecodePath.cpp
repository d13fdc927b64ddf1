// The controller's side of the main display's decode path: its hooks and the presentation's
// hand-over.
#include "viewer/PrimaryDecodePath.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {

PrimaryDecodePath::Hooks ViewerController::decodeHooks() {
  PrimaryDecodePath::Hooks hooks;
  hooks.sessionRunning = [this] { return running_.load(); };
  hooks.videoPaused = [this] { return messages_.videoPausedByHost(); };
  return hooks;
}

void ViewerController::setPrimaryPictureSink(std::shared_ptr<PrimaryPictureSink> sink) {
  decode_.setSink(std::move(sink));
}

PrimaryPresentationSample ViewerController::takePrimaryPresentationSample() {
  return decode_.takePresentationSample();
}

}  // namespace quendix::viewer
