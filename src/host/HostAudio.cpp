// The host's sound: one shared capture of the system sound, each listening viewer one of its
// targets. The capture pointer changes only under the sessions lock; stopping it (a join) waits
// until the lock is released, since the capture thread must never wait for that lock's holder.
#include <algorithm>
#include <utility>

#include "channels/AudioCapture.h"
#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "host_send/SenderQueue.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";
constexpr size_t kMaxLoggedId = 128;

// A viewer-supplied id made safe for one log line.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, kMaxLoggedId)) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F ? '?' : c;
  }
  return out;
}

}  // namespace

bool HostServer::attachAudioLocked(const std::string& sid, HostSession& s) {
  std::shared_ptr<SenderQueue> queue =
      capture_.CaptureGetTargetQueue(s.primaryCaptureId, s.streamSid);
  if (!queue || !audioCapture_) return false;
  // Held weakly: a queue that goes away with its target takes nothing more.
  audioCapture_->addTarget(
      sid, [weak = std::weak_ptr<SenderQueue>(queue)](std::vector<uint8_t> datagram) {
        if (auto q = weak.lock()) q->pushAux(std::move(datagram));
      });
  s.audioAttached = true;
  if (s.peer) {
    s.peer->sendInput(
        nlohmann::json{{"type", "audio-started"}, {"sampleRate", 48000}, {"channels", 2}});
  }
  return true;
}

void HostServer::reconcileAudio() {
  SessionLock lock(sessionsMutex_);
  if (!audioCapture_ || !audioCapture_->isRunning()) return;
  int attached = 0, detached = 0, skipped = 0;
  for (auto& [sid, sp] : sessions_) {
    HostSession& s = *sp;
    if (!s.streaming) continue;
    if (!s.audioRequested || s.audioMuted) {
      if (s.audioAttached) {
        audioCapture_->removeTarget(sid);
        s.audioAttached = false;
        if (s.peer) s.peer->sendInput(nlohmann::json{{"type", "audio-stopped"}});
        QLOG(1, kTag, "Audio reconcile: detached [%s]", sid.c_str());
        ++detached;
      }
      continue;
    }
    if (s.audioAttached) continue;
    if (s.primaryCaptureId < 0) {
      QLOG(1, kTag, "Audio reconcile: no captureId, skipped [%s]", sid.c_str());
      ++skipped;
    } else if (attachAudioLocked(sid, s)) {
      QLOG(1, kTag, "Audio reconcile: attached [%s]", sid.c_str());
      ++attached;
    } else {
      QLOG(1, kTag, "Audio reconcile: sender null, skipped [%s]", sid.c_str());
      ++skipped;
    }
  }
  if (attached > 0 || detached > 0 || skipped > 0) {
    QLOG(1, kTag, "Audio reconcile complete: attached=%d detached=%d skipped=%d", attached,
         detached, skipped);
  }
}

void HostServer::requestAudio(const std::string& sid, const std::string& deviceId) {
  // The device list is a round trip to the sound server: taken before the lock.
  std::vector<platform::AudioEndpoint> outputs;
  if (!deviceId.empty())
    outputs = listAudioOutputs ? listAudioOutputs() : platform::listOutputEndpoints();
  std::unique_ptr<channels::AudioCapture> ended;
  std::unique_ptr<channels::AudioCapture> failed;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    // Only an output's monitor may be captured: any other source name could be a microphone.
    std::string chosen;
    if (!deviceId.empty()) {
      const bool known = std::any_of(outputs.begin(), outputs.end(),
                                     [&](const auto& e) { return e.id == deviceId; });
      if (known) {
        chosen = deviceId;
      } else {
        QLOG(1, kTag,
             "Audio request [%s]: device %s is not an output of this host — falling back "
             "to default",
             sid.c_str(), printable(deviceId).c_str());
      }
    }
    s->audioRequested = true;
    s->audioDeviceId = chosen;
    if (audioCapture_ && !audioCapture_->isRunning()) {
      // It ended by itself (its device went away): a new one takes over, the old one is joined
      // after the lock.
      ended = std::move(audioCapture_);
      audioCaptureDeviceId_.clear();
    }
    if (!audioCapture_) {
      audioCapture_ =
          makeAudioCapture ? makeAudioCapture() : std::make_unique<channels::AudioCapturePulse>();
      audioCaptureDeviceId_ = chosen;
      if (!audioCapture_ || !audioCapture_->start(chosen)) {
        QLOG(1, kTag, "Audio capture could not start [%s]", sid.c_str());
        failed = std::move(audioCapture_);
        audioCaptureDeviceId_.clear();
      }
    } else if (chosen != audioCaptureDeviceId_) {
      QLOG(1, kTag, "Audio request [%s]: capture already running on %s, device %s ignored",
           sid.c_str(), audioCaptureDeviceId_.empty() ? "default" : audioCaptureDeviceId_.c_str(),
           chosen.empty() ? "default" : chosen.c_str());
    }
  }
  failed.reset();
  ended.reset();
  reconcileAudio();
}

void HostServer::stopSessionAudio(const std::string& sid) {
  std::unique_ptr<channels::AudioCapture> last;
  {
    SessionLock lock(sessionsMutex_);
    if (HostSession* s = findLocked(sid)) {
      s->audioRequested = false;
      s->audioAttached = false;
      s->audioDeviceId.clear();
      if (s->peer) s->peer->sendInput(nlohmann::json{{"type", "audio-stopped"}});
    }
    if (!audioCapture_) return;
    audioCapture_->removeTarget(sid);
    if (audioCapture_->hasTargets()) return;
    last = std::move(audioCapture_);
    audioCaptureDeviceId_.clear();
  }
  last->stop();
  last.reset();
  QLOG(1, kTag, "Audio capture stopped (no viewers)");
}

// The session's sound comes back with the reconcile after its restart; the shared capture
// keeps running for the others, and for this one, even when it was the only listener.
void HostServer::detachSessionAudio(const std::string& sid) {
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  if (audioCapture_) audioCapture_->removeTarget(sid);
  s->audioAttached = false;
}

bool HostServer::installLifecycleDefaults() {
  lifecycleHooks.detachSessionAudio = [this](const std::string& sid) { detachSessionAudio(sid); };
  return true;
}

void HostServer::stopAudioCapture() {
  std::unique_ptr<channels::AudioCapture> capture;
  {
    SessionLock lock(sessionsMutex_);
    if (!audioCapture_) return;
    for (auto& [sid, s] : sessions_) {
      audioCapture_->removeTarget(sid);
      s->audioAttached = false;
    }
    capture = std::move(audioCapture_);
    audioCaptureDeviceId_.clear();
  }
  capture->stop();
  capture.reset();
  QLOG(1, kTag, "Audio capture stopped (no viewers)");
}

void HostServer::sendAudioDevices(const std::string& sid) {
  const auto outputs = listAudioOutputs ? listAudioOutputs() : platform::listOutputEndpoints();
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& e : outputs) {
    devices.push_back({{"id", e.id}, {"name", e.name}, {"isDefault", e.isDefault}});
  }
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s || !s->peer) return;
  s->peer->sendInput(nlohmann::json{{"type", "audio-devices"}, {"devices", devices}});
}

bool HostServer::audioCaptureActive() const {
  SessionLock lock(sessionsMutex_);
  return audioCapture_ && audioCapture_->isRunning();
}

}  // namespace quendix::host
