#pragma once

// The viewer's playback of the host's sound: Opus packets decoded into a jitter queue of at
// most 15 frames ordered by 16-bit serial sequence, read by a render thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/OpusCodec.h"
#include "platform/AudioDevice.h"

namespace quendix::channels {

struct AudioFrame {
  uint16_t seq = 0;
  std::vector<float> samples;  // interleaved
};

class AudioPlayer {
 public:
  static constexpr size_t kMaxQueuedFrames = 15;  // 300 ms

  AudioPlayer() = default;
  virtual ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  virtual bool start(int32_t sampleRate, int32_t channels) = 0;
  virtual void stop() = 0;
  [[nodiscard]] virtual bool isRunning() const = 0;

  bool initDecoder(int32_t sampleRate, int32_t channels);
  // Drops the decoder and the queue; the last played sequence stays.
  void reset();
  // UDP receive thread: decodes outside the queue lock, then queues in serial order.
  void pushPacket(const uint8_t* data, size_t size, uint16_t seq);
  // Render thread: frameCount frames of `channels()` values; silence where nothing is queued.
  size_t readSamples(float* out, size_t frameCount);

  [[nodiscard]] int32_t sampleRate() const { return sampleRate_.load(); }
  [[nodiscard]] int32_t channels() const { return channels_.load(); }
  [[nodiscard]] size_t queuedFrames() const;
  [[nodiscard]] std::vector<uint16_t> queuedSequences() const;

 private:
  // The decoder has its own lock, so a reset never destroys it in the middle of a decode.
  std::mutex decoderMutex_;
  std::unique_ptr<OpusAudioDecoder> decoder_;
  std::atomic<int32_t> sampleRate_{48000};
  std::atomic<int32_t> channels_{2};

  mutable std::mutex queueMutex_;
  std::deque<AudioFrame> frames_;
  uint16_t lastSeq_ = 0;
  bool first_ = true;
  size_t readOffset_ = 0;
};

// Playback on the sound server's default sink (or a named one, for tests).
class AudioPlayerPulse final : public AudioPlayer {
 public:
  using DeviceFactory = std::function<std::unique_ptr<platform::AudioOutputDevice>()>;
  explicit AudioPlayerPulse(DeviceFactory factory = {}, std::string sinkName = "");
  ~AudioPlayerPulse() override;

  bool start(int32_t sampleRate, int32_t channels) override;
  void stop() override;
  [[nodiscard]] bool isRunning() const override { return running_.load(); }

 private:
  void run();

  DeviceFactory factory_;
  std::string sinkName_;
  std::atomic<bool> running_{false};
  std::mutex threadMutex_;
  std::thread thread_;
  std::atomic<std::thread::id> renderThread_{};
};

}  // namespace quendix::channels
