/*
 * Collects the viewer's timing echoes from a sender's video socket on a thread of its own and
 * passes each accepted one to a callback. run waits for the socket to become readable,
 * receiveReady drains it, and RttEchoReply::parse filters by size and marker before the source
 * address is compared with the sender's peer. start stores the callback before the thread exists;
 * stop clears the running flag and joins.
 */
#include "host_session/RttEchoListener.h"

#include <array>
#include <chrono>

#include "foundation/Logger.h"
#include "net/ByteOrder.h"

namespace quendix::host {
namespace {

// Readiness wait per pass: bounds how long stop() takes.
constexpr std::chrono::milliseconds kReadableWait{50};
// Retry interval while the target has no socket yet.
constexpr std::chrono::milliseconds kNoSocketRetry{10};
// Replies are 24 bytes; anything longer is not one.
constexpr size_t kReceiveBufferBytes = 64;
constexpr int64_t kOtherLogIntervalMs = 2000;

}  // namespace

std::optional<RttEchoReply> RttEchoReply::parse(std::span<const uint8_t> datagram) {
  if (datagram.size() != kBytes && datagram.size() != kShortBytes) return std::nullopt;
  if (datagram[0] != kMarker) return std::nullopt;
  RttEchoReply reply;
  reply.stamp = net::loadU64(datagram.data() + 8);
  reply.viewerWallMs = datagram.size() == kBytes ? net::loadU64(datagram.data() + 16) : 0;
  return reply;
}

RttEchoListener::RttEchoListener(std::shared_ptr<UdpSender> sender) : sender_(std::move(sender)) {}

RttEchoListener::~RttEchoListener() { stop(); }

bool RttEchoListener::start(Callback callback) {
  if (!sender_ || thread_.joinable()) return false;
  callback_ = std::move(callback);  // replaced only while no thread runs
  // Set before the thread starts, or run could see false and end at once.
  running_ = true;
  thread_ = std::jthread([this] { run(); });
  return true;
}

void RttEchoListener::stop() {
  {
    // Changed under the mutex so that run cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (!thread_.joinable()) return;
  // A thread cannot join itself; the cleared flag still lets run end, and a later stop from
  // another thread joins it.
  if (thread_.get_id() == std::this_thread::get_id()) {
    QLOG(1, "FEC", "RTT-ECHO stop ignored: called on the listener thread");
    return;
  }
  thread_.join();
}

void RttEchoListener::run() {
  while (running_) {
    // Fetched anew on each pass to pick up a replaced socket; the shared pointer keeps it alive
    // meanwhile.
    const std::shared_ptr<platform::UdpSocket> socket = sender_->socket();
    if (!socket || !socket->isOpen()) {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kNoSocketRetry, [this] { return !running_; });
      continue;
    }
    if (socket->waitReadable(kReadableWait)) receiveReady(*socket);
  }
}

void RttEchoListener::receiveReady(platform::UdpSocket& socket) {
  std::array<uint8_t, kReceiveBufferBytes> buffer;
  for (;;) {
    const platform::UdpSocket::RecvResult r = socket.recvFrom(buffer);
    using Status = platform::UdpSocket::RecvStatus;
    if (r.status == Status::kTruncated) continue;  // too long to be a reply
    if (r.status != Status::kOk) return;
    const std::optional<RttEchoReply> reply =
        RttEchoReply::parse(std::span<const uint8_t>(buffer.data(), r.size));
    if (!reply) continue;
    const std::optional<platform::SocketAddress> peer = sender_->peer();
    if (!peer || !(r.from == *peer)) {
      // Counted before the log limit, so the logged total includes replies that got no line of
      // their own.
      const uint32_t count = fromOthers_.fetch_add(1, std::memory_order_relaxed) + 1;
      const int64_t now = platform::systemClock().steadyMs();
      if (lastOtherLogMs_ == 0 || now - lastOtherLogMs_ >= kOtherLogIntervalMs) {
        lastOtherLogMs_ = now;
        QLOG(1, "FEC", "RTT-ECHO ignored from=%s reason=not-peer count=%u",
             r.from.toString().c_str(), count);
      }
      continue;
    }
    accepted_.fetch_add(1, std::memory_order_relaxed);
    if (callback_) callback_(reply->stamp, reply->viewerWallMs);
  }
}

}  // namespace quendix::host
