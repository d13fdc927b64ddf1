#pragma once
// The presentation queue of one further display's window: the UDP receive thread pushes whole
// access units, the window's render thread drains them into its decoder a few at a time. The
// queue bounds latency instead of letting it grow: past the soft limits it opens a pressure
// window, past the hard ones it trims to the newest keyframe or flushes and asks for one.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/Env.h"
#include "viewer/PresentationFeedback.h"

namespace quendix::viewer {

struct PresentationQueueEntry {
  std::vector<uint8_t> bytes;
  bool keyframe = false;
  int32_t width = 0;
  int32_t height = 0;
  int64_t enqueueMs = 0;
  uint64_t sequence = 0;
};

// The V2 queue is used when both variables are on; each is on unless exactly "0". Read once
// per process through `env` (the first call's environment wins).
[[nodiscard]] bool presentationV2Enabled(const platform::Env& env = platform::systemEnv());
[[nodiscard]] bool subViewerQueueV2Enabled(const platform::Env& env = platform::systemEnv());
// The uncached rules, for tests.
[[nodiscard]] bool readPresentationV2(const platform::Env& env);
[[nodiscard]] bool readSubViewerQueueV2(const platform::Env& env);

// What a present of the window came to (mirrors the presenter's statuses).
enum class SubViewerPresentOutcome { Presented, StillDrawing, Occluded, Failed };

class SubViewerQueue {
 public:
  static constexpr size_t kSoftDepth = 11;  // more is soft pressure
  static constexpr size_t kHardDepth = 29;  // more is a hard backlog
  static constexpr int64_t kSoftAgeMs = 199;
  static constexpr int64_t kHardAgeMs = 499;
  static constexpr int64_t kPressureMs = 1500;
  static constexpr int64_t kKeyframeRetryMs = 1501;
  static constexpr int kDrainFrames = 4;
  static constexpr int64_t kDrainBudgetNs = 8'000'000;
  // Entries a drain may discard or pop in one call, so that a producer racing a poisoned
  // decoder cannot hold the render thread.
  static constexpr int kDrainPopLimit = 64;

  struct Hooks {
    // Posts one drain task to the render thread; false when refused (no window, queue full).
    std::function<bool()> postDrain;
    // The session's controller exists and is connected.
    std::function<bool()> connected;
    std::function<void(const char* reason)> requestKeyframe;
  };
  struct DecodeOps {
    // Decodes and presents one entry; true when a picture came out.
    std::function<bool(const PresentationQueueEntry& entry)> decode;
    // Drops the decoder so the next keyframe starts a fresh one.
    std::function<void()> resetDecoder;
  };

  SubViewerQueue(int32_t displayIndex, const platform::Clock& clock, Hooks hooks);
  SubViewerQueue(const SubViewerQueue&) = delete;
  SubViewerQueue& operator=(const SubViewerQueue&) = delete;

  // UDP receive thread (the only producer).
  void enqueue(const uint8_t* data, size_t size, bool keyframe, int32_t width, int32_t height);
  // Render thread (the only consumer), on a drain task. Returns the frames handed to the
  // decoder.
  int drain(const DecodeOps& ops);
  // Render thread: a present's outcome into the figures.
  void notePresent(SubViewerPresentOutcome outcome, int32_t frameWidth, int32_t frameHeight);
  // Empties the queue (window going away).
  void clear();

  // Feedback thread: the figures of this window (peak and still-drawing count taken).
  [[nodiscard]] SubViewerPresentationSample takeSample();

  [[nodiscard]] int32_t displayIndex() const { return displayIndex_; }
  [[nodiscard]] size_t depth() const;
  [[nodiscard]] bool awaitingKeyframe() const;
  [[nodiscard]] int32_t pendingReason() const;
  [[nodiscard]] bool decoderPoisoned() const { return decoderPoisoned_.load(); }
  [[nodiscard]] bool drainPosted() const { return drainPosted_.load(); }
  [[nodiscard]] int64_t pressureUntilMs() const { return pressureUntilMs_.load(); }
  [[nodiscard]] uint32_t dropped() const { return dropped_.load(); }
  [[nodiscard]] uint32_t decoded() const { return decoded_.load(); }
  [[nodiscard]] uint32_t presented() const { return presented_.load(); }
  [[nodiscard]] uint32_t blocked() const { return blocked_.load(); }
  [[nodiscard]] int64_t lastKeyframeRequestMs() const { return lastKeyframeRequestMs_.load(); }
  [[nodiscard]] bool firstDrainLogged() const { return firstDrainLogged_.load(); }

 private:
  [[nodiscard]] int64_t nowMs() const { return clock_.steadyNs() / 1'000'000; }
  // 1501 ms since the last request (or none yet) and connected: the request is made and noted.
  bool maybeRequestKeyframe(int64_t now, const char* reason);
  void openPressure(int64_t now) { pressureUntilMs_.store(now + kPressureMs); }
  void logFirstDrain(const PresentationQueueEntry& entry);
  void setKeyframeAheadLocked(bool ahead) {
    keyframeAhead_ = ahead;
    keyframeAheadFast_.store(ahead);
  }

  const int32_t displayIndex_;
  const platform::Clock& clock_;
  const Hooks hooks_;

  mutable std::mutex mutex_;  // queue_, awaitingKeyframe_, keyframeAhead_, pendingReason_
  std::deque<PresentationQueueEntry> queue_;
  bool awaitingKeyframe_ = false;
  // While awaiting: a keyframe went into the queue and has not yet failed to decode, so the
  // frames that follow it are queued behind it instead of dropped.
  bool keyframeAhead_ = false;
  int32_t pendingReason_ = 0;
  uint64_t sequence_ = 0;  // producer only
  // Read without the lock on the producer's fast path.
  std::atomic<bool> awaitingFast_{false};
  std::atomic<bool> keyframeAheadFast_{false};

  std::atomic<bool> drainPosted_{false};
  std::atomic<bool> decoderPoisoned_{false};
  std::atomic<bool> firstDrainLogged_{false};
  std::atomic<bool> firstKeyDrainLogged_{false};
  std::atomic<bool> firstPresentLogged_{false};

  std::atomic<int64_t> queueAgeMs_{0};
  std::atomic<int64_t> pressureUntilMs_{0};
  std::atomic<int64_t> lastEnqueueMs_{0};
  std::atomic<int64_t> lastDecodeMs_{0};
  std::atomic<int64_t> lastPresentMs_{0};
  std::atomic<int64_t> lastKeyframeRequestMs_{0};  // 0: never
  std::atomic<int64_t> presentWaitPeakMs_{0};
  std::atomic<uint32_t> stillDrawing_{0};
  std::atomic<uint32_t> dropped_{0};
  std::atomic<uint32_t> blocked_{0};
  std::atomic<uint32_t> decoded_{0};
  std::atomic<uint32_t> presented_{0};
};

}  // namespace quendix::viewer
