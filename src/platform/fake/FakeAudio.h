#pragma once

// Sound devices for tests: a scripted source and a recording sink, both able to fail.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioDevice.h"

namespace quendix::platform {

// What a FakeAudioCaptureDevice plays back; shared between the test and the device, which a
// capture may create and destroy on its own thread.
struct FakeAudioSource {
  std::mutex mutex;
  std::condition_variable cv;
  AudioFormat format;                 // reported by open()
  std::vector<std::string> knownIds;  // "" (the default) always opens unless failDefault
  bool failDefault = false;
  std::deque<std::vector<float>> blocks;  // each read() hands out one block (whole frames)
  bool loseWhenEmpty = false;             // read() reports the device lost once blocks run out
  bool lost = false;
  std::vector<std::string> opened;  // ids open() was asked for, in order
  int closes = 0;

  void push(std::vector<float> block) {
    {
      std::lock_guard lock(mutex);
      blocks.push_back(std::move(block));
    }
    cv.notify_all();
  }
  void lose() {
    {
      std::lock_guard lock(mutex);
      lost = true;
    }
    cv.notify_all();
  }
};

class FakeAudioCaptureDevice final : public AudioCaptureDevice {
 public:
  explicit FakeAudioCaptureDevice(std::shared_ptr<FakeAudioSource> source)
      : source_(std::move(source)) {}

  bool open(const std::string& endpointId, AudioFormat& format, std::string& error) override {
    std::lock_guard lock(source_->mutex);
    source_->opened.push_back(endpointId);
    bool ok = endpointId.empty() ? !source_->failDefault : false;
    for (const auto& id : source_->knownIds) ok = ok || id == endpointId;
    if (!ok) {
      error = "No such entity";
      return false;
    }
    format = source_->format;
    return true;
  }

  int64_t read(std::vector<float>& samples) override {
    std::unique_lock lock(source_->mutex);
    source_->cv.wait_for(lock, std::chrono::milliseconds(5),
                         [&] { return !source_->blocks.empty() || source_->lost; });
    if (source_->lost) return -1;
    if (source_->blocks.empty()) {
      if (source_->loseWhenEmpty) return -1;
      return 0;
    }
    auto block = std::move(source_->blocks.front());
    source_->blocks.pop_front();
    lock.unlock();
    const int32_t ch = source_->format.channels > 0 ? source_->format.channels : 1;
    samples.insert(samples.end(), block.begin(), block.end());
    return static_cast<int64_t>(block.size() / static_cast<size_t>(ch));
  }

  void close() override {
    std::lock_guard lock(source_->mutex);
    ++source_->closes;
  }

 private:
  std::shared_ptr<FakeAudioSource> source_;
};

// What a FakeAudioOutputDevice received.
struct FakeAudioSink {
  std::mutex mutex;
  std::vector<float> samples;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  bool failOpen = false;
  bool failWrite = false;
  int64_t requestFrames = 480;  // what writable() asks for
};

class FakeAudioOutputDevice final : public AudioOutputDevice {
 public:
  explicit FakeAudioOutputDevice(std::shared_ptr<FakeAudioSink> sink) : sink_(std::move(sink)) {}

  bool open(int32_t sampleRate, int32_t channels, int32_t, const std::string&,
            std::string& error) override {
    std::lock_guard lock(sink_->mutex);
    if (sink_->failOpen) {
      error = "Connection refused";
      return false;
    }
    sink_->sampleRate = sampleRate;
    sink_->channels = channels;
    return true;
  }
  int64_t writable(int32_t timeoutMs) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs > 2 ? 2 : timeoutMs));
    std::lock_guard lock(sink_->mutex);
    return sink_->failWrite ? -1 : sink_->requestFrames;
  }
  bool write(const float* samples, size_t frames) override {
    std::lock_guard lock(sink_->mutex);
    if (sink_->failWrite) return false;
    sink_->samples.insert(sink_->samples.end(), samples,
                          samples + frames * static_cast<size_t>(sink_->channels));
    return true;
  }
  void close() override {}

 private:
  std::shared_ptr<FakeAudioSink> sink_;
};

}  // namespace quendix::platform
