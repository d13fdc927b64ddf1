#pragma once
// The main display's decode path: the decode queue, the decode thread that takes frames from
// it, the decoder, and the presentation that every decoded picture goes to.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "viewer/DecodeQueue.h"
#include "receiver/FrameReceiverTypes.h"
#include "viewer/KeyframeRecovery.h"
#include "viewer/PresentationFeedback.h"
#include "viewer/PrimaryDecoder.h"
#include "viewer/PrimaryPictureSink.h"

namespace quendix::viewer {

// Frames come in on the UDP receive thread (under the owner's receiver mutex); one decode
// thread decodes them and presents each picture with no lock held. While PRIMARY-AKF awaits a
// keyframe, frames that are not keyframes are dropped here unless a keyframe queued during this
// freeze is ahead of them, and the recovery ends on the first such keyframe the thread takes.
// A reset request (DECODER-AKF, a pipeline reset) empties the queue and releases the decoder on
// the thread's next pass; a paused video empties the queue and shows the paused picture every
// 100 ms.
class PrimaryDecodePath {
 public:
  struct Hooks {
    // The session still runs (frames reaching a stopped session are not decoded).
    std::function<bool()> sessionRunning;
    // The host paused the video.
    std::function<bool()> videoPaused;
    // Makes a decoder; the libavcodec one when empty.
    std::function<std::unique_ptr<platform::H264Decoder>()> makeDecoder;
  };

  enum class Step : uint8_t {
    kContinue,  // go round again
    kPaused,    // the paused picture was shown: wait kPausedIntervalMs before the next pass
    kStop,      // the running flag is clear
  };

  // The decode thread's wait for work, which bounds its reaction to a stop, reset or pause.
  static constexpr int64_t kWaitMs = 10;
  static constexpr int64_t kPausedIntervalMs = 100;

  // Everything given must outlive the object.
  PrimaryDecodePath(const platform::Clock& clock, KeyframeRecovery& recovery,
                    FeedbackCounters& counters, Hooks hooks);
  ~PrimaryDecodePath();
  PrimaryDecodePath(const PrimaryDecodePath&) = delete;
  PrimaryDecodePath& operator=(const PrimaryDecodePath&) = delete;

  // Receive thread, receiver mutex held.
  void enqueue(FinalizedFrame&& frame);
  // Receive thread, receiver mutex held: drop every queued frame (each counted in frameDrops)
  // and set the depth gauge to 0.
  void flushQueue();

  // Any thread: ask the decode thread to empty the queue and release the decoder once.
  void requestReset();
  // Any thread: wake the decode thread (a pause or a reset was set).
  void wake();
  // Any thread: where pictures go; null presents nothing. The decode thread picks the change
  // up on its next pass and calls releaseRenderThread on the sink it used before; it releases
  // the last one as it ends. A sink that follows pictures decoded without one asks the host for
  // a keyframe: a still screen sends nothing else to show.
  void setSink(std::shared_ptr<PrimaryPictureSink> sink);

  // Starts the decode thread unless it runs; logs "Decode thread started". False when it
  // already ran or the system refused the thread.
  bool start();
  // Clears the running flag, wakes and joins the thread, then empties the queue and releases
  // the decoder. Never from the decode thread.
  void stop();
  [[nodiscard]] bool running() const { return running_.load(); }
  [[nodiscard]] bool threadJoinable() const {
    std::lock_guard lifecycle(lifecycleMutex_);
    return thread_.joinable();
  }

  // One pass of the decode thread's loop, waiting at most `waitMs` for work. Used by the
  // thread itself and, with the thread not started, by tests (after setRunningForTest).
  Step step(int64_t waitMs);
  void setRunningForTest(bool running) { running_.store(running); }

  // Steady ms of the last frame put in the queue; 0 when none.
  [[nodiscard]] int64_t lastH264ArrivalMs() const { return lastH264ArrivalMs_.load(); }
  [[nodiscard]] int64_t lastDecodeOutputMs() const { return decoder_.lastDecodeOutputMs(); }
  [[nodiscard]] size_t queueSize() const { return queue_.size(); }
  // The decoder; the decode thread's own, so others read it only while that is stopped.
  [[nodiscard]] const PrimaryDecoder& decoder() const { return decoder_; }
  // The presentation's bookkeeping (PrimaryPictureSink.h).
  [[nodiscard]] PresentStats& presentStats() { return presentStats_; }
  // What the presentation feedback reads; takes (reads and clears) the peak and the
  // still-drawing count.
  [[nodiscard]] PrimaryPresentationSample takePresentationSample();

 private:
  void decodeThread();
  void handleFrame(EncodedFrame&& frame, PrimaryPictureSink* sink, bool present);
  [[nodiscard]] bool hasWorkLocked() const;
  // Decode thread: the sink to use now; a sink that was replaced is released first.
  PrimaryPictureSink* activeSink();

  const platform::Clock& clock_;
  KeyframeRecovery& recovery_;
  FeedbackCounters& counters_;
  Hooks hooks_;
  DecodeQueue queue_;
  PrimaryDecoder decoder_;
  PresentStats presentStats_;
  std::atomic<bool> running_{false};
  std::atomic<bool> resetRequested_{false};
  std::atomic<int64_t> lastH264ArrivalMs_{0};
  // The freeze epoch (KeyframeRecovery::freezeEpoch) in which the newest keyframe was queued;
  // 0 once the queue was emptied on the receive thread. Written there only.
  std::atomic<uint64_t> keyframeQueuedIn_{0};
  mutable std::mutex sinkMutex_;
  std::shared_ptr<PrimaryPictureSink> sink_;    // under sinkMutex_
  std::atomic<bool> decodedWithoutSink_{false};
  std::shared_ptr<PrimaryPictureSink> active_;  // the decode thread's (or step()'s caller's)
  mutable std::mutex lifecycleMutex_;           // start against stop
  std::thread thread_;
};

}  // namespace quendix::viewer
