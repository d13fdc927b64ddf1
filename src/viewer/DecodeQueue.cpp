#include "viewer/DecodeQueue.h"

namespace quendix::viewer {

bool DecodeQueue::overflowsLocked(const EncodedFrame& incoming, int64_t nowMs) const {
  if (frames_.empty()) return false;
  if (frames_.size() >= kMaxFrames || bytes_ + incoming.bytes.size() > kMaxBytes) return true;
  return backlogSinceMs_ && nowMs - *backlogSinceMs_ >= kMaxBacklogMs;
}

void DecodeQueue::popFrontLocked() {
  bytes_ -= frames_.front().bytes.size();
  frames_.pop_front();
}

void DecodeQueue::noteDepthLocked(int64_t nowMs) {
  if (frames_.size() <= kBacklogFrames) {
    backlogSinceMs_.reset();
  } else if (!backlogSinceMs_) {
    backlogSinceMs_ = nowMs;
  }
}

DecodeQueue::PushResult DecodeQueue::push(EncodedFrame&& frame, int64_t nowMs) {
  PushResult result;
  {
    std::lock_guard lock(mutex_);
    if (overflowsLocked(frame, nowMs)) {
      popFrontLocked();
      ++result.dropped;
      // What followed the dropped frame cannot be decoded before the next keyframe.
      while (!frames_.empty() && !frames_.front().keyframe) {
        popFrontLocked();
        ++result.dropped;
      }
      // What is left starts with a keyframe: a backlog of its own from now on.
      backlogSinceMs_.reset();
      if (frames_.empty() && !frame.keyframe) {
        ++result.dropped;
        result.chainBroken = true;
        return result;
      }
    }
    bytes_ += frame.bytes.size();
    frames_.push_back(std::move(frame));
    noteDepthLocked(nowMs);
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
  bytes_ = 0;
  backlogSinceMs_.reset();
  return n;
}

size_t DecodeQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::optional<EncodedFrame> DecodeQueue::takeFrontLocked() {
  if (frames_.empty()) return std::nullopt;
  bytes_ -= frames_.front().bytes.size();
  std::optional<EncodedFrame> frame(std::move(frames_.front()));
  frames_.pop_front();
  // Caught up: a later backlog is timed from its own start.
  if (frames_.size() <= kBacklogFrames) backlogSinceMs_.reset();
  return frame;
}

}  // namespace quendix::viewer
