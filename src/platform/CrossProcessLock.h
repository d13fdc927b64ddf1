#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace quendix::platform {

// An exclusive lock shared by every process that opens the same lock file (flock). The kernel
// releases it when the holder dies, so an abandoned lock is simply obtained by the next waiter.
// The lock belongs to this object's own open file description: two objects in one process
// exclude each other too. One object is not meant to be locked from two threads at once;
// callers serialise their own threads first.
class CrossProcessLock {
 public:
  // Opens the lock file at `path`, creating it; the folder must exist. Does not lock. Empty
  // when the file cannot be opened (a permanent failure for this path).
  [[nodiscard]] static std::unique_ptr<CrossProcessLock> open(const std::string& path);

  ~CrossProcessLock();
  CrossProcessLock(const CrossProcessLock&) = delete;
  CrossProcessLock& operator=(const CrossProcessLock&) = delete;

  // Blocks the caller, polling, until the lock is held or `timeout` has passed; true when held.
  [[nodiscard]] bool lock(std::chrono::milliseconds timeout);
  // Releases a lock held by this object; harmless when not held.
  void unlock();

  const std::string& path() const { return path_; }

 private:
  CrossProcessLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Holds a CrossProcessLock for a scope when it could be taken; a null lock counts as held.
class CrossProcessLockGuard {
 public:
  CrossProcessLockGuard(CrossProcessLock* lock, std::chrono::milliseconds timeout)
      : lock_(lock), held_(lock == nullptr || lock->lock(timeout)) {}
  ~CrossProcessLockGuard() {
    if (lock_ != nullptr && held_) lock_->unlock();
  }
  CrossProcessLockGuard(const CrossProcessLockGuard&) = delete;
  CrossProcessLockGuard& operator=(const CrossProcessLockGuard&) = delete;

  [[nodiscard]] bool held() const { return held_; }

 private:
  CrossProcessLock* lock_;
  bool held_;
};

}  // namespace quendix::platform
