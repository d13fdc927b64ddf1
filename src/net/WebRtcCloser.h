#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace quendix::net {

class WebRtcTransport;

// Shuts closing transports down on one owned thread, so that WebRtcPeer::close and the peer's
// destructor return at once, never wait on the stack's threads, and may run from a peer slot.
// One per process; its thread is joined when the process exits, after the pending closes.
class WebRtcCloser {
 public:
  static WebRtcCloser& instance();

  WebRtcCloser() = default;
  ~WebRtcCloser();
  WebRtcCloser(const WebRtcCloser&) = delete;
  WebRtcCloser& operator=(const WebRtcCloser&) = delete;

  // Takes the transport over. Shuts it down inline when the thread cannot be started.
  void close(std::shared_ptr<WebRtcTransport> transport);
  // True once every close handed over so far has finished.
  [[nodiscard]] bool waitIdle(std::chrono::milliseconds timeout);

 private:
  void loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<std::shared_ptr<WebRtcTransport>> pending_;
  size_t running_ = 0;
  std::jthread thread_;  // started on the first close
};

}  // namespace quendix::net
