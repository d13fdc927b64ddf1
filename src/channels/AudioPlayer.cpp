/*
 * Turns Opus packets into a short queue of decoded frames and plays them through an audio output
 * device on a thread of its own. A packet is decoded under the decoder lock, then inserted by
 * sequence under the queue lock; reading drains the front of that queue and pads with silence.
 * Starting playback builds the decoder before the thread exists, the thread then writes as much as
 * the device will take, and stopping ends that loop before the queue is cleared. The last played
 * sequence and the offset into the head frame decide which packets come too late.
 */
#include "channels/AudioPlayer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <unordered_map>

#include "foundation/Logger.h"
#include "foundation/LogLimit.h"

namespace quendix::channels {

namespace {

constexpr const char* kTag = "AudioPlayer";
constexpr const char* kRenderTag = "AudioPlayerPulse";
constexpr int32_t kBufferMs = 50;

// Serial order of 16-bit sequences: negative when a is before b.
int16_t serialDiff(uint16_t a, uint16_t b) { return static_cast<int16_t>(a - b); }

// Undecodable packets come from the network at any rate: one line a second per player. The
// limits live here, by player, dropped with the player.
std::mutex decodeFailMutex;
std::unordered_map<const void*, LogLimit> decodeFailLimits;

bool allowDecodeFailLine(const void* player, unsigned long long& heldBack) {
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  std::lock_guard lock(decodeFailMutex);
  return decodeFailLimits[player].allow(nowNs, heldBack);
}

}  // namespace

AudioPlayer::~AudioPlayer() {
  reset();
  std::lock_guard lock(decodeFailMutex);
  // The map is keyed by address, so a later player allocated at the same place would otherwise
  // inherit this one's limit.
  decodeFailLimits.erase(this);
}

bool AudioPlayer::initDecoder(int32_t sampleRate, int32_t channels) {
  // Frames decoded with the old rate or channel count must not be read with the new layout.
  reset();
  sampleRate_.store(sampleRate);
  channels_.store(channels);
  int err = 0;
  auto decoder = OpusAudioDecoder::create(sampleRate, channels, err);
  if (!decoder) {
    QLOG(1, kTag, "opus_decoder_create failed: %d", err);
    return false;
  }
  {
    std::lock_guard lock(decoderMutex_);
    decoder_ = std::move(decoder);
  }
  {
    std::lock_guard lock(queueMutex_);
    first_ = true;
    readOffset_ = 0;
  }
  QLOG(1, kTag, "decoder init: %dHz %dch", sampleRate, channels);
  return true;
}

void AudioPlayer::reset() {
  std::unique_ptr<OpusAudioDecoder> old;
  {
    // Taking the lock waits out a decode in progress; the decoder is then destroyed with no lock
    // held.
    std::lock_guard lock(decoderMutex_);
    old = std::move(decoder_);
  }
  old.reset();
  std::lock_guard lock(queueMutex_);
  frames_.clear();
  readOffset_ = 0;
  // Turns the late check off until a frame has been played, so a new stream may begin at any
  // sequence although lastSeq_ keeps its value.
  first_ = true;
}

size_t AudioPlayer::queuedFrames() const {
  std::lock_guard lock(queueMutex_);
  return frames_.size();
}

std::vector<uint16_t> AudioPlayer::queuedSequences() const {
  std::lock_guard lock(queueMutex_);
  std::vector<uint16_t> out;
  for (const auto& f : frames_) out.push_back(f.seq);
  return out;
}

void AudioPlayer::pushPacket(const uint8_t* data, size_t size, uint16_t seq) {
  if (!data || size == 0) return;
  AudioFrame frame;
  frame.seq = seq;
  {
    // Released before the queue lock is taken, so a read for the device does not wait for a
    // decode.
    std::lock_guard lock(decoderMutex_);
    if (!decoder_) return;
    const int32_t n = decoder_->decode(data, size, frame.samples);
    if (n <= 0) {
      unsigned long long heldBack = 0;
      if (allowDecodeFailLine(this, heldBack)) {
        QLOG(1, kTag, "opus_decode_float failed: %d%s", n, heldBackSuffix(heldBack).c_str());
      }
      return;
    }
  }
  std::lock_guard lock(queueMutex_);
  // With lastSeq_ at 65535, sequence 0 differs by +1 and is kept, while 65534 differs by -1 and is
  // dropped.
  if (!first_ && serialDiff(seq, lastSeq_) <= 0) return;  // late
  // While the head is partly played it is the boundary: inserting ahead of it would be read
  // from the head's position.
  if (readOffset_ > 0 && !frames_.empty() && serialDiff(seq, frames_.front().seq) <= 0) return;
  auto it = frames_.begin();
  // Stops at the first later frame: with 10 and 12 queued, 11 goes between them and 13 goes to the
  // end.
  for (; it != frames_.end(); ++it) {
    if (it->seq == seq) return;  // duplicate
    if (serialDiff(seq, it->seq) < 0) break;
  }
  frames_.insert(it, std::move(frame));
  while (frames_.size() > kMaxQueuedFrames) {
    // The offset belonged to the head that is about to go; the next frame must be read from its
    // start.
    readOffset_ = 0;
    frames_.pop_front();
  }
}

size_t AudioPlayer::readSamples(float* out, size_t frameCount) {
  const auto ch = static_cast<size_t>(std::max(1, channels_.load()));
  size_t need = frameCount * ch;
  std::lock_guard lock(queueMutex_);
  while (need > 0) {
    if (frames_.empty()) {
      // An empty queue does not make the caller wait: the rest of the buffer becomes silence and
      // the full frameCount is still returned.
      std::fill(out, out + need, 0.0f);
      break;
    }
    AudioFrame& head = frames_.front();
    // An offset beyond the head's end would make the unsigned subtraction below wrap.
    readOffset_ = std::min(readOffset_, head.samples.size());
    const size_t take = std::min(head.samples.size() - readOffset_, need);
    std::copy_n(head.samples.begin() + static_cast<std::ptrdiff_t>(readOffset_), take, out);
    out += take;
    need -= take;
    readOffset_ += take;
    // A stereo read of 1000 frames needs 2000 values: a head of 1920 is used up and popped, and 80
    // come from the next. A head with no samples is popped here too, so the loop moves on.
    if (readOffset_ >= head.samples.size()) {
      first_ = false;
      lastSeq_ = head.seq;
      readOffset_ = 0;
      frames_.pop_front();
    }
  }
  return frameCount;
}

AudioPlayerPulse::AudioPlayerPulse(DeviceFactory factory, std::string sinkName)
    : factory_(std::move(factory)), sinkName_(std::move(sinkName)) {
  if (!factory_) factory_ = [] { return platform::createAudioOutputDevice(); };
}

// The render thread uses this object's members, and destroying a joinable std::thread would
// terminate the process.
AudioPlayerPulse::~AudioPlayerPulse() { stop(); }

bool AudioPlayerPulse::start(int32_t sampleRate, int32_t channels) {
  std::lock_guard lock(threadMutex_);
  if (running_.load()) return true;
  // A render thread that ended by itself is still joinable, and assigning over a joinable
  // std::thread terminates the process.
  if (thread_.joinable()) thread_.join();
  if (!initDecoder(sampleRate, channels)) return false;
  // Set before the thread starts, as run() leaves its loop as soon as it finds the flag false.
  running_.store(true);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    QLOG(1, kRenderTag, "render thread not started: %s", e.what());
    running_.store(false);
    return false;
  }
  return true;
}

void AudioPlayerPulse::stop() {
  running_.store(false);
  // The render thread cannot join itself, and must not wait for threadMutex_ while another caller
  // holds it in a join.
  if (std::this_thread::get_id() != renderThread_.load()) {
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable()) thread_.join();
  }
  reset();
}

void AudioPlayerPulse::run() {
  renderThread_.store(std::this_thread::get_id());
  try {
    auto device = factory_();
    std::string error;
    const int32_t rate = sampleRate();
    const int32_t ch = channels();
    if (!device || !device->open(rate, ch, kBufferMs, sinkName_, error)) {
      QLOG(1, kRenderTag, "playback stream failed: %s", error.c_str());
    } else {
      // At 48000 Hz this gives 48000 * 50 / 1000 = 2400 frames.
      const int32_t bufferFrames = rate * kBufferMs / 1000;
      QLOG(1, kRenderTag, "started: buffer=%d frames (%dms)", bufferFrames,
           rate > 0 ? bufferFrames * 1000 / rate : 0);
      std::vector<float> scratch;
      while (running_.load()) {
        const int64_t want = device->writable(20);
        if (want < 0) {
          QLOG(1, kRenderTag, "playback stream lost");
          break;
        }
        if (want == 0) continue;
        // One pass handles at most a second of sound, which bounds the scratch buffer whatever the
        // device reports.
        const auto frames = static_cast<size_t>(std::min<int64_t>(want, rate));
        scratch.resize(frames * static_cast<size_t>(ch));
        readSamples(scratch.data(), frames);
        if (!device->write(scratch.data(), frames)) {
          QLOG(1, kRenderTag, "playback stream lost");
          break;
        }
      }
      device->close();
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread function would terminate the process.
    QLOG(1, kRenderTag, "render thread failed: %s", e.what());
  }
  // Reached after a lost or unopened device too, so isRunning() turns false and start() can try
  // again.
  running_.store(false);
  QLOG(1, kRenderTag, "stopped");
}

}  // namespace quendix::channels
