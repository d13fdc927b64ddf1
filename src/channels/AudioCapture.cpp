/*
 * Turns what a device delivers into fixed stereo blocks on one thread, giving each block raw to an
 * optional callback and then, encoded, to the registered targets. The base class guards the
 * targets and the callback with separate locks, so both can change while sound flows. The derived
 * class owns the thread: start() resets the flags and launches run(), which opens the device,
 * reports the outcome through finishStart() and loops until stop() clears running_ or the device
 * is lost.
 */
#include "channels/AudioCapture.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "channels/AudioPacketHeader.h"
#include "channels/OpusCodec.h"
#include "foundation/Logger.h"

namespace quendix::channels {

namespace {

constexpr const char* kTargetTag = "AudioCapture";
constexpr const char* kTag = "AudioCapturePulse";
constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr size_t kBlockFloats = static_cast<size_t>(OpusAudioEncoder::kFrames) * kChannels;

double steadyMs() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ns) / 1e6;
}

}  // namespace

void AudioCapture::addTarget(const std::string& id, AudioDatagramSink sink) {
  std::lock_guard lock(targetsMutex_);
  for (const auto& t : targets_) {
    // A known id keeps its first sink; to swap the sink, the target must be removed first.
    if (t.id == id) return;
  }
  targets_.push_back({id, std::move(sink)});
  QLOG(1, kTargetTag, "addTarget: %s (queued, total=%d)", id.c_str(),
       static_cast<int>(targets_.size()));
}

void AudioCapture::removeTarget(const std::string& id) {
  std::lock_guard lock(targetsMutex_);
  auto it =
      std::find_if(targets_.begin(), targets_.end(), [&](const Target& t) { return t.id == id; });
  if (it == targets_.end()) return;
  targets_.erase(it);
  QLOG(1, kTargetTag, "removeTarget: %s (remaining=%d)", id.c_str(),
       static_cast<int>(targets_.size()));
}

bool AudioCapture::hasTargets() const {
  std::lock_guard lock(targetsMutex_);
  return !targets_.empty();
}

size_t AudioCapture::targetCount() const {
  std::lock_guard lock(targetsMutex_);
  return targets_.size();
}

void AudioCapture::setPcmCallback(AudioPcmCallback callback) {
  std::lock_guard lock(pcmMutex_);
  pcmCallback_ = std::move(callback);
}

void AudioCapture::deliverPcm(const float* samples, uint32_t frames) {
  // The lock is held during the call, so once setPcmCallback() returns, the old callback is no
  // longer running. A callback that calls setPcmCallback() itself would deadlock.
  std::lock_guard lock(pcmMutex_);
  if (pcmCallback_) pcmCallback_(samples, frames);
}

void AudioCapture::sendToTargets(const uint8_t* payload, size_t size) {
  // Advances even with no target and wraps from 65535 to 0, so a target added later starts at
  // whatever number is current.
  const uint16_t seq = sequence_.fetch_add(1);
  std::lock_guard lock(targetsMutex_);
  std::vector<uint8_t> datagram;
  for (const auto& t : targets_) {
    if (!t.sink) continue;
    // Empty means not built yet, since a built datagram has at least its header. All targets share
    // one sequence number and time stamp.
    if (datagram.empty()) datagram = AudioPacketHeader::build(seq, steadyMs(), payload, size);
    t.sink(datagram);
  }
}

AudioCapturePulse::AudioCapturePulse(DeviceFactory factory) : factory_(std::move(factory)) {
  if (!factory_) factory_ = [] { return platform::createAudioCaptureDevice(); };
}

AudioCapturePulse::~AudioCapturePulse() { stop(); }

bool AudioCapturePulse::start(const std::string& deviceId) {
  std::lock_guard lock(threadMutex_);
  if (running_.load()) return true;
  // A thread that ended by itself is still joinable: assigning over it would end the process.
  if (thread_.joinable()) thread_.join();
  deviceId_ = deviceId;
  // Both flags are reset before the thread exists; done later, this could wipe out the result
  // run() has already reported.
  started_.store(false);
  startDone_.store(false);
  running_.store(true);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    QLOG(1, kTag, "capture thread not started: %s", e.what());
    running_.store(false);
    startDone_.store(true);
    return false;
  }
  return true;
}

void AudioCapturePulse::stop() {
  // Cleared before the join, or the loop in run() would not end. The thread notices it only after
  // its current read() returns.
  running_.store(false);
  if (std::this_thread::get_id() == captureThread_.load()) return;  // it ends by itself
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable()) thread_.join();
}

void AudioCapturePulse::finishStart(bool ok) {
  // Result first: whoever sees startDone_ set can then rely on started_.
  started_.store(ok);
  startDone_.store(true);
}

void AudioCapturePulse::run() {
  captureThread_.store(std::this_thread::get_id());
  std::unique_ptr<platform::AudioCaptureDevice> device;
  try {
    device = factory_();
    platform::AudioFormat format;
    std::string error;
    bool opened = false;
    if (!device) {
      QLOG(1, kTag, "no audio capture device");
    } else if (!deviceId_.empty()) {
      opened = device->open(deviceId_, format, error);
      if (opened) {
        QLOG(1, kTag, "Using audio endpoint: %s", deviceId_.c_str());
      } else {
        QLOG(1, kTag, "Open of audio endpoint %s failed: %s — falling back to default",
             deviceId_.c_str(), error.c_str());
        opened = device->open("", format, error);
        if (!opened) QLOG(1, kTag, "Default audio endpoint fallback failed: %s", error.c_str());
      }
    } else {
      opened = device->open("", format, error);
      if (opened) {
        QLOG(1, kTag, "Using default audio endpoint");
      } else {
        QLOG(1, kTag, "Default audio endpoint failed: %s", error.c_str());
      }
    }
    std::unique_ptr<OpusAudioEncoder> encoder;
    if (opened) {
      QLOG(1, kTag, "Capture format: %dHz %dch float", format.sampleRate, format.channels);
      int err = 0;
      encoder = OpusAudioEncoder::create(kRate, kChannels, err);
      if (!encoder) QLOG(1, kTag, "opus_encoder_create failed: %d", err);
    }
    // Zero channels must not get in: the frame loop below steps by the channel count and would
    // never end.
    if (encoder && format.channels > 0) {
      QLOG(1, kTag, "started: %dHz %dch, Opus %dkbps", kRate, kChannels, 64);
      if (format.sampleRate != kRate) {
        QLOG(1, kTag, "WARNING: capture format is %dHz, expected %d — audio pitch may be off",
             format.sampleRate, kRate);
      }
      finishStart(true);
      const auto channels = static_cast<size_t>(format.channels);
      std::vector<float> raw;
      std::vector<float> pending;
      std::vector<uint8_t> packet(OpusAudioEncoder::kMaxPacketBytes);
      while (running_.load()) {
        raw.clear();
        const int64_t frames = device->read(raw);
        if (frames < 0) {
          QLOG(1, kTag, "audio device lost");
          break;
        }
        // Mono is doubled and channels past the second are dropped: with 6 channels, samples 0, 1,
        // 6 and 7 give two stereo frames. A trailing partial frame is ignored.
        for (size_t i = 0; i + channels <= raw.size(); i += channels) {
          const float left = raw[i];
          pending.push_back(left);
          pending.push_back(channels >= 2 ? raw[i + 1] : left);
        }
        size_t done = 0;
        // Reads need not match the block size: 5000 pending floats give two blocks of 1920 and
        // leave 1160 for the next round.
        while (pending.size() - done >= kBlockFloats) {
          const float* block = pending.data() + done;
          deliverPcm(block, static_cast<uint32_t>(OpusAudioEncoder::kFrames));
          const int32_t n = encoder->encode(block, packet.data(), packet.size());
          if (n > 0) sendToTargets(packet.data(), static_cast<size_t>(n));
          done += kBlockFloats;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
      }
    }
    encoder.reset();
  } catch (const std::exception& e) {
    QLOG(1, kTag, "capture thread failed: %s", e.what());
  }
  // Still unset if the device, the encoder or an exception stopped the start. After a successful
  // start, started_ stays true even when the device is lost.
  if (!startDone_.load()) finishStart(false);
  if (device) device->close();
  device.reset();
  // Cleared only after the device is closed, so a start() that sees false cannot open a new device
  // beside the old one.
  running_.store(false);
  QLOG(1, kTag, "stopped");
}

}  // namespace quendix::channels
