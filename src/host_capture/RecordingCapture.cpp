// The recording part of the flat capture interface. Each capture's recording sits in a slot
// with its own lock (the capture's recording lock): registry lock, recording lock, then the
// recording's audioMutex. A recording is finalised (which joins its sound thread) with no
// lock held.
#include <map>
#include <mutex>

#include "foundation/Logger.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/CaptureRegistry.h"
#include "host_capture/EncodePass.h"
#include "host_capture/Recording.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";

struct RecordingSlot {
  std::mutex recordingMutex;
  std::shared_ptr<Recording> recording;  // one owner at a time: a slot or the host server
  uint64_t lastContentSeq = 0;           // the image last recorded
};

std::mutex& tableMutex() {
  static std::mutex m;
  return m;
}
std::map<int32_t, std::shared_ptr<RecordingSlot>>& table() {
  static std::map<int32_t, std::shared_ptr<RecordingSlot>> t;
  return t;
}
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
PcmSourceFactory& factory() {
  static PcmSourceFactory f;
  return f;
}

std::shared_ptr<RecordingSlot> findSlot(int32_t id, bool create) {
  std::lock_guard lock(tableMutex());
  auto it = table().find(id);
  if (it != table().end()) return it->second;
  if (!create) return nullptr;
  auto slot = std::make_shared<RecordingSlot>();
  table().emplace(id, slot);
  return slot;
}

RecordingEncoderParams paramsOf(const CaptureSession& s) {
  RecordingEncoderParams p;
  p.width = s.encodeWidth.load();
  p.height = s.encodeHeight.load();
  p.fps = s.fps.load();
  p.preset = s.preset;
  p.tune = s.tune;
  p.threads = s.encoderThreads;
  p.slices = s.encoderSlices;
  return p;
}

bool slotRecording(int32_t id) {
  auto slot = findSlot(id, false);
  if (!slot) return false;
  std::lock_guard lock(slot->recordingMutex);
  return slot->recording != nullptr;
}

}  // namespace

void CaptureSetRecordingPcmSourceFactory(PcmSourceFactory f) {
  std::lock_guard lock(factoryMutex());
  factory() = std::move(f);
}

bool CaptureStartRecording(int32_t id, const std::string& path) {
  bool known = false;
  bool already = false;
  withCaptureSession(id, [&](CaptureSession&) {
    known = true;
    already = slotRecording(id);
  });
  if (!known) return false;
  if (already) return true;

  // The sound starts before any lock: its start may wait up to 2 s.
  std::unique_ptr<PcmSource> audio;
  {
    PcmSourceFactory make;
    {
      std::lock_guard lock(factoryMutex());
      make = factory();
    }
    if (make) audio = make();
  }
  if (audio && audio->start()) {
    QLOG(1, kTag, "[%d] Recording audio capture started (independent WASAPI loopback)", id);
  } else {
    QLOG(1, kTag, "[%d] Recording audio capture failed — recording without audio", id);
    if (audio) audio->stop();
    audio.reset();
  }

  bool installed = false;
  known = withCaptureSession(id, [&](CaptureSession& s) {
    auto slot = findSlot(id, true);
    std::lock_guard lock(slot->recordingMutex);
    if (slot->recording) {
      installed = true;
      return;
    }
    std::shared_ptr<Recording> rec =
        Recording::start(id, path, paramsOf(s), s.clock, std::move(audio));
    if (!rec) return;
    slot->recording = std::move(rec);
    slot->lastContentSeq = 0;
    installed = true;
  });
  if (audio) audio->stop();
  return known && installed;
}

void CaptureStopRecording(int32_t id) {
  auto slot = findSlot(id, false);
  if (!slot) return;
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lock(slot->recordingMutex);
    rec = std::move(slot->recording);
  }
  if (rec) rec->finalize();
  // After its capture's stop the slot goes too (nothing can install a recording in it then).
  if (!withCaptureSession(id, [](CaptureSession&) {})) {
    std::lock_guard lock(tableMutex());
    auto it = table().find(id);
    if (it != table().end() && it->second == slot) table().erase(it);
  }
}

std::shared_ptr<Recording> CaptureDetachRecording(int32_t id) {
  auto slot = findSlot(id, false);
  if (!slot) return nullptr;
  std::lock_guard lock(slot->recordingMutex);
  if (!slot->recording) return nullptr;
  slot->recording->detach();
  return std::move(slot->recording);
}

void CaptureAttachRecording(int32_t id, std::shared_ptr<Recording> recording) {
  if (!recording) return;
  std::shared_ptr<Recording> replaced;
  withCaptureSession(id, [&](CaptureSession& s) {
    auto slot = findSlot(id, true);
    std::lock_guard lock(slot->recordingMutex);
    recording->attach(id, paramsOf(s));
    replaced = std::move(slot->recording);
    slot->recording = std::move(recording);
    slot->lastContentSeq = 0;
  });
  // Unknown capture: the given recording is finalised here; a replaced one likewise.
  if (recording) recording->finalize();
  if (replaced) replaced->finalize();
}

bool CaptureIsRecording(int32_t id) {
  auto slot = findSlot(id, false);
  if (!slot) return false;
  std::lock_guard lock(slot->recordingMutex);
  return slot->recording && slot->recording->hasOpenFile();
}

RecordingStatus CaptureGetRecordingStatus(int32_t id) {
  auto slot = findSlot(id, false);
  if (!slot) return {};
  std::lock_guard lock(slot->recordingMutex);
  return slot->recording ? slot->recording->status() : RecordingStatus{};
}

void RecordingVideoStep(CaptureSession& s) {
  auto slot = findSlot(s.id, false);
  if (!slot) return;
  std::lock_guard lock(slot->recordingMutex);
  if (!slot->recording || s.nv12.data.empty()) return;
  // Keep-alive and recovery passes offer the same image again: record each image once.
  if (s.convertedContentSeq != 0 && s.convertedContentSeq == slot->lastContentSeq) return;
  slot->lastContentSeq = s.convertedContentSeq;
  const uint8_t* luma = s.nv12.data.data();
  slot->recording->encodeFrame(luma, luma + static_cast<size_t>(s.nv12.height) * s.nv12.stride,
                               s.nv12.stride);
}

void RecordingPipelineReinit(CaptureSession& s) {
  auto slot = findSlot(s.id, false);
  if (!slot) return;
  std::lock_guard lock(slot->recordingMutex);
  slot->lastContentSeq = 0;
  if (slot->recording) {
    slot->recording->reopenEncoder(paramsOf(s), static_cast<float>(visualCrf()));
  }
}

}  // namespace quendix::host
