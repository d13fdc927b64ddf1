#pragma once
// The main display's H.264 decoder as the decode thread drives it: lazy creation for the
// announced frame size, one access unit in and every picture out to the presentation, and
// DECODER-AKF on any decoder failure.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "platform/H264Decoder.h"
#include "viewer/PrimaryPictureSink.h"

namespace quendix::viewer {

// Decode thread only, apart from the atomics read by the feedback thread; releaseDecoder may
// also run on another thread once the decode thread has been joined.
class PrimaryDecoder {
 public:
  struct Hooks {
    // The session still runs; a frame reaching a stopped session is not decoded.
    std::function<bool()> running;
    // A decoder failure (stage "ProcessInput", "ProcessOutput" or "drainOutput").
    std::function<void(const char* stage, int32_t code)> enterDecoderAkf;
    // The decode queue's depth gauge, for the statistics line.
    std::function<uint32_t()> queueDepth;
    // Makes a decoder; the libavcodec one when empty.
    std::function<std::unique_ptr<platform::H264Decoder>()> makeDecoder;
  };

  // Receive calls one decode call may make after its first picture: a decoder that keeps
  // answering with pictures cannot hold the decode thread.
  static constexpr int kMaxDrainReceives = 64;
  // Every this many decoded frames, one "Decode [...]" statistics line.
  static constexpr int32_t kStatsEvery = 100;

  // The clock must outlive the object.
  PrimaryDecoder(const platform::Clock& clock, Hooks hooks);
  ~PrimaryDecoder();
  PrimaryDecoder(const PrimaryDecoder&) = delete;
  PrimaryDecoder& operator=(const PrimaryDecoder&) = delete;

  // One access unit; every picture it yields goes to `sink` when that has a target. The
  // keyframe flag is not needed by the decoder. With `present` false the pictures count as
  // decode progress but are not drawn (a newer frame is already waiting).
  void decodeFrame(const uint8_t* data, uint32_t size, bool keyframe, int32_t width, int32_t height,
                   PrimaryPictureSink* sink, bool present = true);
  // Takes what the decoder still has ready; false only after a failure (DECODER-AKF entered).
  bool drainDecoder(int32_t width, int32_t height, PrimaryPictureSink* sink);
  // (Re)creates the decoder for a frame size; decoderReady() tells whether it worked.
  void initDecoder(int32_t width, int32_t height);
  void releaseDecoder();

  [[nodiscard]] bool decoderReady() const { return ready_; }
  [[nodiscard]] int32_t decoderWidth() const { return width_; }
  [[nodiscard]] int32_t decoderHeight() const { return height_; }
  [[nodiscard]] bool hardwareDecode() const { return hardware_; }
  // Steady ms of the last picture handed to a presentation with a target; 0 when none.
  [[nodiscard]] int64_t lastDecodeOutputMs() const { return lastDecodeOutputMs_.load(); }
  [[nodiscard]] int32_t decodeStatsCount() const { return statsCount_; }
  // How many decoders were created (a size change or a reset makes a new one).
  [[nodiscard]] int32_t decoderInits() const { return inits_; }

 private:
  // One picture out of the decoder: the format-change line, then the presentation.
  void deliver(const platform::DecodedPicture& picture, PrimaryPictureSink* sink);
  void updateStats(int64_t t0Ns, int64_t t1Ns, int64_t t2Ns);
  void fail(const char* stage, int32_t code);

  const platform::Clock& clock_;
  Hooks hooks_;
  std::unique_ptr<platform::H264Decoder> decoder_;
  bool ready_ = false;
  int32_t width_ = 0;
  int32_t height_ = 0;
  bool hardware_ = false;
  bool present_ = true;  // of the decodeFrame call running
  int32_t inits_ = 0;
  std::atomic<int64_t> lastDecodeOutputMs_{0};

  // Statistics, cumulative over the object's life.
  int32_t statsCount_ = 0;
  double decodeMsTotal_ = 0.0;
  double presentMsTotal_ = 0.0;
  int64_t statsFirstNs_ = 0;
  int64_t statsLastNs_ = 0;
  double maxGapMs_ = 0.0;
  int32_t gapsOver50_ = 0;
};

}  // namespace quendix::viewer
