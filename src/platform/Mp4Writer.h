#pragma once
// Fragmented MP4 files written by libavformat: one H.264 track and, optionally, one AAC track.
// Packets are muxed as they come (no re-encode, no interleaving queue); each fragment cut is
// flushed to disk, so a killed writer leaves every complete fragment playable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quendix::platform {

// The AAC track as the encoder describes it.
struct Mp4AudioConfig {
  uint32_t sampleRate = 48000;
  uint32_t channels = 2;
  int64_t bitRate = 192000;
  uint32_t frameSize = 1024;
  std::vector<uint8_t> extradata;  // the AudioSpecificConfig
};

// Not thread-safe: the caller serialises every call.
class Mp4Writer {
 public:
  virtual ~Mp4Writer() = default;

  // Creates the output file; nothing is written yet. False with `err` when it cannot be made.
  [[nodiscard]] virtual bool create(const std::string& path, std::string& err) = 0;
  // Declares the audio track; only before begin().
  virtual void setAudio(const Mp4AudioConfig& config) = 0;
  // Writes the header: video track 1 of the given size whose parameter sets (Annex-B SPS and
  // PPS) come from the first keyframe, then the audio track when one was declared.
  [[nodiscard]] virtual bool begin(uint32_t width, uint32_t height,
                                   const std::vector<uint8_t>& annexBParameterSets,
                                   std::string& err) = 0;
  // One whole Annex-B access unit; times in ms.
  [[nodiscard]] virtual bool writeVideo(const uint8_t* data, size_t size, int64_t ptsMs,
                                        int64_t durationMs, bool keyframe, std::string& err) = 0;
  // One raw AAC frame; times in samples of the audio rate.
  [[nodiscard]] virtual bool writeAudio(const uint8_t* data, size_t size, int64_t pts,
                                        int64_t duration, std::string& err) = 0;
  // Ends the current fragment and flushes it to the file.
  [[nodiscard]] virtual bool cutFragment(std::string& err) = 0;
  // Writes the last fragment and the index and closes the file. When begin() never ran, the
  // (empty) file is deleted instead.
  [[nodiscard]] virtual bool finish(std::string& err) = 0;

  static std::unique_ptr<Mp4Writer> createDefault();
};

}  // namespace quendix::platform
