#pragma once
// A capture's recording: its own x264 encoder (CRF, no VBV) fed with the capture's NV12
// frames, its own sound (a PcmSource through AAC) and the MP4 muxer. Every muxer call runs
// under audioMutex; the capture's recording lock comes before it. Never stop (join) the
// sound while holding audioMutex.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host_capture/Mp4Muxer.h"
#include "host_capture/PcmSource.h"
#include "host_capture/RecordingTypes.h"
#include "platform/AacEncoder.h"
#include "platform/Clock.h"
#include "platform/H264Encoder.h"

namespace quendix::host {

// The recording encoder's settings that come from the capture.
struct RecordingEncoderParams {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 60;
  std::string preset = "veryfast";
  std::string tune = "zerolatency";
  uint32_t threads = 4;
  uint32_t slices = 4;
};

class Recording {
 public:
  static constexpr float kStartCrf = 22.0F;

  // Opens the file and the encoders; `audio` is a started source or null (video only). Null
  // when the file cannot be created (logged).
  static std::unique_ptr<Recording> start(int32_t captureId, const std::string& path,
                                          const RecordingEncoderParams& params,
                                          platform::Clock& clock, std::unique_ptr<PcmSource> audio,
                                          std::unique_ptr<platform::Mp4Writer> writer = nullptr);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // The video step: one captured frame (the capture thread, under the recording lock).
  void encodeFrame(const uint8_t* luma, const uint8_t* chroma, uint32_t stride);
  // The capture changed size: the encoder again at the new size with `crf`, the next frame an
  // IDR. Without a ready encoder nothing happens.
  void reopenEncoder(const RecordingEncoderParams& params, float crf);
  // Display switch: paused, encoder closed; the file and the sound stay open.
  void detach();
  // Continues on another capture; false when the encoder did not open (it stays paused).
  bool attach(int32_t captureId, const RecordingEncoderParams& params);
  // The sound callback (the source's thread).
  void onAudioSamples(const float* interleaved, uint32_t frames);

  // Stops the sound, drains the AAC encoder, closes the file, then the encoder. Idempotent.
  void finalize();

  bool hasOpenFile() const;
  RecordingStatus status() const;
  const std::string& path() const { return path_; }
  int32_t captureId() const { return captureId_.load(); }

 private:
  Recording(int32_t captureId, platform::Clock& clock);
  bool openEncoder(const RecordingEncoderParams& params, float crf);

  std::atomic<int32_t> captureId_;
  platform::Clock& clock_;
  std::string path_;
  std::unique_ptr<Mp4Muxer> muxer_;
  std::unique_ptr<PcmSource> audio_;
  std::unique_ptr<platform::AacEncoder> aac_;
  int64_t recordingStartNs_ = 0;
  std::atomic<bool> recordingPaused_{false};
  mutable std::mutex audioMutex_;
  std::unique_ptr<platform::H264Encoder> encoder_;
  std::atomic<uint64_t> framesEncoded_{0};
  std::atomic<bool> encoderReady_{false};
  bool finalized_ = false;
};

}  // namespace quendix::host

namespace quendix::host {

class CaptureSession;

// The encode pass's hooks (capture thread). The video step records the pass's converted NV12
// image (before softening) once per new image.
void RecordingVideoStep(CaptureSession& session);
// After the pipeline was re-created at a new size: the recording encoder again with the viewer
// streams' rate factor.
void RecordingPipelineReinit(CaptureSession& session);

}  // namespace quendix::host
