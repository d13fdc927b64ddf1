// The sound devices on the PulseAudio asynchronous API. Each device runs its own threaded
// main loop; stream callbacks run on that loop's thread and hand data and state changes to the
// caller's thread through a mutex and a condition variable, so a caller can wait with a
// deadline (the loop's own wait has none).
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/AudioDevice.h"

namespace quendix::platform {

namespace {

// Bounds each wait on the server separately: context ready, stream ready, sink listing. An open()
// with two slow steps can thus take nearly ten seconds.
constexpr auto kConnectTimeout = std::chrono::seconds(5);

// A threaded main loop with a connected context. States are mirrored into `mutex`/`cv`.
class PulseConnection {
 public:
  ~PulseConnection() { shut(); }

  // On failure, what was already built stays in loop_ and context_ until shut(), which the
  // destructor and closeStream() call. A repeated connect() must come after shut(), or the earlier
  // loop and context would be overwritten.
  bool connect(const char* name, std::string& error) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
      error = "pa_threaded_mainloop_new failed";
      return false;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
    if (!context_) {
      error = "pa_context_new failed";
      return false;
    }
    // Has to be in place before pa_context_connect, which moves the context out of
    // PA_CONTEXT_UNCONNECTED at once. That first state does not count as good, so if the move went
    // unnoticed, the wait below would end immediately with an error.
    pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error = std::string("pa_context_connect: ") + pa_strerror(pa_context_errno(context_));
      return false;
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      error = "pa_threaded_mainloop_start failed";
      return false;
    }
    // Tells shut() that there is a thread to stop; after the earlier failures it only releases the
    // objects.
    started_ = true;
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, kConnectTimeout, [&] {
          return contextState_ == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(contextState_);
        })) {
      error = "timed out connecting to the sound server";
      return false;
    }
    if (contextState_ != PA_CONTEXT_READY) {
      error = std::string("context: ") + pa_strerror(contextErrno_);
      return false;
    }
    return true;
  }

  // The loop thread is stopped first, so no callback runs while the context is taken apart; the
  // loop is freed last because the context uses its API. Call it without the loop lock, since
  // stopping waits for the thread to finish. Cleared pointers make a second call do nothing.
  void shut() {
    if (loop_ && started_) pa_threaded_mainloop_stop(loop_);
    started_ = false;
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (loop_) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  bool contextGood() {
    std::lock_guard lock(mutex);
    return contextState_ == PA_CONTEXT_READY;
  }

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* context() { return context_; }

  std::mutex mutex;
  std::condition_variable cv;

 private:
  // State and error number are stored under one lock, so a woken waiter sees a matching pair.
  static void onContextState(pa_context* c, void* self) {
    auto* me = static_cast<PulseConnection*>(self);
    {
      std::lock_guard lock(me->mutex);
      me->contextState_ = pa_context_get_state(c);
      me->contextErrno_ = pa_context_errno(c);
    }
    me->cv.notify_all();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  pa_context_state_t contextState_ = PA_CONTEXT_UNCONNECTED;
  int contextErrno_ = 0;
};

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Rounds down to whole frames before multiplying by the frame size, so the result is a frame
// boundary: 48000 Hz, 2 channels and 10 ms give 480 frames, times 2 times 4 bytes = 3840. The
// 64-bit product keeps rate * ms from overflowing.
uint32_t bytesFor(int32_t rate, int32_t channels, int32_t ms) {
  return static_cast<uint32_t>(static_cast<int64_t>(rate) * ms / 1000 * channels *
                               static_cast<int64_t>(sizeof(float)));
}

// Common stream plumbing: waits for the stream to become ready and notices when it fails.
class PulseStreamDevice {
 protected:
  ~PulseStreamDevice() { closeStream(); }

  // Call it without the loop lock, which the loop thread needs to run the callback that ends this
  // wait. After a failure the stream still exists, and closeStream() releases it.
  bool waitReady(std::string& error) {
    std::unique_lock lock(conn_.mutex);
    if (!conn_.cv.wait_for(lock, kConnectTimeout, [&] {
          return streamState_ == PA_STREAM_READY || !PA_STREAM_IS_GOOD(streamState_);
        })) {
      error = "timed out waiting for the stream";
      return false;
    }
    if (streamState_ != PA_STREAM_READY) {
      error = std::string("stream: ") + pa_strerror(streamErrno_);
      return false;
    }
    return true;
  }

  // Under conn_.mutex.
  bool lostLocked() const { return streamState_ != PA_STREAM_READY; }

  // May be repeated, and also cleans up after a failed open(). Callbacks are detached under the
  // loop lock so that none reaches this object later, and the stream goes before conn_.shut()
  // frees the context it belongs to. The final state makes lostLocked() true, so reads and writes
  // after closing report a lost device.
  void closeStream() {
    if (stream_ && conn_.loop()) {
      {
        LoopLock lock(conn_.loop());
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
      stream_ = nullptr;
    }
    conn_.shut();
    std::lock_guard lock(conn_.mutex);
    streamState_ = PA_STREAM_TERMINATED;
  }

  static void onStreamState(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStreamDevice*>(self);
    {
      std::lock_guard lock(me->conn_.mutex);
      me->streamState_ = pa_stream_get_state(s);
      me->streamErrno_ = pa_context_errno(pa_stream_get_context(s));
    }
    me->conn_.cv.notify_all();
  }

  PulseConnection conn_;
  pa_stream* stream_ = nullptr;
  pa_stream_state_t streamState_ = PA_STREAM_UNCONNECTED;
  int streamErrno_ = 0;
};

class PulseCaptureDevice final : public AudioCaptureDevice, private PulseStreamDevice {
 public:
  bool open(const std::string& endpointId, AudioFormat& format, std::string& error) override {
    closeStream();
    {
      std::lock_guard lock(conn_.mutex);
      // Samples left from an earlier stream would otherwise be returned as part of the new one.
      buffer_.clear();
      streamState_ = PA_STREAM_UNCONNECTED;
    }
    if (!conn_.connect("Quendix audio capture", error)) return false;
    const std::string source =
        endpointId.empty() ? std::string("@DEFAULT_MONITOR@") : endpointId + ".monitor";
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    {
      LoopLock lock(conn_.loop());
      stream_ = pa_stream_new(conn_.context(), "Quendix system sound", &spec, nullptr);
      if (!stream_) {
        error = std::string("pa_stream_new: ") + pa_strerror(pa_context_errno(conn_.context()));
        return false;
      }
      // The callback casts its void pointer straight back to PulseStreamDevice, so exactly that
      // base pointer must go in; the base may lie at a different address than the whole object.
      pa_stream_set_state_callback(stream_, &PulseStreamDevice::onStreamState,
                                   static_cast<PulseStreamDevice*>(this));
      pa_stream_set_read_callback(stream_, &PulseCaptureDevice::onRead, this);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<uint32_t>(-1);
      // 10 ms is 3840 bytes, half the time read() waits, so one wait normally spans a delivery.
      attr.fragsize = bytesFor(48000, 2, 10);
      // A vanished monitor must end the capture, never move it to another source (which is
      // often a microphone).
      const auto flags =
          static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
        error = std::string("pa_stream_connect_record(") + source +
                "): " + pa_strerror(pa_context_errno(conn_.context()));
        return false;
      }
    }
    if (!waitReady(error)) return false;
    format.sampleRate = 48000;
    format.channels = 2;
    return true;
  }

  // Hands over everything buffered at once. Sound captured before a loss is still delivered; -1
  // comes only when no whole frame is left.
  int64_t read(std::vector<float>& samples) override {
    std::unique_lock lock(conn_.mutex);
    conn_.cv.wait_for(lock, std::chrono::milliseconds(20),
                      [&] { return !buffer_.empty() || lostLocked(); });
    const size_t frames = buffer_.size() / 2;
    if (frames == 0) return lostLocked() ? -1 : 0;
    samples.insert(samples.end(), buffer_.begin(), buffer_.begin() + frames * 2);
    buffer_.erase(buffer_.begin(), buffer_.begin() + frames * 2);
    return static_cast<int64_t>(frames);
  }

  void close() override { closeStream(); }

  // The base destructor would be too late: buffer_ is destroyed before it runs, while onRead could
  // still be writing to it.
  ~PulseCaptureDevice() override { closeStream(); }

 private:
  static void onRead(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<PulseCaptureDevice*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      // With nothing peeked, pa_stream_drop must not be called. A hole is different: it has a size
      // but no data, and must be dropped like any block.
      if (bytes == 0) break;
      {
        std::lock_guard lock(me->conn_.mutex);
        const size_t count = bytes / sizeof(float);
        // Bound what piles up when nobody reads (one second of sound).
        if (me->buffer_.size() + count > kMaxBuffered) me->buffer_.clear();
        if (data) {
          const size_t old = me->buffer_.size();
          me->buffer_.resize(old + count);
          std::memcpy(me->buffer_.data() + old, data, count * sizeof(float));
        } else {
          me->buffer_.resize(me->buffer_.size() + count, 0.0f);  // a hole: silence
        }
      }
      pa_stream_drop(s);
    }
    me->conn_.cv.notify_all();
  }

  // Counts samples, not frames: 48000 frames of 2 channels. A block that would pass the limit
  // discards the whole backlog, not just its oldest part: with 95040 waiting and 1920 arriving,
  // 96960 exceeds 96000 and only the new 1920 remain.
  static constexpr size_t kMaxBuffered = 48000 * 2;
  std::vector<float> buffer_;
};

class PulseOutputDevice final : public AudioOutputDevice, private PulseStreamDevice {
 public:
  bool open(int32_t sampleRate, int32_t channels, int32_t bufferMs, const std::string& sinkName,
            std::string& error) override {
    closeStream();
    // The channel count is narrowed to uint8_t for the sample spec below, so its range is checked
    // while it is still 32 bits wide.
    if (sampleRate <= 0 || channels <= 0 || channels > static_cast<int32_t>(PA_CHANNELS_MAX)) {
      error = "unsupported format";
      return false;
    }
    {
      std::lock_guard lock(conn_.mutex);
      streamState_ = PA_STREAM_UNCONNECTED;
    }
    channels_ = channels;
    if (!conn_.connect("Quendix audio playback", error)) return false;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(sampleRate),
                        static_cast<uint8_t>(channels)};
    {
      LoopLock lock(conn_.loop());
      stream_ = pa_stream_new(conn_.context(), "Quendix remote sound", &spec, nullptr);
      if (!stream_) {
        error = std::string("pa_stream_new: ") + pa_strerror(pa_context_errno(conn_.context()));
        return false;
      }
      pa_stream_set_state_callback(stream_, &PulseStreamDevice::onStreamState,
                                   static_cast<PulseStreamDevice*>(this));
      pa_stream_set_write_callback(stream_, &PulseOutputDevice::onWrite, this);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<uint32_t>(-1);
      // With PA_STREAM_ADJUST_LATENCY the server takes this as the wanted overall latency: 100 ms
      // of 48 kHz stereo is 38400 bytes. Fields set to -1 are left to the server.
      attr.tlength = bytesFor(sampleRate, channels, bufferMs);
      attr.prebuf = static_cast<uint32_t>(-1);
      attr.minreq = bytesFor(sampleRate, channels, 10);
      attr.fragsize = static_cast<uint32_t>(-1);
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
      if (pa_stream_connect_playback(stream_, sinkName.empty() ? nullptr : sinkName.c_str(), &attr,
                                     flags, nullptr, nullptr) < 0) {
        error = std::string("pa_stream_connect_playback: ") +
                pa_strerror(pa_context_errno(conn_.context()));
        return false;
      }
    }
    return waitReady(error);
  }

  // The event count is noted before the room is queried, so a request arriving in between is not
  // slept through: with `seen` at 5, a callback raising it to 6 ends the wait at once. conn_.mutex
  // is released before writableNow() takes the loop lock. The result is 0 when the time passes
  // without room.
  int64_t writable(int32_t timeoutMs) override {
    uint64_t seen = 0;
    {
      std::lock_guard lock(conn_.mutex);
      if (lostLocked()) return -1;
      seen = writeEvents_;
    }
    if (int64_t n = writableNow(); n != 0) return n;
    std::unique_lock lock(conn_.mutex);
    conn_.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return writeEvents_ != seen || lostLocked(); });
    if (lostLocked()) return -1;
    lock.unlock();
    return writableNow();
  }

  // The check comes first because after a failed open() or a close() there may be no loop or
  // stream to use. A loss just after it shows as a failed pa_stream_write. Without a free callback
  // PulseAudio copies the samples, so the caller may reuse its buffer on return.
  bool write(const float* samples, size_t frames) override {
    {
      std::lock_guard lock(conn_.mutex);
      if (lostLocked()) return false;
    }
    LoopLock lock(conn_.loop());
    return pa_stream_write(stream_, samples, frames * channels_ * sizeof(float), nullptr, 0,
                           PA_SEEK_RELATIVE) == 0;
  }

  void close() override { closeStream(); }

  ~PulseOutputDevice() override { closeStream(); }

 private:
  // Rounds down to whole frames: 9604 bytes of stereo are 1200 frames of 8 bytes.
  int64_t writableNow() {
    LoopLock lock(conn_.loop());
    const size_t bytes = pa_stream_writable_size(stream_);
    if (bytes == static_cast<size_t>(-1)) return -1;
    return static_cast<int64_t>(bytes / (sizeof(float) * channels_));
  }

  static void onWrite(pa_stream*, size_t, void* self) {
    auto* me = static_cast<PulseOutputDevice*>(self);
    {
      std::lock_guard lock(me->conn_.mutex);
      ++me->writeEvents_;
    }
    me->conn_.cv.notify_all();
  }

  int32_t channels_ = 2;
  uint64_t writeEvents_ = 0;
};

// Filled on the loop thread by two separate queries. The default's name can be matched against the
// sinks only when both flags are set.
struct SinkListing {
  std::mutex mutex;
  std::condition_variable cv;
  std::string defaultSink;
  std::vector<AudioEndpoint> sinks;
  bool serverDone = false;
  bool listDone = false;
};

}  // namespace

std::unique_ptr<AudioCaptureDevice> createAudioCaptureDevice() {
  return std::make_unique<PulseCaptureDevice>();
}

std::unique_ptr<AudioOutputDevice> createAudioOutputDevice() {
  return std::make_unique<PulseOutputDevice>();
}

std::vector<AudioEndpoint> listOutputEndpoints() {
  PulseConnection conn;
  std::string error;
  if (!conn.connect("Quendix device list", error)) return {};
  SinkListing listing;
  {
    LoopLock lock(conn.loop());
    pa_operation* server = pa_context_get_server_info(
        conn.context(),
        [](pa_context*, const pa_server_info* info, void* self) {
          auto* l = static_cast<SinkListing*>(self);
          std::lock_guard g(l->mutex);
          if (info && info->default_sink_name) l->defaultSink = info->default_sink_name;
          l->serverDone = true;
          l->cv.notify_all();
        },
        &listing);
    // Gives up only our reference; the query goes on and its callback still comes.
    if (server) pa_operation_unref(server);
    pa_operation* sinks = pa_context_get_sink_info_list(
        conn.context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
          auto* l = static_cast<SinkListing*>(self);
          std::lock_guard g(l->mutex);
          // Positive at the end of the list, negative on an error; no sink follows in either case,
          // so both end the wait.
          if (eol != 0) {
            l->listDone = true;
            l->cv.notify_all();
            return;
          }
          if (info && info->name) {
            l->sinks.push_back(
                {info->name, info->description ? info->description : info->name, false});
          }
        },
        &listing);
    if (sinks) {
      pa_operation_unref(sinks);
    } else {
      // A query that could not be started never calls back, so its flag is set here to keep the
      // wait below from running to its limit.
      std::lock_guard g(listing.mutex);
      listing.listDone = true;
    }
    if (!server) {
      std::lock_guard g(listing.mutex);
      listing.serverDone = true;
    }
  }
  std::vector<AudioEndpoint> out;
  {
    std::unique_lock lock(listing.mutex);
    listing.cv.wait_for(lock, kConnectTimeout,
                        [&] { return listing.serverDone && listing.listDone; });
    if (listing.serverDone && listing.listDone) {
      out = listing.sinks;
      for (auto& e : out) e.isDefault = e.id == listing.defaultSink;
    }
  }
  // `listing` is declared after `conn` and so destroyed before it; without this stop, a late
  // callback after a timeout could write to a listing that is gone.
  conn.shut();  // the callbacks above no longer run once the loop is stopped
  return out;
}

}  // namespace quendix::platform
