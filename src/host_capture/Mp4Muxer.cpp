/*
 * Turns Annex-B H.264 buffers and AAC frames into calls on an Mp4Writer, with both tracks on one
 * timeline that starts at the first usable keyframe. Video passes through a one-sample hold, so a
 * sample is written when its successor arrives or the file closes; audio goes straight to the
 * writer, timed by a running sample count. Both tracks share lastCutMs_ and the writeFailed_
 * latch, which stops further samples after the first error. The order is open, setAudioConfig,
 * samples, close.
 */
#include "host_capture/Mp4Muxer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quendix::host {

namespace {

// Calls fn(unit, size) for every non-empty NAL unit of an Annex-B buffer. A unit ends where
// the next start code begins; the zero of a four-byte start code is not part of it.
template <typename Fn>
void forEachNal(const uint8_t* d, uint32_t n, Fn fn) {
  uint32_t i = 0;
  int64_t start = -1;
  while (i + 2 < n) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (start >= 0) {
        uint32_t end = i;
        // The match is on the last three bytes of a four-byte start code, so its first zero still
        // ends the previous unit: in 67 42 00 00 00 01 the match is at index 3 and end becomes 2.
        if (end > static_cast<uint32_t>(start) && d[end - 1] == 0) end -= 1;
        if (end > static_cast<uint32_t>(start)) fn(d + start, end - static_cast<uint32_t>(start));
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start >= 0 && static_cast<uint32_t>(start) < n)
    fn(d + start, n - static_cast<uint32_t>(start));
}

bool regularFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string numbered(const std::string& path, int n) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: a.b/rec becomes a.b/rec_2, while a/rec.mp4
  // becomes a/rec_2.mp4.
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string suffix = "_" + std::to_string(n);
  return hasExt ? path.substr(0, dot) + suffix + path.substr(dot) : path + suffix;
}

}  // namespace

bool annexBHasIdr(const uint8_t* data, uint32_t size) {
  bool idr = false;
  forEachNal(data, size, [&](const uint8_t* u, uint32_t) { idr = idr || (u[0] & 0x1F) == 5; });
  return idr;
}

Mp4Muxer::Mp4Muxer(std::unique_ptr<platform::Mp4Writer> writer, platform::Clock& clock)
    : writer_(std::move(writer)), clock_(clock) {}

Mp4Muxer::~Mp4Muxer() { close(); }

bool Mp4Muxer::open(const std::string& path, uint32_t width, uint32_t height, uint32_t audioRate,
                    uint32_t audioChannels) {
  if (open_ || !writer_) return false;
  std::string chosen = path;
  for (int n = 2; regularFileExists(chosen); ++n) {
    // Reached when the path itself and _2 to _999 are all taken.
    if (n > 999) return false;
    chosen = numbered(path, n);
  }
  std::string err;
  if (!writer_->create(chosen, err)) return false;
  path_ = chosen;
  open_ = true;
  width_ = width;
  height_ = height;
  hasAudio_ = audioRate >= 1 && audioChannels >= 1;
  audioRate_ = audioRate;
  audioDeclared_ = headerWritten_ = videoStarted_ = writeFailed_ = firstAudioSeen_ = false;
  audioResync_ = false;
  lastVideoTimeMs_ = 0;
  lastVideoDeltaMs_ = 16;
  firstVideoPtsMs_ = 0;
  videoStartNs_ = 0;
  audioNextPts_ = 0;
  lastCutMs_ = 0;
  haveHeld_ = heldKey_ = false;
  sps_.clear();
  pps_.clear();
  counters_ = {};
  return true;
}

void Mp4Muxer::setAudioConfig(const platform::Mp4AudioConfig& config) {
  if (!open_ || !hasAudio_ || headerWritten_) return;
  writer_->setAudio(config);
  audioDeclared_ = true;
  audioRate_ = config.sampleRate;
  audioFrameSize_ = config.frameSize != 0 ? config.frameSize : 1024;
}

void Mp4Muxer::collectParameterSets(const uint8_t* data, uint32_t size) {
  forEachNal(data, size, [&](const uint8_t* u, uint32_t n) {
    const int type = u[0] & 0x1F;
    if (type == 7) sps_.assign(u, u + n);
    if (type == 8) pps_.assign(u, u + n);
  });
}

void Mp4Muxer::failed(const std::string& err) {
  if (writeFailed_) return;
  writeFailed_ = true;
  counters_.writeFailed = true;
  std::fprintf(stderr, "[Mp4Muxer] write failed: %s\n", err.c_str());
  std::fflush(stderr);
}

bool Mp4Muxer::cutIfDue(int64_t sampleMs) {
  // The interval counts from the sample that caused the last cut: after a cut at 0, a sample at
  // 999 ms passes, one at 1016 ms cuts, and the next cut is due at 2016 ms.
  if (sampleMs < lastCutMs_ + kFragmentMs) return true;
  lastCutMs_ = sampleMs;
  std::string err;
  if (!writer_->cutFragment(err)) {
    failed(err);
    return false;
  }
  return true;
}

void Mp4Muxer::writeVideo(const uint8_t* data, uint32_t size, bool keyframe, double ptsMs) {
  if (!open_ || data == nullptr || size <= 4) return;
  keyframe = keyframe || annexBHasIdr(data, size);
  if (keyframe) {
    collectParameterSets(data, size);
    // SPS and PPS may come from different keyframes, since both are kept between calls.
    if (!videoStarted_ && !sps_.empty() && !pps_.empty()) {
      videoStarted_ = true;
      firstVideoPtsMs_ = ptsMs;
      lastVideoTimeMs_ = 0;
      // Zero point for the audio delay and the resync after a pause, read from the muxer's clock
      // and not from ptsMs.
      videoStartNs_ = clock_.steadyNs();
      std::vector<uint8_t> sets;
      for (const auto* ps : {&sps_, &pps_}) {
        sets.insert(sets.end(), {0, 0, 0, 1});
        sets.insert(sets.end(), ps->begin(), ps->end());
      }
      std::string err;
      if (writer_->begin(width_, height_, sets, err)) {
        headerWritten_ = true;
      } else {
        // videoStarted_ stays true, so later samples stop at the writeFailed_ test and are not
        // counted as skipped.
        failed(err);
      }
    }
  }
  if (!videoStarted_) {
    counters_.videoSkippedBeforeIdr += 1;
    return;
  }
  if (writeFailed_) return;
  int64_t t = static_cast<int64_t>(std::floor(std::max(0.0, ptsMs - firstVideoPtsMs_)));
  if (counters_.videoSamples > 0) {
    // Keeps sample times rising: after 33, a sample at 33.4 floors to 33 and becomes 34, so the
    // held one lasts 1 ms.
    if (t <= lastVideoTimeMs_) t = lastVideoTimeMs_ + 1;
    lastVideoDeltaMs_ = t - lastVideoTimeMs_;
    // The held sample goes out before the cut and before lastVideoTimeMs_ changes, because it is
    // stamped with that old time.
    if (!writeHeldVideo(lastVideoDeltaMs_)) return;
  }
  if (!cutIfDue(t)) return;
  lastVideoTimeMs_ = t;
  // Copied, because the bytes are written on a later call.
  heldVideo_.assign(data, data + size);
  heldKey_ = keyframe;
  haveHeld_ = true;
  counters_.videoSamples += 1;
}

bool Mp4Muxer::writeHeldVideo(int64_t durationMs) {
  if (!haveHeld_) return true;
  haveHeld_ = false;
  std::string err;
  if (!writer_->writeVideo(heldVideo_.data(), heldVideo_.size(), lastVideoTimeMs_, durationMs,
                           heldKey_, err)) {
    failed(err);
    return false;
  }
  return true;
}

void Mp4Muxer::appendAudioFrame(const uint8_t* data, uint32_t size) {
  if (!open_ || !hasAudio_ || data == nullptr || size == 0) return;
  // Dropped frames leave audioNextPts_ alone, so they put no gap at the start of the track.
  if (!videoStarted_) {
    counters_.audioSkippedBeforeIdr += 1;
    return;
  }
  if (!audioDeclared_ || writeFailed_) return;
  const int64_t sinceVideoNs = clock_.steadyNs() - videoStartNs_;
  if (!firstAudioSeen_) {
    firstAudioSeen_ = true;
    counters_.audioDelayMs = static_cast<uint32_t>(std::max<int64_t>(0, sinceVideoNs / 1000000));
  }
  if (audioResync_) {
    audioResync_ = false;
    // A resume 5 s after the video start at 48000 Hz gives 5000 * 48000 / 1000 = 240000 samples.
    // The larger value wins, so audio time does not run backwards.
    const int64_t byClock =
        std::max<int64_t>(0, audioResumeNs_ - videoStartNs_) / 1000000 * audioRate_ / 1000;
    audioNextPts_ = std::max(audioNextPts_, byClock);
  }
  const int64_t pts = audioNextPts_;
  if (!cutIfDue(pts * 1000 / audioRate_)) return;
  std::string err;
  if (!writer_->writeAudio(data, size, pts, audioFrameSize_, err)) {
    failed(err);
    return;
  }
  // Counted in samples to avoid rounding drift: 1024 samples at 48000 Hz are 21.33 ms.
  audioNextPts_ += audioFrameSize_;
  counters_.audioSamples += 1;
  counters_.audioBytes += size;
}

void Mp4Muxer::close() {
  if (!open_) return;
  // The last sample has no successor: it lasts as long as the gap before it.
  if (!writeFailed_) (void)writeHeldVideo(lastVideoDeltaMs_);
  haveHeld_ = false;
  std::string err;
  // Without a header, a finish error is not reported as a write failure.
  if (!writer_->finish(err) && headerWritten_) failed(err);
  open_ = false;
  std::fprintf(stderr,
               "[Mp4Muxer] closed: %zu video samples, %zu audio samples, %zu audio bytes, %u "
               "skipped pre-IDR, %u audio skipped pre-IDR, sps=%zu pps=%zu\n",
               counters_.videoSamples, counters_.audioSamples, counters_.audioBytes,
               counters_.videoSkippedBeforeIdr, counters_.audioSkippedBeforeIdr, sps_.size(),
               pps_.size());
  std::fflush(stderr);
}

}  // namespace quendix::host
