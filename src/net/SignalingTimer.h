#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace quendix::net {

// Runs the signaling client's delayed resume attempts. Injectable so that tests drive the
// back-off by hand instead of sleeping.
class SignalingTimer {
 public:
  virtual ~SignalingTimer() = default;
  // Runs `task` once, `delay` from now, on the timer's own thread. Never runs it inline.
  virtual void schedule(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// The real timer: one owned thread on the steady clock, joined on destruction; tasks not yet
// due are dropped then, and a task already running is waited for. Destroyed from inside one of
// its own tasks, it lets the thread finish that task and end by itself (the thread co-owns the
// timer's internals).
class ThreadSignalingTimer final : public SignalingTimer {
 public:
  ThreadSignalingTimer();
  ~ThreadSignalingTimer() override;
  ThreadSignalingTimer(const ThreadSignalingTimer&) = delete;
  ThreadSignalingTimer& operator=(const ThreadSignalingTimer&) = delete;
  void schedule(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

}  // namespace quendix::net
