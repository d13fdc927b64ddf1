// The host server's recording: its stop (its capture's recording and a parked one), the
// lifecycle's recording hooks, the recordings' sound and their settings.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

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

// The display a recording shows: `wanted` when it is attached, else the primary one (else the
// first, else 0). `fellBack` tells that a wanted display was not found.
int32_t recordingDisplayFor(const std::vector<DisplayInfo>& displays, int32_t wanted,
                            bool& fellBack) {
  fellBack = false;
  if (displays.empty()) {
    fellBack = wanted > 0;
    return 0;
  }
  if (wanted >= 0) {
    for (const auto& d : displays) {
      if (d.index == wanted) return wanted;
    }
    fellBack = true;
  }
  for (const auto& d : displays) {
    if (d.isPrimary) return d.index;
  }
  return displays.front().index;
}

}  // namespace

std::string recordingFileIn(const std::string& folder) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char name[64];
  std::snprintf(name, sizeof name, "quendix_%04d%02d%02d_%02d%02d%02d.mp4", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return folder + "/" + name;
}

std::function<std::unique_ptr<PcmSource>()> HostServer::recordingPcmSourceFactory(
    std::string deviceId) {
  return [deviceId = std::move(deviceId)]() -> std::unique_ptr<PcmSource> {
    return std::make_unique<LoopbackPcmSource>(deviceId);
  };
}

int32_t HostServer::recordingTargetDisplay() {
  bool fellBack = false;
  const int32_t target =
      recordingDisplayFor(capture_.CaptureListDisplays(), recordingDisplayIndex, fellBack);
  if (fellBack) {
    QLOG(1, kTag, "Recording display %d is not attached — recording the primary display %d",
         recordingDisplayIndex, target);
  }
  return target;
}

void HostServer::loadRecordingSettings() {
  const SettingsData settings = AppSettings().snapshot();
  bool decided = false;
  bool held = false;  // a capture records, or a rebuild holds the recording parked
  int32_t decidedDisplay = -1;
  {
    SessionLock lock(sessionsMutex_);
    recordingEnabled = settings.autoRecordSessions;
    recordingPath = settings.recordingSavePath;
    recordingDisplayIndex = settings.recordingDisplayIndex;
    decided = recordingDecided_;
    decidedDisplay = recordingDisplay_;
    held = recordingCaptureId_.load() >= 0 || pendingRecording_ || pendingRecording;
  }
  QLOG(1, kTag, "Recording of sessions: %s%s%s (display %d)",
       settings.autoRecordSessions ? "on" : "off",
       settings.recordingSavePath.empty() ? "" : ", folder ", settings.recordingSavePath.c_str(),
       settings.recordingDisplayIndex);

  // Switched off (or left without a folder): what records now is finalised, parked ones too.
  if (!settings.autoRecordSessions || settings.recordingSavePath.empty()) {
    if (decided) {
      stopRecording();
      QLOG(1, kTag, "Recording switched off — file finalised");
    }
    return;
  }

  bool fellBack = false;
  const int32_t target =
      recordingDisplayFor(capture_.CaptureListDisplays(), settings.recordingDisplayIndex, fellBack);
  if (fellBack) {
    QLOG(1, kTag, "Recording display %d is not attached — recording the primary display %d",
         settings.recordingDisplayIndex, target);
  }
  if (decided && decidedDisplay == target && held) return;
  if (decided) {
    // Another display was chosen (or the chosen one had no capture): the current file ends
    // here and the new display starts its own.
    stopRecording();
  }

  // A capture that shows the display is the point to start at; without one, the next session
  // start that creates a capture decides.
  const RegistryLookup found = registryLookup(target);
  if (!found.found || found.entry.captureId < 0) {
    QLOG(1, kTag, "Recording waits for a capture of display %d", target);
    return;
  }
  const int32_t captureId = found.entry.captureId;
  {
    SessionLock lock(sessionsMutex_);
    if (recordingDecided_) return;  // a session start decided meanwhile
    recordingDecided_ = true;
    recordingDisplay_ = target;
  }
  if (!startDecidedRecording(captureId, target, settings.recordingSavePath)) return;
  QLOG(1, kTag, "Recording started (display %d, capture=%d) after a settings change", target,
       captureId);
}

bool HostServer::startDecidedRecording(int32_t captureId, int32_t display,
                                       const std::string& folder) {
  {
    // Claimed before the start, which runs without the lock: a stop or rebuild that ends this
    // capture meanwhile clears the claim, so a capture that is gone is never kept as the
    // recording's.
    SessionLock lock(sessionsMutex_);
    recordingCaptureId_ = captureId;
  }
  const bool started = capture_.CaptureStartRecording(captureId, recordingFileIn(folder));
  SessionLock lock(sessionsMutex_);
  const bool current = recordingCaptureId_.load() == captureId;
  if (!started) {
    QLOG(1, kTag, "Recording could not start on capture %d (display %d)", captureId, display);
    if (current) recordingCaptureId_ = -1;
    recordingDecided_ = false;
    recordingDisplay_ = -1;
    return false;
  }
  if (!current) {
    QLOG(1, kTag, "Recording on capture %d (display %d) ended with its capture as it started",
         captureId, display);
    return false;
  }
  return true;
}

void HostServer::startFirstRecording(int32_t captureId, int32_t display) {
  const int32_t target = recordingTargetDisplay();
  std::string folder;
  {
    SessionLock lock(sessionsMutex_);
    // Another start or a settings change may have decided (or switched it off) meanwhile.
    if (recordingDecided_ || !recordingEnabled || recordingPath.empty()) return;
    recordingDecided_ = true;
    recordingDisplay_ = target;
    folder = recordingPath;
  }
  if (target != display) {
    QLOG(1, kTag, "Recording deferred — viewer on display %d, recording target is %d", display,
         target);
    return;
  }
  if (!startDecidedRecording(captureId, target, folder)) return;
  QLOG(1, kTag, "Recording started (display %d == viewer display, capture=%d)", target, captureId);
}

bool HostServer::installRecordingHooks() {
  lifecycleHooks.stopRecording = [this] { stopRecording(); };
  lifecycleHooks.captureIsRecording = [](int32_t id) { return CaptureIsRecording(id); };
  lifecycleHooks.recordingStatus = [](int32_t id) { return CaptureGetRecordingStatus(id); };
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
