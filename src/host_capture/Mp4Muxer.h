#pragma once
// One recording file: H.264 access units and AAC frames as they arrive, over a fragmented MP4
// writer. The file starts at the first keyframe that carries SPS and PPS; earlier video and
// audio are counted and dropped. Not thread-safe: the recording serialises every call.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Mp4Writer.h"

namespace quendix::host {

struct Mp4MuxerCounters {
  size_t videoSamples = 0;
  size_t audioSamples = 0;
  size_t audioBytes = 0;  // AAC bytes written
  uint32_t videoSkippedBeforeIdr = 0;
  uint32_t audioSkippedBeforeIdr = 0;
  uint32_t audioDelayMs = 0;
  bool writeFailed = false;
};

class Mp4Muxer {
 public:
  // A fragment is cut before the first sample of either track this long after the last cut.
  static constexpr int64_t kFragmentMs = 1000;

  Mp4Muxer(std::unique_ptr<platform::Mp4Writer> writer, platform::Clock& clock);
  ~Mp4Muxer();
  Mp4Muxer(const Mp4Muxer&) = delete;
  Mp4Muxer& operator=(const Mp4Muxer&) = delete;

  // Creates the file. An existing regular file is never overwritten: "_2", "_3", ... are tried
  // before the extension. False when no file could be made.
  bool open(const std::string& path, uint32_t width, uint32_t height, uint32_t audioRate,
            uint32_t audioChannels);
  // Declares the AAC track (the encoder is ready); only before the first keyframe.
  void setAudioConfig(const platform::Mp4AudioConfig& config);
  bool isOpen() const { return open_; }
  const std::string& path() const { return path_; }

  void writeVideo(const uint8_t* data, uint32_t size, bool keyframe, double ptsMs);
  void appendAudioFrame(const uint8_t* data, uint32_t size);
  // After a pause the next AAC frame is timed by the video clock at the resume, so sound and
  // picture keep the same gap (the encoder emits that frame only once it has buffered enough).
  void resumeAfterPause() {
    audioResync_ = true;
    audioResumeNs_ = clock_.steadyNs();
  }
  // Keeps the latest SPS and PPS found in an Annex-B buffer.
  void collectParameterSets(const uint8_t* data, uint32_t size);
  void close();

  const Mp4MuxerCounters& counters() const { return counters_; }

 private:
  void failed(const std::string& err);
  bool cutIfDue(int64_t sampleMs);
  // Writes the held video sample, lasting `durationMs`.
  bool writeHeldVideo(int64_t durationMs);

  std::unique_ptr<platform::Mp4Writer> writer_;
  platform::Clock& clock_;
  std::string path_;
  bool open_ = false;
  uint32_t width_ = 0, height_ = 0;
  bool hasAudio_ = false;       // the recording has sound
  bool audioDeclared_ = false;  // the AAC track is in the file
  bool headerWritten_ = false;
  bool videoStarted_ = false;
  bool writeFailed_ = false;
  int64_t lastVideoTimeMs_ = 0;
  int64_t lastVideoDeltaMs_ = 16;
  double firstVideoPtsMs_ = 0;
  int64_t videoStartNs_ = 0;
  bool firstAudioSeen_ = false;
  int64_t audioNextPts_ = 0;  // in samples of the audio rate
  uint32_t audioRate_ = 0;
  uint32_t audioFrameSize_ = 1024;
  bool audioResync_ = false;
  int64_t audioResumeNs_ = 0;
  int64_t lastCutMs_ = 0;
  // The newest video sample waits for the next one: its duration is the gap to that sample, so
  // a fragment's last sample never reaches past the first sample of the next fragment.
  std::vector<uint8_t> heldVideo_;
  bool heldKey_ = false;
  bool haveHeld_ = false;
  std::vector<uint8_t> sps_, pps_;
  Mp4MuxerCounters counters_;
};

// Whether an Annex-B buffer holds an IDR NAL unit (type 5).
bool annexBHasIdr(const uint8_t* data, uint32_t size);

}  // namespace quendix::host
