#include "viewer/DecodeQueue.h"

namespace quendix::viewer {

DecodeQueue::PushResult DecodeQueue::push(EncodedFrame&& frame) {
  PushResult result;
  {
    std::lock_guard lock(mutex_);
    if (frames_.size() >= kCapacity) {
      frames_.pop_front();
      ++result.dropped;
      // What followed the dropped frame cannot be decoded before the next keyframe.
      while (!frames_.empty() && !frames_.front().keyframe) {
        frames_.pop_front();
        ++result.dropped;
      }
      if (frames_.empty() && !frame.keyframe) {
        ++result.dropped;
        result.chainBroken = true;
        return result;
      }
    }
    frames_.push_back(std::move(frame));
  }
  cv_.notify_one();
  return result;
}

size_t DecodeQueue::clear() {
  std::lock_guard lock(mutex_);
  return clearLocked();
}

size_t DecodeQueue::clearLocked() {
  const size_t n = frames_.size();
  frames_.clear();
  return n;
}

size_t DecodeQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::optional<EncodedFrame> DecodeQueue::takeFrontLocked() {
  if (frames_.empty()) return std::nullopt;
  std::optional<EncodedFrame> frame(std::move(frames_.front()));
  frames_.pop_front();
  return frame;
}

}  // namespace quendix::viewer
