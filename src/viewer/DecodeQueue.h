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

// At most kCapacity frames, so the decode thread is never more than five frames behind the
// newest one. Every frame but a keyframe needs the one before it: when the queue is full, the
// oldest frame goes and with it every following frame up to the next keyframe, since the
// decoder could only make a corrupted picture of them. A full queue without a keyframe in it
// is emptied, and a new frame that is not a keyframe is then refused too: the caller has to
// ask for a keyframe.
//
// Threads: push and clear from the receive thread (under the owner's receiver mutex, which is
// taken before this queue's mutex); wait and take from the decode thread. The mutex is also the
// one the decode thread's flags are published under, so a wake-up is never lost between its
// check and its wait.
class DecodeQueue {
 public:
  static constexpr size_t kCapacity = 5;

  struct PushResult {
    size_t dropped = 0;        // frames pushed out (the refused new frame included)
    bool chainBroken = false;  // nothing decodable is left before the next keyframe
  };
  PushResult push(EncodedFrame&& frame);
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
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<EncodedFrame> frames_;
};

}  // namespace quendix::viewer
