#include "viewer/DecodeQueue.h"

namespace quendix::viewer {

size_t DecodeQueue::push(EncodedFrame&& frame) {
  size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    while (frames_.size() >= kCapacity) {
      frames_.pop_front();
      ++dropped;
    }
    frames_.push_back(std::move(frame));
  }
  cv_.notify_one();
  return dropped;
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
