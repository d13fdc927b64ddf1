/*
 * Passes video frames from a receiving thread to a rendering thread while bounding how far the
 * picture can lag. enqueue() stores a frame, checks depth and age, and posts a drain task if none
 * is pending; drain() decodes a few frames and reposts itself while entries remain. When a backlog
 * is cut, the decoder is marked poisoned, and after a full flush frames are refused until a
 * keyframe is queued. The mutex guards the queue and the waiting state, with atomic copies for a
 * quick check before locking. notePresent() and takeSample() keep and report the figures.
 */
#include "viewer/SubViewerQueue.h"

#include <algorithm>
#include <limits>

#include "foundation/Logger.h"

namespace quendix::viewer {
namespace {

constexpr const char* kTag = "Viewer";

bool onUnlessZero(const platform::Env& env, const char* name) {
  const auto value = env.get(name);
  // An unset variable counts as on, and so does a value such as "false"; only the exact text "0"
  // turns it off.
  return !value || *value != "0";
}

void raisePeak(std::atomic<int64_t>& peak, int64_t value) {
  int64_t current = peak.load();
  // A failed exchange reloads current, so the loop ends once this value is stored or another
  // thread has stored one at least as large.
  while (current < value && !peak.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

bool readPresentationV2(const platform::Env& env) {
  return onUnlessZero(env, "QUENDIX_VIEWER_PRESENTATION_V2");
}

bool readSubViewerQueueV2(const platform::Env& env) {
  return readPresentationV2(env) && onUnlessZero(env, "QUENDIX_WIN_SUBVIEWER_QUEUE_V2");
}

bool presentationV2Enabled(const platform::Env& env) {
  static const bool enabled = readPresentationV2(env);
  return enabled;
}

bool subViewerQueueV2Enabled(const platform::Env& env) {
  // The first operand is itself cached, so if an earlier call found presentation V2 off, this
  // stays off whatever this environment says.
  static const bool enabled = presentationV2Enabled(env) && readSubViewerQueueV2(env);
  return enabled;
}

SubViewerQueue::SubViewerQueue(int32_t displayIndex, const platform::Clock& clock, Hooks hooks)
    : displayIndex_(displayIndex), clock_(clock), hooks_(std::move(hooks)) {}

bool SubViewerQueue::maybeRequestKeyframe(int64_t now, const char* reason) {
  const int64_t last = lastKeyframeRequestMs_.load();
  // With a last request at 10000, a call at 11500 is refused and one at 11501 may go through.
  if (last != 0 && now - last < kKeyframeRetryMs) return false;
  if (!hooks_.connected || !hooks_.connected()) return false;
  if (hooks_.requestKeyframe) hooks_.requestKeyframe(reason);
  // The time is noted only after the connection check, so an attempt while disconnected does not
  // delay the next one.
  lastKeyframeRequestMs_.store(now);
  return true;
}

void SubViewerQueue::enqueue(const uint8_t* data, size_t size, bool keyframe, int32_t width,
                             int32_t height) {
  const int64_t now = nowMs();
  // Stored before any drop, so the reported arrival time advances even while frames are being
  // refused.
  lastEnqueueMs_.store(now);
  // A frame behind a keyframe queued during the wait decodes from that keyframe.
  if (awaitingFast_.load() && !keyframe && !keyframeAheadFast_.load()) {
    // Frames refused during the wait drive the keyframe retries, so a request that was throttled
    // or made while disconnected is tried again as frames keep arriving. The lock is taken only to
    // read the reason.
    int32_t reason;
    {
      std::lock_guard lock(mutex_);
      reason = pendingReason_;
    }
    const char* reasonText = keyframeReasonName(static_cast<uint32_t>(reason));
    if (maybeRequestKeyframe(now, reasonText)) {
      QLOG(1, kTag, "SubViewer display=%d retry keyframe request reason=%s", displayIndex_,
           reasonText);
    }
    dropped_.fetch_add(1);
    return;
  }
  const uint64_t sequence = ++sequence_;

  enum class Level { None, Soft, Trim, Flush } level = Level::None;
  bool raceDrop = false;
  bool postNeeded = false;
  size_t depthAfterPush = 0;
  int64_t ageMs = 0;
  int flushed = 0;
  {
    std::lock_guard lock(mutex_);
    // The check is repeated under the lock because drain() may have cleared keyframeAhead_ since
    // the unlocked one, after the queued keyframe failed to decode.
    if (awaitingKeyframe_ && !keyframe && !keyframeAhead_) {
      dropped_.fetch_add(1);
      raceDrop = true;
    } else {
      if (keyframe && awaitingKeyframe_) setKeyframeAheadLocked(true);
      PresentationQueueEntry entry;
      if (data && size > 0) entry.bytes.assign(data, data + size);
      entry.keyframe = keyframe;
      entry.width = width;
      entry.height = height;
      entry.enqueueMs = now;
      entry.sequence = sequence;
      queue_.push_back(std::move(entry));
      // The age is that of the oldest entry, measured before a trim or flush shortens the queue.
      ageMs = now - queue_.front().enqueueMs;
      queueAgeMs_.store(ageMs);
      depthAfterPush = queue_.size();
      // A 30th entry, or a front entry 500 ms old, is a hard backlog; a 12th entry or 200 ms is a
      // soft one.
      const bool hard = depthAfterPush > kHardDepth || ageMs > kHardAgeMs;
      const bool soft = depthAfterPush > kSoftDepth || ageMs > kSoftAgeMs;
      if (hard) {
        size_t keyAt = 0;
        bool found = false;
        // Searching from the back finds the newest keyframe, which discards the most delay. A
        // keyframe just pushed is found here at once and leads to a trim, never a flush: a lone
        // new entry has age 0 and cannot be a hard backlog.
        for (size_t i = queue_.size(); i-- > 0;) {
          if (queue_[i].keyframe) {
            keyAt = i;
            found = true;
            break;
          }
        }
        // A keyframe already at the front trims nothing; while the drain is slower than the
        // arrivals the queue would keep growing, so it counts as none.
        if (found && keyAt > 0) {
          // With 30 entries and the newest keyframe at index 25, 25 entries go and 5 stay. All 25
          // count as dropped, but flushed counts only the non-keyframes among them.
          for (size_t i = 0; i < keyAt; ++i) {
            if (!queue_.front().keyframe) ++flushed;
            queue_.pop_front();
            dropped_.fetch_add(1);
          }
          // Set while the lock is held, so the drain cannot pop the surviving keyframe before the
          // mark is visible. The decoder has missed the removed frames and must restart from that
          // keyframe.
          decoderPoisoned_.store(true);
          level = Level::Trim;
        } else {
          dropped_.fetch_add(static_cast<uint32_t>(queue_.size()));
          flushed = static_cast<int>(queue_.size());
          queue_.clear();
          // The flag and its atomic copy change together under the lock; enqueue() relies on both
          // to refuse frames that have no keyframe to start from.
          awaitingKeyframe_ = true;
          awaitingFast_.store(true);
          setKeyframeAheadLocked(false);
          decoderPoisoned_.store(true);
          pendingReason_ = static_cast<int32_t>(KeyframeReason::kH264BacklogHard);
          level = Level::Flush;
        }
      } else if (soft) {
        level = Level::Soft;
      }
      bool expected = false;
      // The exchange lets only one drain task be outstanding. Testing for an empty queue first
      // matters after a flush: the flag would otherwise be set with no task posted to clear it.
      postNeeded = !queue_.empty() && drainPosted_.compare_exchange_strong(expected, true);
    }
  }
  if (level != Level::None) openPressure(now);
  if (postNeeded && !(hooks_.postDrain && hooks_.postDrain())) {
    // After a refused post the flag must go back to false, or no later enqueue would try to post
    // again.
    drainPosted_.store(false);
    openPressure(now);
  }

  if (raceDrop) {
    QLOG(1, kTag, "SubViewer display=%d dropped non-keyframe under awaiting race guard (V2)",
         displayIndex_);
  }
  switch (level) {
    case Level::Flush: {
      const char* reason =
          keyframeReasonName(static_cast<uint32_t>(KeyframeReason::kH264BacklogHard));
      maybeRequestKeyframe(now, reason);
      QLOG(1, kTag,
           "VIEWER-PRESENTATION display=%d hard-backlog-flush qSize=%d ageMs=%lld flushed=%d "
           "reason=%s",
           displayIndex_, static_cast<int>(depthAfterPush), static_cast<long long>(ageMs), flushed,
           reason);
      break;
    }
    case Level::Trim:
      QLOG(1, kTag,
           "VIEWER-PRESENTATION display=%d hard-backlog-trim-to-keyframe qSize=%d ageMs=%lld "
           "flushed=%d (decoder poisoned)",
           displayIndex_, static_cast<int>(depthAfterPush), static_cast<long long>(ageMs), flushed);
      break;
    case Level::Soft: {
      // Being thread_local, this limit is shared by all queues fed from the same thread, not kept
      // per display. Half the minimum lets the first message through without overflow in the
      // subtraction.
      thread_local int64_t lastSoftLogMs = std::numeric_limits<int64_t>::min() / 2;
      if (now - lastSoftLogMs > 1000) {
        lastSoftLogMs = now;
        QLOG(1, kTag,
             "VIEWER-PRESENTATION display=%d soft-backlog qSize=%d ageMs=%lld localPressure=1 "
             "reason=%s",
             displayIndex_, static_cast<int>(depthAfterPush), static_cast<long long>(ageMs),
             keyframeReasonName(static_cast<uint32_t>(KeyframeReason::kH264BacklogSoft)));
      }
      break;
    }
    case Level::None:
      break;
  }
}

void SubViewerQueue::logFirstDrain(const PresentationQueueEntry& entry) {
  if (!firstDrainLogged_.exchange(true)) {
    QLOG(1, kTag,
         "SubViewer display=%d FIRST FRAME received V2 (size=%zu isKeyframe=%d frame=%dx%d)",
         displayIndex_, entry.bytes.size(), entry.keyframe ? 1 : 0, entry.width, entry.height);
  }
  if (entry.keyframe && !firstKeyDrainLogged_.exchange(true)) {
    QLOG(1, kTag, "SubViewer display=%d FIRST KEYFRAME received V2 (size=%zu frame=%dx%d)",
         displayIndex_, entry.bytes.size(), entry.width, entry.height);
  }
}

int SubViewerQueue::drain(const DecodeOps& ops) {
  const int64_t startNs = clock_.steadyNs();
  int counted = 0;
  int pops = 0;
  // Two limits apply: counted covers entries handed to decode, while pops also covers those
  // discarded because the decoder is poisoned.
  while (counted < kDrainFrames && pops < kDrainPopLimit) {
    PresentationQueueEntry entry;
    bool awaiting;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      // The state is remembered from the moment of the pop. If a flush starts a new wait while a
      // keyframe popped earlier is decoding, that keyframe does not end the wait.
      awaiting = awaitingKeyframe_;
      if (awaiting) {
        while (!queue_.empty() && !queue_.front().keyframe) {
          queue_.pop_front();
          dropped_.fetch_add(1);
        }
        if (queue_.empty()) break;
      }
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    ++pops;
    logFirstDrain(entry);
    const bool poisoned = decoderPoisoned_.load();
    // The reset must come before the decode, so the keyframe goes to a fresh decoder. The mark
    // stays until a keyframe yields a picture; if this one fails, later non-keyframes are still
    // discarded and the next keyframe resets again.
    if (poisoned && entry.keyframe && ops.resetDecoder) ops.resetDecoder();
    if (!entry.keyframe && poisoned) continue;  // discarded, not counted

    const bool picture = ops.decode && ops.decode(entry);
    // Counts entries handed over, including those that gave no picture.
    decoded_.fetch_add(1);
    if (!picture && entry.keyframe && awaiting) {
      // The wait goes on: only a keyframe still queued lets frames in behind it.
      std::lock_guard lock(mutex_);
      setKeyframeAheadLocked(std::any_of(queue_.begin(), queue_.end(),
                                         [](const auto& queued) { return queued.keyframe; }));
    }
    if (picture) {
      lastDecodeMs_.store(nowMs());
      if (entry.keyframe && awaiting) {
        {
          std::lock_guard lock(mutex_);
          awaitingKeyframe_ = false;
          awaitingFast_.store(false);
          setKeyframeAheadLocked(false);
          pendingReason_ = 0;
        }
        QLOG(1, kTag, "SubViewer display=%d keyframe decoded — awaiting cleared (V2)",
             displayIndex_);
      }
      if (entry.keyframe && decoderPoisoned_.exchange(false)) {
        QLOG(1, kTag, "SubViewer display=%d decoder unpoisoned (keyframe decoded post-trim)",
             displayIndex_);
      }
    }
    ++counted;
    // Checked after a frame, so at least one is decoded however slow it is, and a single long
    // decode can exceed the 8 ms.
    if (clock_.steadyNs() - startNs >= kDrainBudgetNs) break;
  }

  bool repost;
  {
    std::lock_guard lock(mutex_);
    repost = !queue_.empty();
    // Clearing the flag under the same lock as the empty test prevents a lost wakeup: a producer
    // pushing afterwards sees false and posts. If entries remain, the flag stays true, so only the
    // repost below is made.
    if (!repost) drainPosted_.store(false);
  }
  if (repost && !(hooks_.postDrain && hooks_.postDrain())) drainPosted_.store(false);
  return counted;
}

void SubViewerQueue::notePresent(SubViewerPresentOutcome outcome, int32_t frameWidth,
                                 int32_t frameHeight) {
  switch (outcome) {
    case SubViewerPresentOutcome::StillDrawing:
      blocked_.fetch_add(1);
      openPressure(nowMs());
      stillDrawing_.fetch_add(1);
      // The peak is raised to a fixed 32 rather than a measured wait, so a sample reports either 0
      // or 32.
      raisePeak(presentWaitPeakMs_, 32);
      break;
    case SubViewerPresentOutcome::Occluded:
    case SubViewerPresentOutcome::Failed:
      // These outcomes count as blocked but open no pressure window, unlike StillDrawing.
      blocked_.fetch_add(1);
      break;
    case SubViewerPresentOutcome::Presented:
      presented_.fetch_add(1);
      lastPresentMs_.store(nowMs());
      if (!firstPresentLogged_.exchange(true)) {
        QLOG(1, kTag, "SubViewer display=%d FIRST PRESENT (frame=%dx%d)", displayIndex_, frameWidth,
             frameHeight);
      }
      break;
  }
}

void SubViewerQueue::clear() {
  std::lock_guard lock(mutex_);
  queue_.clear();
  // Any keyframe being waited for went with the queue, so during a wait new non-keyframes are
  // refused again. A drain task already posted finds the queue empty and clears its own flag.
  setKeyframeAheadLocked(false);
}

SubViewerPresentationSample SubViewerQueue::takeSample() {
  SubViewerPresentationSample s;
  s.displayIndex = displayIndex_;
  s.presentBlockedUntilMs = pressureUntilMs_.load();
  // The peak and the still-drawing count restart with each sample, while the dropped, blocked,
  // decoded and presented totals keep growing. Fields are read one after another, so they may not
  // all describe the same instant.
  s.presentWaitPeakMs = presentWaitPeakMs_.exchange(0);
  s.queueAgeMs = queueAgeMs_.load();
  {
    std::lock_guard lock(mutex_);
    s.queueDepth = static_cast<int32_t>(queue_.size());
    s.awaitingKeyframe = awaitingKeyframe_;
    s.lastKeyframeReason = pendingReason_;
  }
  const auto toInt = [](uint32_t v) {
    // Totals above 2147483647 are capped there instead of turning negative.
    return static_cast<int32_t>(std::min<uint32_t>(v, std::numeric_limits<int32_t>::max()));
  };
  s.h264Dropped = toInt(dropped_.load());
  s.presentBlocked = toInt(blocked_.load());
  s.decodedFrames = toInt(decoded_.load());
  s.presentedFrames = toInt(presented_.load());
  s.lastH264ArrivalMs = lastEnqueueMs_.load();
  s.lastDecodeOutputMs = lastDecodeMs_.load();
  s.lastPresentMs = lastPresentMs_.load();
  s.stillDrawing = stillDrawing_.exchange(0);
  return s;
}

size_t SubViewerQueue::depth() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool SubViewerQueue::awaitingKeyframe() const {
  std::lock_guard lock(mutex_);
  return awaitingKeyframe_;
}

int32_t SubViewerQueue::pendingReason() const {
  std::lock_guard lock(mutex_);
  // Holds the reason set by a flush, and returns to 0 once a keyframe decodes and ends the wait.
  return pendingReason_;
}

}  // namespace quendix::viewer
