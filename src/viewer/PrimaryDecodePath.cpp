#include "viewer/PrimaryDecodePath.h"

#include <chrono>
#include <system_error>

#include "foundation/Logger.h"

namespace quendix::viewer {
namespace {

constexpr const char* kTag = "Viewer";

}  // namespace

PrimaryDecodePath::PrimaryDecodePath(const platform::Clock& clock, KeyframeRecovery& recovery,
                                     FeedbackCounters& counters, Hooks hooks)
    : clock_(clock),
      recovery_(recovery),
      counters_(counters),
      hooks_(std::move(hooks)),
      decoder_(
          clock,
          PrimaryDecoder::Hooks{
              [this] { return !hooks_.sessionRunning || hooks_.sessionRunning(); },
              [this](const char* stage, int32_t code) { recovery_.enterDecoderAkf(stage, code); },
              [this] { return counters_.decodeQueueDepth.load(); }, hooks_.makeDecoder}) {}

PrimaryDecodePath::~PrimaryDecodePath() { stop(); }

void PrimaryDecodePath::enqueue(FinalizedFrame&& frame) {
  const bool awaiting = recovery_.awaitingKeyframe();
  const uint64_t freeze = recovery_.freezeEpoch();
  if (frame.keyframe) {
    // Before the push: the decode thread may take the keyframe at once.
    keyframeQueuedIn_.store(freeze);
  } else if (awaiting && keyframeQueuedIn_.load() != freeze) {
    recovery_.noteDroppedWhileAwaiting();
    return;
  }
  // Otherwise a keyframe of this freeze is ahead of the frame (the receiver hands on the frames
  // deferred behind a repaired keyframe at once): it decodes from that keyframe, which the
  // decode thread may not have taken yet.
  const int64_t now = clock_.steadyMs();
  const DecodeQueue::PushResult pushed = queue_.push(
      EncodedFrame(std::move(frame.bytes), frame.keyframe, frame.width, frame.height), now);
  if (pushed.dropped > 0) counters_.frameDrops.fetch_add(static_cast<uint32_t>(pushed.dropped));
  if (pushed.chainBroken) keyframeQueuedIn_.store(0);  // the queue was emptied
  lastH264ArrivalMs_.store(now);
  if (pushed.chainBroken && !recovery_.awaitingKeyframe()) {
    // The frames that were dropped are references of everything that follows: decoding on
    // would show pictures made of two frames, so freeze until a keyframe. The decoder itself
    // did not fail: the host hears that it is sending faster than this viewer decodes.
    QLOG(1, kTag, "Decode queue overflow: %zu frames dropped — freezing until keyframe",
         pushed.dropped);
    recovery_.markPrimaryAkfEntry();
    recovery_.enterPrimaryAkf(AkfSource::kDecoder, "decode-queue-overflow");
    recovery_.requestKeyframe(
        -1, keyframeReasonName(static_cast<uint32_t>(KeyframeReason::kDecodeBackpressure)));
  }
}

void PrimaryDecodePath::flushQueue() {
  keyframeQueuedIn_.store(0);
  const size_t dropped = queue_.clear();
  if (dropped > 0) counters_.frameDrops.fetch_add(static_cast<uint32_t>(dropped));
  counters_.decodeQueueDepth.store(0);
}

void PrimaryDecodePath::requestReset() {
  {
    std::lock_guard lock(queue_.mutex());
    resetRequested_.store(true);
  }
  queue_.cv().notify_all();
}

void PrimaryDecodePath::wake() {
  // Taking the lock orders the caller's flag change before the thread's next check.
  { std::lock_guard lock(queue_.mutex()); }
  queue_.cv().notify_all();
}

void PrimaryDecodePath::setSink(std::shared_ptr<PrimaryPictureSink> sink) {
  const bool shows = sink != nullptr;
  {
    std::lock_guard lock(sinkMutex_);
    sink_ = std::move(sink);
  }
  // The window opened after its first pictures were decoded (a slow start): they went nowhere.
  if (shows && decodedWithoutSink_.exchange(false)) {
    recovery_.requestKeyframe(-1, "picture-sink-ready");
  }
}

PrimaryPictureSink* PrimaryDecodePath::activeSink() {
  std::shared_ptr<PrimaryPictureSink> wanted;
  {
    std::lock_guard lock(sinkMutex_);
    wanted = sink_;
  }
  if (wanted != active_) {
    // A replaced presentation lets go of this thread here, where it drew.
    if (active_) active_->releaseRenderThread();
    active_ = std::move(wanted);
  }
  return active_.get();
}

bool PrimaryDecodePath::start() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (running_.load()) return false;
  if (thread_.joinable()) thread_.join();
  running_.store(true);
  try {
    thread_ = std::thread([this] { decodeThread(); });
  } catch (const std::system_error& e) {
    running_.store(false);
    QLOG(1, kTag, "Failed to start decode thread: %s", e.what());
    return false;
  }
  QLOG(1, kTag, "Decode thread started");
  return true;
}

void PrimaryDecodePath::stop() {
  std::lock_guard lifecycle(lifecycleMutex_);
  {
    std::lock_guard lock(queue_.mutex());
    running_.store(false);
  }
  queue_.cv().notify_all();
  if (thread_.joinable()) thread_.join();
  queue_.clear();
  decoder_.releaseDecoder();
}

bool PrimaryDecodePath::hasWorkLocked() const {
  return !queue_.emptyLocked() || !running_.load() || resetRequested_.load() ||
         (hooks_.videoPaused && hooks_.videoPaused());
}

PrimaryDecodePath::Step PrimaryDecodePath::step(int64_t waitMs) {
  std::unique_lock lock(queue_.mutex());
  if (waitMs > 0 && !hasWorkLocked()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    queue_.cv().wait_until(lock, deadline, [this] { return hasWorkLocked(); });
  }
  if (!running_.load()) return Step::kStop;

  if (resetRequested_.exchange(false)) {
    queue_.clearLocked();  // discarded without counting
    lock.unlock();
    decoder_.releaseDecoder();
    QLOG(1, kTag, "Decode thread: reset executed (decoder released, queue flushed)");
    return running_.load() ? Step::kContinue : Step::kStop;
  }

  if (hooks_.videoPaused && hooks_.videoPaused()) {
    queue_.clearLocked();
    lock.unlock();
    if (PrimaryPictureSink* sink = activeSink()) sink->drawVideoPausedOverlay();
    return Step::kPaused;
  }

  if (std::optional<EncodedFrame> frame = queue_.takeFrontLocked()) {
    const size_t left = queue_.sizeLocked();
    counters_.decodeQueueDepth.store(static_cast<uint32_t>(left));
    lock.unlock();
    PrimaryPictureSink* sink = activeSink();
    // A picture with a newer frame already waiting would be replaced at once: decode it (the
    // next frame needs it) but spend no upload and present on it, so a backlog drains at
    // decode speed and the newest picture is shown sooner.
    handleFrame(std::move(*frame), sink, left == 0);
  } else {
    lock.unlock();
    // While frozen with nothing arriving, the retry check runs about every wait.
    if (recovery_.awaitingKeyframe()) recovery_.retryPrimaryAkf();
  }
  return running_.load() ? Step::kContinue : Step::kStop;
}

void PrimaryDecodePath::handleFrame(EncodedFrame&& frame, PrimaryPictureSink* sink, bool present) {
  if (recovery_.awaitingKeyframe()) {
    if (!frame.keyframe) {
      // Queued before the freeze began.
      recovery_.noteDroppedWhileAwaiting();
      recovery_.retryPrimaryAkf();
      return;
    }
    // A keyframe taken before the freeze began (the chain broke behind it meanwhile) is decoded
    // but ends nothing: the receiver still waits for a keyframe, so the retries must go on.
    if (keyframeQueuedIn_.load() == recovery_.freezeEpoch()) {
      (void)recovery_.onPrimaryKeyframe(static_cast<uint32_t>(frame.width),
                                        static_cast<uint32_t>(frame.height), frame.bytes.size());
    }
  }
  if (sink == nullptr) decodedWithoutSink_ = true;
  decoder_.decodeFrame(frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()),
                       frame.keyframe, frame.width, frame.height, sink, present);
}

void PrimaryDecodePath::decodeThread() {
  for (;;) {
    const Step result = step(kWaitMs);
    if (result == Step::kStop) break;
    if (result == Step::kPaused) {
      std::unique_lock lock(queue_.mutex());
      queue_.cv().wait_for(lock, std::chrono::milliseconds(kPausedIntervalMs),
                           [this] { return !running_.load() || resetRequested_.load(); });
    }
  }
  (void)activeSink();  // also a sink set while the thread never got to present
  if (active_) active_->releaseRenderThread();
  active_.reset();
}

PrimaryPresentationSample PrimaryDecodePath::takePresentationSample() {
  PrimaryPresentationSample sample;
  sample.presentBlockedCount = presentStats_.presentBlockedCount.load();
  sample.presentBlockedUntilMs = presentStats_.presentBlockedUntilMs.load();
  sample.presentWaitPeakMs = presentStats_.presentWaitPeakMs.exchange(0);
  sample.stillDrawing = static_cast<uint32_t>(presentStats_.presentStillDrawingCount.exchange(0));
  sample.lastH264ArrivalMs = lastH264ArrivalMs_.load();
  sample.lastDecodeOutputMs = decoder_.lastDecodeOutputMs();
  sample.lastPresentMs = presentStats_.lastPresentMs.load();
  return sample;
}

}  // namespace quendix::viewer
