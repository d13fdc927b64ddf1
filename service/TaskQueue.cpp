#include "TaskQueue.h"

#include <algorithm>

#include "foundation/Logger.h"

namespace quendix::service {

namespace {
constexpr const char* kTag = "Service";

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

bool TaskQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (serviceTasks_ >= kLimit) {
      ++dropped_.service;
      logDropLocked({}, Kind::kControl);
      return false;
    }
    tasks_.push_back(Entry{std::move(task), {}, Kind::kControl});
    ++serviceTasks_;
  }
  cv_.notify_one();
  return true;
}

bool TaskQueue::post(const std::string& viewer, Kind kind, std::function<void()> task) {
  if (viewer.empty()) return post(std::move(task));
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    Share& share = shares_[viewer];
    if (!admitViewerLocked(viewer, kind, share)) {
      if (share.tasks == 0) shares_.erase(viewer);
      (kind == Kind::kInput ? dropped_.viewerInput : dropped_.viewerControl) += 1;
      logDropLocked(viewer, kind);
      return false;
    }
    tasks_.push_back(Entry{std::move(task), viewer, kind});
    ++share.tasks;
    if (kind == Kind::kInput) ++share.inputs;
    ++viewerTasks_;
  }
  cv_.notify_one();
  return true;
}

// Makes room for one more task of `viewer` when its share allows it, pushing out its oldest
// queued input event for a control task.
bool TaskQueue::admitViewerLocked(const std::string& viewer, Kind kind, Share& share) {
  if (kind == Kind::kInput) {
    return share.inputs < kViewerInputLimit && share.tasks < kViewerLimit &&
           viewerTasks_ < kViewersLimit;
  }
  if (share.tasks < kViewerLimit && viewerTasks_ < kViewersLimit) return true;
  if (share.inputs == 0) return false;
  auto oldest = std::find_if(tasks_.begin(), tasks_.end(), [&](const Entry& e) {
    return e.kind == Kind::kInput && e.viewer == viewer;
  });
  if (oldest == tasks_.end()) return false;
  tasks_.erase(oldest);
  --share.tasks;
  --share.inputs;
  --viewerTasks_;
  ++dropped_.viewerInput;
  logDropLocked(viewer, Kind::kInput);
  return true;
}

void TaskQueue::logDropLocked(const std::string& viewer, Kind kind) {
  unsigned long long heldBack = 0;
  if (!dropLog_.allow(steadyNs(), heldBack)) return;
  QLOG(1, kTag, "Task queue: %s dropped%s%s (dropped so far: service %llu, viewer control %llu, "
       "viewer input %llu)%s",
       viewer.empty() ? "a service task" : (kind == Kind::kInput ? "an input event" : "a task"),
       viewer.empty() ? "" : " of viewer ", viewer.substr(0, 64).c_str(),
       static_cast<unsigned long long>(dropped_.service),
       static_cast<unsigned long long>(dropped_.viewerControl),
       static_cast<unsigned long long>(dropped_.viewerInput), net::heldBackSuffix(heldBack).c_str());
}

bool TaskQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool TaskQueue::take(std::function<void()>& task) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (closed_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!delayed_.empty() && delayed_.begin()->first <= now) {
      task = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
      return true;
    }
    if (!tasks_.empty()) {
      Entry entry = std::move(tasks_.front());
      tasks_.pop_front();
      if (entry.viewer.empty()) {
        --serviceTasks_;
      } else {
        --viewerTasks_;
        auto share = shares_.find(entry.viewer);
        if (share != shares_.end()) {
          --share->second.tasks;
          if (entry.kind == Kind::kInput) --share->second.inputs;
          if (share->second.tasks == 0) shares_.erase(share);
        }
      }
      task = std::move(entry.task);
      return true;
    }
    if (delayed_.empty()) {
      cv_.wait(lock);
    } else {
      // A copy: close() may free the entry while this waits, and the wait reads its deadline
      // again when it wakes.
      const auto due = delayed_.begin()->first;
      cv_.wait_until(lock, due);
    }
  }
}

void TaskQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    tasks_.clear();
    delayed_.clear();
    shares_.clear();
    serviceTasks_ = viewerTasks_ = 0;
  }
  cv_.notify_all();
}

uint64_t TaskQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_.service + dropped_.viewerControl + dropped_.viewerInput;
}

TaskQueue::Dropped TaskQueue::droppedByKind() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace quendix::service
