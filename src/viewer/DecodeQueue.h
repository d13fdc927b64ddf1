#pragma once
// The short queue between the main display's frame receiver and its decode thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace quendix::viewer {

// One H.264 access unit on its way to a decoder; moved, never copied.
struct EncodedFrame {
  std::vector<uint8_t> bytes;  // the access unit exactly as finalised
  bool keyframe = false;
  int32_t width = 0;  // as the frame's header announced it
  int32_t height = 0;

  EncodedFrame() = default;
  EncodedFrame(std::vector<uint8_t>&& b, bool key, int32_t w, int32_t h)
      : bytes(std::move(b)), keyframe(key), width(w), height(h) {}
  EncodedFrame(EncodedFrame&&) noexcept = default;
  EncodedFrame& operator=(EncodedFrame&&) noexcept = default;
  EncodedFrame(const EncodedFrame&) = delete;
  EncodedFrame& operator=(const EncodedFrame&) = delete;
};

// Frames come in bursts that are no sign of a slow decoder: a session's first keyframe is paced
// out over several frame intervals with the frames encoded meanwhile behind it, the receiver
// hands on at once the frames it deferred behind a repair, and the first picture of a new
// window sets up its presentation on the decode thread. A queue deeper than kBacklogFrames is a
// backlog the decode thread works off without drawing; only a backlog that lasts kMaxBacklogMs
// (the decoder does not keep up) or that reaches the hard bounds overflows.
//
// Every frame but a keyframe needs the one before it: on an overflow the oldest frame goes and
// with it every following frame up to the next keyframe, since the decoder could only make a
// corrupted picture of them. With no keyframe queued the queue is emptied, and a new frame that
// is not a keyframe is then refused too: the caller has to ask for a keyframe.
//
// Threads: push and clear from the receive thread (under the owner's receiver mutex, which is
// taken before this queue's mutex); wait and take from the decode thread. The mutex is also the
// one the decode thread's flags are published under, so a wake-up is never lost between its
// check and its wait.
class DecodeQueue {
 public:
  // Deeper than this, the decode thread is behind the newest frame.
  static constexpr size_t kBacklogFrames = 5;
  // A backlog that lasts this long is the decoder not keeping up.
  static constexpr int64_t kMaxBacklogMs = 1000;
  // Whatever the time: at most this many frames and bytes (a frame is at most 1.4 MB).
  static constexpr size_t kMaxFrames = 64;
  static constexpr size_t kMaxBytes = size_t{32} << 20;

  struct PushResult {
    size_t dropped = 0;        // frames pushed out (the refused new frame included)
    bool chainBroken = false;  // nothing decodable is left before the next keyframe
  };
  // `nowMs`: the steady clock, for the age of a backlog.
  PushResult push(EncodedFrame&& frame, int64_t nowMs);
  // Every queued frame dropped; returns how many there were.
  size_t clear();
  [[nodiscard]] size_t size() const;

  // Lets the owner's flag changes and the waits share the queue's lock.
  std::mutex& mutex() const { return mutex_; }
  std::condition_variable& cv() const { return cv_; }
  // With mutex() held.
  [[nodiscard]] bool emptyLocked() const { return frames_.empty(); }
  [[nodiscard]] size_t sizeLocked() const { return frames_.size(); }
  size_t clearLocked();
  // The front frame, moved out; nothing when empty.
  std::optional<EncodedFrame> takeFrontLocked();

 private:
  [[nodiscard]] bool overflowsLocked(const EncodedFrame& incoming, int64_t nowMs) const;
  void popFrontLocked();
  void noteDepthLocked(int64_t nowMs);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<EncodedFrame> frames_;
  size_t bytes_ = 0;
  std::optional<int64_t> backlogSinceMs_;  // set while deeper than kBacklogFrames
};

}  // namespace quendix::viewer
