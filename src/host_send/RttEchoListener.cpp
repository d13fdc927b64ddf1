/*
 * Runs a thread that drains a sender's video socket and turns echoed stamps into send and receive
 * times for a callback. Each pass fetches the socket from the sender anew, waits briefly for data,
 * then filters every datagram by shape, by peer address and by stamp, in that order. What is no
 * reply goes to the second handler; what fails a later test is counted and logged at intervals.
 * The thread co-owns the state it works on, so it can outlive the listener object.
 */
#include "host_send/RttEchoListener.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>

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

// The length test comes first because it keeps the reads at 0, 8 and 16 within the datagram: the
// short form ends at byte 16, so only the long one has a viewer time to load.
std::optional<RttEchoReply> RttEchoReply::parse(std::span<const uint8_t> datagram) {
  if (datagram.size() != kBytes && datagram.size() != kShortBytes) return std::nullopt;
  if (datagram[0] != kMarker) return std::nullopt;
  RttEchoReply reply;
  reply.stamp = net::loadU64(datagram.data() + 8);
  reply.viewerWallMs = datagram.size() == kBytes ? net::loadU64(datagram.data() + 16) : 0;
  return reply;
}

struct RttEchoListener::State {
  explicit State(std::shared_ptr<UdpSender> s) : sender(std::move(s)) {}

  void run();
  void receiveReady(platform::UdpSocket& socket);

  const std::shared_ptr<UdpSender> sender;
  Callback callback;  // replaced only while no thread runs
  OtherCallback other;
  std::atomic<bool> running{false};
  // Stays true until run() has returned, even after a stop on the listener thread has emptied
  // thread_; start() needs it to avoid replacing callbacks that are still in use.
  std::atomic<bool> threadActive{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<uint32_t> accepted{0};
  std::atomic<uint32_t> toRepairs{0};
  std::atomic<uint32_t> fromOthers{0};
  std::atomic<uint32_t> unknownStamps{0};
  int64_t lastOtherLogMs = 0;  // listener thread only
  int64_t lastUnknownLogMs = 0;
};

RttEchoListener::RttEchoListener(std::shared_ptr<UdpSender> sender)
    : state_(std::make_shared<State>(std::move(sender))) {}

RttEchoListener::~RttEchoListener() { stop(); }

uint32_t RttEchoListener::repliesAccepted() const {
  return state_->accepted.load(std::memory_order_relaxed);
}

uint32_t RttEchoListener::repliesToRepairs() const {
  return state_->toRepairs.load(std::memory_order_relaxed);
}

uint32_t RttEchoListener::repliesFromOthers() const {
  return state_->fromOthers.load(std::memory_order_relaxed);
}

uint32_t RttEchoListener::repliesWithUnknownStamps() const {
  return state_->unknownStamps.load(std::memory_order_relaxed);
}

// Callbacks and flags are set before the thread exists, so it sees them without a lock; were
// running set later, run() could find it false and end at once.
bool RttEchoListener::start(Callback callback, OtherCallback other) {
  std::lock_guard lock(threadMutex_);
  if (!state_->sender || thread_.joinable() || state_->threadActive) return false;
  state_->callback = std::move(callback);
  state_->other = std::move(other);
  state_->running = true;
  state_->threadActive = true;
  thread_ = std::jthread([state = state_] {
    state->run();
    state->threadActive = false;
  });
  return true;
}

void RttEchoListener::stop() {
  {
    // Cleared under the mutex so the change cannot fall between the waiting thread's test of
    // running and its sleep, where the wake-up would be lost.
    std::lock_guard lock(state_->mutex);
    state_->running = false;
  }
  state_->wake.notify_all();
  std::jthread thread;
  {
    std::lock_guard lock(threadMutex_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // Only a self-stop lets go: the thread co-owns the shared state and is already returning,
    // so nothing needs to wait for it.
    thread.detach();
    QLOG(1, "FEC", "RTT-ECHO stop on the listener thread: it ends after this reply");
    return;
  }
  thread.join();
}

void RttEchoListener::State::run() {
  while (running) {
    // The copy keeps the socket object alive for this pass; a socket the sender has swapped
    // meanwhile is picked up on the next one.
    const std::shared_ptr<platform::UdpSocket> socket = sender->socket();
    if (!socket || !socket->isOpen()) {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, kNoSocketRetry, [this] { return !running; });
      continue;
    }
    if (socket->waitReadable(kReadableWait)) receiveReady(*socket);
  }
}

void RttEchoListener::State::receiveReady(platform::UdpSocket& socket) {
  std::array<uint8_t, kReceiveBufferBytes> buffer;
  // Reads on until the socket reports neither a datagram nor a truncated one; testing running each
  // time lets a stop from the callback take effect before the next datagram.
  while (running) {
    const platform::UdpSocket::RecvResult r = socket.recvFrom(buffer);
    using Status = platform::UdpSocket::RecvStatus;
    if (r.status == Status::kTruncated) continue;  // too long to be a reply
    if (r.status != Status::kOk) return;
    const std::span<const uint8_t> datagram(buffer.data(), r.size);
    const std::optional<RttEchoReply> reply = RttEchoReply::parse(datagram);
    if (!reply) {
      if (other) (void)other(datagram, r.from);
      continue;
    }
    const std::optional<platform::SocketAddress> peer = sender->peer();
    // Must precede takeEchoedStamp(), so that a reply from another address cannot use up a stamp
    // the peer has yet to answer. Without a known peer, every reply counts as foreign.
    if (!peer || !(r.from == *peer)) {
      const uint32_t count = fromOthers.fetch_add(1, std::memory_order_relaxed) + 1;
      const int64_t now = platform::systemClock().steadyMs();
      // Zero means nothing logged yet, so the first case is reported at once. At 100 such replies
      // a second, a line appears every 2 s with its count about 200 higher.
      if (lastOtherLogMs == 0 || now - lastOtherLogMs >= kOtherLogIntervalMs) {
        lastOtherLogMs = now;
        QLOG(1, "FEC", "RTT-ECHO ignored from=%s reason=not-peer count=%u",
             r.from.toString().c_str(), count);
      }
      continue;
    }
    bool repair = false;
    int64_t sentWallMs = 0;
    if (!sender->takeEchoedStamp(reply->stamp, &repair, &sentWallMs)) {
      // Not a stamp of ours, or one answered already: a made-up echo would steer the RTT and
      // hide a dropping path behind echoes that never crossed it.
      const uint32_t count = unknownStamps.fetch_add(1, std::memory_order_relaxed) + 1;
      const int64_t now = platform::systemClock().steadyMs();
      if (lastUnknownLogMs == 0 || now - lastUnknownLogMs >= kOtherLogIntervalMs) {
        lastUnknownLogMs = now;
        QLOG(1, "FEC", "RTT-ECHO ignored from=%s reason=unknown-stamp count=%u",
             r.from.toString().c_str(), count);
      }
      continue;
    }
    (repair ? toRepairs : accepted).fetch_add(1, std::memory_order_relaxed);
    // No lock is held here, which is what lets the callback call stop().
    if (callback) callback(static_cast<uint64_t>(sentWallMs), reply->viewerWallMs);
  }
}

}  // namespace quendix::host
