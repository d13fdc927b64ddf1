// The host server's recording: its stop (its capture's recording and a parked one), the
// lifecycle's recording hooks, the recordings' sound and their settings.
#include <chrono>
#include <thread>
#include <utility>

#include "channels/AudioCapture.h"
#include "foundation/AppSettings.h"
#include "foundation/Logger.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/PcmSource.h"
#include "host_capture/Recording.h"
#include "host/HostServer.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";

// A recording's own loopback capture of one output, independent of the viewers' sound.
class LoopbackPcmSource final : public PcmSource {
 public:
  explicit LoopbackPcmSource(std::string deviceId) : deviceId_(std::move(deviceId)) {}
  ~LoopbackPcmSource() override { stop(); }

  bool start() override {
    if (!capture_.start(deviceId_)) return false;
    for (int i = 0; i < 200 && !capture_.startDone(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return capture_.startDone() && capture_.started();
  }
  void setCallback(Callback callback) override { capture_.setPcmCallback(std::move(callback)); }
  void stop() override { capture_.stop(); }

 private:
  std::string deviceId_;
  channels::AudioCapturePulse capture_;
};

std::shared_ptr<Recording> recordingOf(const PendingRecordingHandle& handle) {
  return std::static_pointer_cast<Recording>(handle);
}

// Stops the sound first, then closes the file; true when a file was open.
bool finalizeParked(const std::shared_ptr<Recording>& parked) {
  if (!parked) return false;
  const bool open = parked->hasOpenFile();
  parked->finalize();
  return open;
}

}  // namespace

std::function<std::unique_ptr<PcmSource>()> HostServer::recordingPcmSourceFactory(
    std::string deviceId) {
  return [deviceId = std::move(deviceId)]() -> std::unique_ptr<PcmSource> {
    return std::make_unique<LoopbackPcmSource>(deviceId);
  };
}

void HostServer::loadRecordingSettings() {
  const SettingsData settings = AppSettings().snapshot();
  SessionLock lock(sessionsMutex_);
  recordingEnabled = settings.autoRecordSessions;
  recordingPath = settings.recordingSavePath;
  QLOG(1, kTag, "Recording of sessions: %s%s%s", recordingEnabled ? "on" : "off",
       recordingPath.empty() ? "" : ", folder ", recordingPath.c_str());
}

bool HostServer::installRecordingHooks() {
  lifecycleHooks.stopRecording = [this] { stopRecording(); };
  lifecycleHooks.captureIsRecording = [](int32_t id) { return CaptureIsRecording(id); };
  lifecycleHooks.captureDetachRecording = [](int32_t id) -> PendingRecordingHandle {
    return CaptureDetachRecording(id);
  };
  lifecycleHooks.captureAttachRecording = [](int32_t id, PendingRecordingHandle handle) {
    std::shared_ptr<Recording> rec = recordingOf(handle);
    if (!rec) return false;
    CaptureAttachRecording(id, rec);
    return CaptureIsRecording(id);
  };
  lifecycleHooks.finalizeRecording = [](PendingRecordingHandle handle) {
    (void)finalizeParked(recordingOf(handle));
  };
  return true;
}

void HostServer::stopRecording() {
  bool decided = false;
  int32_t display = -1;
  std::shared_ptr<Recording> parked;
  std::shared_ptr<Recording> parkedBySwitch;
  {
    SessionLock lock(sessionsMutex_);
    decided = recordingDecided_;
    display = recordingDisplay_;
    parked = recordingOf(std::exchange(pendingRecording_, nullptr));
    parkedBySwitch = std::move(pendingRecording);
  }
  // The capture's recording and the parked ones are finalised without the sessions lock: the
  // finalisation joins the sound thread and waits for the capture's recording lock.
  if (decided) {
    const int32_t id = recordingCaptureId_.load();
    if (id >= 0 && CaptureIsRecording(id)) {
      CaptureStopRecording(id);
      QLOG(1, kTag, "Recording stopped on capture %d (display %d)", id, display);
    }
    recordingCaptureId_ = -1;
  }
  for (const auto& rec : {parked, parkedBySwitch}) {
    if (finalizeParked(rec)) {
      QLOG(1, kTag, "Recording finalized from pending state (was paused during display switch)");
    }
  }
  SessionLock lock(sessionsMutex_);
  recordingDecided_ = false;
  recordingDisplay_ = -1;
}

}  // namespace quendix::host
