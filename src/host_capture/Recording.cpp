/*
 * Encodes captured NV12 frames to H.264 and captured sound to AAC, and feeds both into one
 * Mp4Muxer. Frames arrive through encodeFrame and sound through a callback on the source's thread;
 * the two paths meet at the muxer, which audioMutex_ guards once the callback is set. The atomics
 * recordingPaused_ and encoderReady_ gate the input, so detach and attach can swap the encoder
 * while the file stays open. finalize ends it all in a fixed order: source, AAC encoder, file,
 * video encoder.
 */
#include "host_capture/Recording.h"

#include "foundation/Logger.h"

namespace quendix::host {

namespace {
constexpr const char* kTag = "Capture";
}  // namespace

Recording::Recording(int32_t captureId, platform::Clock& clock)
    : captureId_(captureId), clock_(clock) {}

std::unique_ptr<Recording> Recording::start(int32_t id, const std::string& path,
                                            const RecordingEncoderParams& params,
                                            platform::Clock& clock,
                                            std::unique_ptr<PcmSource> audio,
                                            std::unique_ptr<platform::Mp4Writer> writer) {
  std::unique_ptr<Recording> rec(new Recording(id, clock));
  if (!writer) writer = platform::Mp4Writer::createDefault();
  rec->muxer_ = std::make_unique<Mp4Muxer>(std::move(writer), clock);
  const bool withSound = audio != nullptr;
  // A rate and channel count of 0 tell the muxer that there is no sound.
  if (!rec->muxer_->open(path, params.width, params.height, withSound ? 48000 : 0,
                         withSound ? 2 : 0)) {
    QLOG(1, kTag, "[%d] Recording failed to open: %s", id, path.c_str());
    rec->muxer_.reset();
    // The source has not been handed over yet, so its capture thread is stopped here.
    if (audio) audio->stop();
    return nullptr;
  }
  // The muxer may have added a number to the requested name.
  rec->path_ = rec->muxer_->path();
  rec->audio_ = std::move(audio);
  if (rec->openEncoder(params, kStartCrf)) {
    rec->recordingStartNs_ = clock.steadyNs();
    QLOG(1, kTag, "[%d] Recording encoder ready: %ux%u CRF 22 (no VBV)", id, params.width,
         params.height);
  } else {
    // Not fatal: the recording is still returned, and encodeFrame ignores frames while
    // encoderReady_ is false.
    QLOG(1, kTag, "[%d] Recording encoder init FAILED", id);
  }
  QLOG(1, kTag, "[%d] Recording started: %s (audio=%s, independent=%s)", id, rec->path_.c_str(),
       rec->audio_ ? "yes" : "no", rec->encoderReady_.load() ? "yes" : "no");
  if (rec->audio_) {
    auto aac = std::make_unique<platform::AacEncoder>();
    int code = 0;
    const platform::AacEncoder::OpenResult r = aac->open(code);
    if (r == platform::AacEncoder::OpenResult::kOk) {
      // The track is declared before any video can arrive: the recording is installed last.
      rec->muxer_->setAudioConfig(aac->config());
      // Set before the callback is installed, because from then on the source's thread reads aac_.
      rec->aac_ = std::move(aac);
      QLOG(1, kTag, "[%d] AAC encoder ready (192kbps stereo)", id);
      // The raw pointer stays valid because finalize, which the destructor also runs, clears the
      // callback before the members go.
      Recording* self = rec.get();
      rec->audio_->setCallback(
          [self](const float* samples, uint32_t frames) { self->onAudioSamples(samples, frames); });
    } else if (r == platform::AacEncoder::OpenResult::kCreateFailed) {
      QLOG(1, kTag, "[%d] AAC encoder create failed: 0x%08X", id, static_cast<unsigned>(code));
    } else {
      QLOG(1, kTag, "[%d] AAC encoder init failed: 0x%08X", id, static_cast<unsigned>(code));
    }
  }
  return rec;
}

Recording::~Recording() { finalize(); }

bool Recording::openEncoder(const RecordingEncoderParams& p, float crf) {
  encoder_ = platform::H264Encoder::create();
  platform::H264EncoderSettings s;
  s.preset = p.preset;
  s.tune = p.tune;
  s.profile = "high";
  s.width = p.width;
  s.height = p.height;
  s.fps = p.fps;
  s.threads = static_cast<int>(p.threads);
  s.slices = static_cast<int>(p.slices);
  // The largest 32-bit int, so in practice no keyframe comes from the interval; encodeFrame asks
  // for one on frame 0.
  s.keyintMax = 2147483647;
  s.crf = crf;
  s.crfMax = 0;
  s.vbvMaxBitrateKbit = 0;
  s.vbvBufferKbit = 0;
  s.maxFrameBytes = 0;  // a file takes any frame size
  std::string err;
  if (!encoder_ || !encoder_->open(s, err)) {
    encoder_.reset();
    encoderReady_ = false;
    return false;
  }
  // Back to 0, so the next frame is forced to be a keyframe. The count in the status therefore
  // starts again with each new encoder.
  framesEncoded_ = 0;
  encoderReady_ = true;
  return true;
}

void Recording::encodeFrame(const uint8_t* luma, const uint8_t* chroma, uint32_t stride) {
  if (!encoderReady_ || recordingPaused_ || !encoder_ || !encoder_->isOpen()) return;
  const uint64_t pts = framesEncoded_.fetch_add(1);
  // The encoder gets a frame count, the muxer gets elapsed time. This time is taken before
  // encoding, so a slow encode does not shift the frame.
  const double ptsMs = static_cast<double>(clock_.steadyNs() - recordingStartNs_) / 1e6;
  platform::H264EncodedFrame out;
  if (!encoder_->encode(platform::Nv12Planes{luma, chroma, stride}, static_cast<int64_t>(pts),
                        pts == 0, out) ||
      out.size == 0) {
    return;
  }
  const bool key = annexBHasIdr(out.data, static_cast<uint32_t>(out.size));
  // Taken after encoding, so the sound thread is not held up while a frame is encoded.
  std::lock_guard lock(audioMutex_);
  if (muxer_ && muxer_->isOpen()) {
    muxer_->writeVideo(out.data, static_cast<uint32_t>(out.size), key, ptsMs);
  }
}

void Recording::reopenEncoder(const RecordingEncoderParams& params, float crf) {
  if (!encoderReady_) return;
  // recordingStartNs_ is left alone, so time in the file runs on across the change. On failure
  // frames are ignored, but the sound goes on.
  if (!openEncoder(params, crf)) {
    QLOG(1, kTag, "[%d] Recording encoder reinit FAILED", captureId_.load());
    return;
  }
  QLOG(1, kTag, "[%d] Recording encoder reinit: %ux%u", captureId_.load(), params.width,
       params.height);
}

void Recording::detach() {
  // Set first, so new frames and sound blocks are turned away before the encoder goes.
  recordingPaused_ = true;
  encoder_.reset();
  encoderReady_ = false;
  QLOG(1, kTag, "[%d] Recording detached for display switch", captureId_.load());
}

bool Recording::attach(int32_t id, const RecordingEncoderParams& params) {
  captureId_ = id;
  if (!openEncoder(params, kStartCrf)) {
    QLOG(1, kTag, "[%d] Recording attach FAILED — encoder reinit error", id);
    return false;
  }
  {
    // Done while still paused, so new sound blocks reach the AAC encoder only after the resume
    // time is marked.
    std::lock_guard lock(audioMutex_);
    if (aac_) aac_->clearPending();
    if (muxer_) muxer_->resumeAfterPause();
  }
  recordingPaused_ = false;
  QLOG(1, kTag, "[%d] Recording attached: %ux%u (display switch)", id, params.width, params.height);
  return true;
}

void Recording::onAudioSamples(const float* interleaved, uint32_t frames) {
  // Sound that arrives during a pause is dropped, not queued.
  if (recordingPaused_) return;
  std::lock_guard lock(audioMutex_);
  if (!aac_ || !muxer_ || !muxer_->isOpen()) return;
  aac_->encode(interleaved, frames, [this](const uint8_t* d, size_t n) {
    muxer_->appendAudioFrame(d, static_cast<uint32_t>(n));
  });
}

void Recording::finalize() {
  // Covers repeat calls, such as the destructor after an explicit finalize.
  if (finalized_) return;
  finalized_ = true;
  const int32_t id = captureId_.load();
  if (audio_) {
    // Outside audioMutex: the callback takes it, and stop() waits for the callback.
    audio_->setCallback({});
    audio_->stop();
    audio_.reset();
    QLOG(1, kTag, "[%d] Recording audio stopped", id);
  }
  {
    std::lock_guard lock(audioMutex_);
    // The source has stopped, so nothing can follow the drained frames, and the file must still be
    // open to take them. While paused the drain is skipped.
    if (aac_ && muxer_ && muxer_->isOpen() && !recordingPaused_) {
      aac_->drain([this](const uint8_t* d, size_t n) {
        muxer_->appendAudioFrame(d, static_cast<uint32_t>(n));
      });
    }
    aac_.reset();
    if (muxer_) {
      // A reference into the muxer, read before close. The video count already includes the sample
      // that close has yet to write.
      const Mp4MuxerCounters& c = muxer_->counters();
      if (muxer_->isOpen()) {
        QLOG(1, kTag,
             "[%d] Recording closing: %zu video frames, %zu audio chunks, %zu audio bytes, %u "
             "audio skipped pre-IDR, audioDelay=%dms",
             id, c.videoSamples, c.audioSamples, c.audioBytes, c.audioSkippedBeforeIdr,
             static_cast<int>(c.audioDelayMs));
        muxer_->close();
        QLOG(1, kTag, "[%d] Recording stopped", id);
      }
    }
  }
  if (encoder_) {
    encoder_.reset();
    encoderReady_ = false;
    QLOG(1, kTag, "[%d] Recording encoder closed", id);
  }
}

bool Recording::hasOpenFile() const {
  std::lock_guard lock(audioMutex_);
  return muxer_ && muxer_->isOpen();
}

RecordingStatus Recording::status() const {
  RecordingStatus st;
  // The atomics are read without the lock, so they may be slightly older than the counters below.
  st.encoderReady = encoderReady_.load();
  st.paused = recordingPaused_.load();
  st.framesEncoded = framesEncoded_.load();
  std::lock_guard lock(audioMutex_);
  if (muxer_) {
    const Mp4MuxerCounters& c = muxer_->counters();
    st.videoSamples = static_cast<uint32_t>(c.videoSamples);
    st.audioSamples = static_cast<uint32_t>(c.audioSamples);
    st.audioDelayMs = c.audioDelayMs;
    st.audioSkippedBeforeIdr = c.audioSkippedBeforeIdr;
    st.writeFailed = c.writeFailed;
  }
  return st;
}

}  // namespace quendix::host
