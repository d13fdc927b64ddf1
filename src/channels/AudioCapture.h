#pragma once

// The host's system sound: a capture thread reads 48 kHz stereo float frames, encodes each
// 20 ms block with Opus and hands the same datagram to every target (one per viewer). A
// recording runs its own capture without targets and reads the raw blocks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioDevice.h"

namespace quendix::channels {

// Where a target's datagrams go: the viewer's auxiliary send queue. The host binds it to a
// queue it holds weakly, so a queue that is gone takes nothing.
using AudioDatagramSink = std::function<void(std::vector<uint8_t> datagram)>;
// Interleaved float stereo samples and their frame count (960).
using AudioPcmCallback = std::function<void(const float* samples, uint32_t frames)>;

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  AudioCapture() = default;
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Starts capturing the monitor of sink `deviceId` ("" = the default). While running, returns
  // true and ignores the id. False only when the thread could not be created.
  virtual bool start(const std::string& deviceId) = 0;
  bool start() { return start(""); }
  // Stops and waits for the capture thread; from the capture thread itself it only asks.
  virtual void stop() = 0;
  // False once stopped or once the thread ended by itself (device lost).
  [[nodiscard]] virtual bool isRunning() const = 0;
  // Set once the start attempt is over; then started() tells whether sound flows.
  [[nodiscard]] virtual bool startDone() const = 0;
  [[nodiscard]] virtual bool started() const = 0;

  // Lock order: the host's sessions lock, then the target lock, then the target's queue.
  void addTarget(const std::string& id, AudioDatagramSink sink);
  void removeTarget(const std::string& id);
  [[nodiscard]] bool hasTargets() const;
  [[nodiscard]] size_t targetCount() const;
  // May be set and cleared while capture runs: it never races the call on the capture thread.
  void setPcmCallback(AudioPcmCallback callback);
  [[nodiscard]] uint16_t nextSequence() const { return sequence_.load(); }

 protected:
  // Capture thread: one Opus packet to every target, built once and copied per target.
  void sendToTargets(const uint8_t* payload, size_t size);
  void deliverPcm(const float* samples, uint32_t frames);

 private:
  struct Target {
    std::string id;
    AudioDatagramSink sink;
  };
  mutable std::mutex targetsMutex_;
  std::vector<Target> targets_;
  std::atomic<uint16_t> sequence_{0};
  std::mutex pcmMutex_;
  AudioPcmCallback pcmCallback_;
};

// The capture on the sound server: one thread per instance, its own device and encoder.
class AudioCapturePulse final : public AudioCapture {
 public:
  using DeviceFactory = std::function<std::unique_ptr<platform::AudioCaptureDevice>()>;
  // Tests put a fake device in; the default opens the sound server.
  explicit AudioCapturePulse(DeviceFactory factory = {});
  ~AudioCapturePulse() override;

  using AudioCapture::start;
  bool start(const std::string& deviceId) override;
  void stop() override;
  [[nodiscard]] bool isRunning() const override { return running_.load(); }
  [[nodiscard]] bool startDone() const override { return startDone_.load(); }
  [[nodiscard]] bool started() const override { return started_.load(); }

 private:
  void run();
  void finishStart(bool ok);

  DeviceFactory factory_;
  std::string deviceId_;
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> startDone_{false};
  std::mutex threadMutex_;  // start and stop from several threads
  std::thread thread_;
  std::atomic<std::thread::id> captureThread_{};  // stop() on it must not join itself
};

}  // namespace quendix::channels
