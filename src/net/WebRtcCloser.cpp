#include "net/WebRtcCloser.h"

#include <system_error>
#include <utility>

#include "foundation/Logger.h"
#include "net/WebRtcTransport.h"

namespace quendix::net {

WebRtcCloser& WebRtcCloser::instance() {
  static WebRtcCloser closer;
  return closer;
}

WebRtcCloser::~WebRtcCloser() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
}

void WebRtcCloser::close(std::shared_ptr<WebRtcTransport> transport) {
  if (!transport) return;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
      } catch (const std::system_error& e) {
        QLOG(1, "WebRTC", "Close thread not started (%s) — closing inline", e.what());
      }
    }
    if (thread_.joinable()) {
      pending_.push_back(std::move(transport));
      wake_.notify_one();
      return;
    }
  }
  transport->shutdown();
}

bool WebRtcCloser::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return pending_.empty() && running_ == 0; });
}

void WebRtcCloser::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Pending closes are finished even when the process is exiting.
    wake_.wait(lock, stop, [this] { return !pending_.empty(); });
    if (pending_.empty()) return;
    std::shared_ptr<WebRtcTransport> transport = std::move(pending_.front());
    pending_.pop_front();
    ++running_;
    lock.unlock();
    transport->shutdown();
    transport.reset();
    lock.lock();
    --running_;
    if (pending_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace quendix::net
