#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quendix::net {

class WebRtcTransport;

// Shuts closing transports down on threads of its own, several at once, so that
// WebRtcPeer::close and the peer's destructor return at once, never wait on the stack's threads,
// and may run from a peer slot. A close may wait a grace for the remote side to hear that its
// channels are gone (a vanished peer never answers); closes run side by side, so one vanished
// peer never holds the others up, and hurry() gives all of them one deadline, which is how a
// process that stops bounds its stop. One per process; its threads are joined when the process
// exits, after the pending closes, hurried to kExitBound.
class WebRtcCloser {
 public:
  // Closes running side by side.
  static constexpr size_t kMaxThreads = 8;
  // Closes waiting for a thread. At the bound every grace ends at once until half of them are
  // gone, and a caller that may wait waits for room.
  static constexpr size_t kMaxWaiting = 32;
  // How long a caller waits for room before it queues beyond the bound (a stack that hangs).
  static constexpr std::chrono::milliseconds kRoomWait{5000};
  // What the process's exit gives the closes still running when nobody hurried them before.
  static constexpr std::chrono::milliseconds kExitBound{500};

  using Clock = std::chrono::steady_clock;

  static WebRtcCloser& instance();

  WebRtcCloser() = default;
  ~WebRtcCloser();
  WebRtcCloser(const WebRtcCloser&) = delete;
  WebRtcCloser& operator=(const WebRtcCloser&) = delete;

  // Takes the transport over. `mayWait` false: the caller must not block (a peer's event
  // thread, which a close may be joining), so it queues even beyond the bound. Shuts the
  // transport down inline when no thread can be started.
  void close(std::shared_ptr<WebRtcTransport> transport, bool mayWait = true);
  // True once every close handed over so far has finished.
  [[nodiscard]] bool waitIdle(std::chrono::milliseconds timeout);
  // Every grace, running or to come, ends by `deadline` at the latest. Never undone.
  void hurry(Clock::time_point deadline);

  // When a close that would wait for the remote side until `wanted` must stop waiting: earlier
  // when hurried or crowded. Any thread, at any time (also while the process exits).
  [[nodiscard]] static Clock::time_point graceEnd(Clock::time_point wanted);

  // Closes waiting for a thread now (tests).
  [[nodiscard]] size_t waiting();

 private:
  void loop(std::stop_token stop);
  void startThreadLocked();

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::condition_variable room_;
  std::deque<std::shared_ptr<WebRtcTransport>> pending_;
  size_t running_ = 0;
  std::vector<std::jthread> threads_;  // started as closes come, up to kMaxThreads
};

}  // namespace quendix::net
