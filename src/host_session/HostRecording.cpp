// The host server's recording stop: its capture's recording and a parked one.
#include "foundation/Logger.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/Recording.h"
#include "host_session/HostServer.h"

namespace quendix::host {

namespace {
constexpr const char* kTag = "Capture";
}  // namespace

void HostServer::stopRecording() {
  if (recordingDecided_) {
    const int32_t id = recordingCaptureId_.load();
    if (id >= 0 && CaptureIsRecording(id)) {
      CaptureStopRecording(id);
      QLOG(1, kTag, "Recording stopped on capture %d (display %d)", id, recordingDisplay_);
    }
    recordingCaptureId_ = -1;
  }
  if (std::shared_ptr<Recording> parked = std::move(pendingRecording)) {
    const bool open = parked->hasOpenFile();
    // Stops the sound first, then closes the file.
    parked->finalize();
    if (open)
      QLOG(1, kTag, "Recording finalized from pending state (was paused during display switch)");
  }
  recordingDecided_ = false;
  recordingDisplay_ = -1;
}

}  // namespace quendix::host
