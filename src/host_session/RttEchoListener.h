#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "host_session/UdpSender.h"

namespace quendix::host {

// The viewer's answer to a wall-clock stamp of a video datagram: 'R', seven zero bytes, the
// echoed stamp (u64 LE at 8) and the viewer's wall clock in ms (i64 LE at 16). The older
// 16-byte form has no viewer time (read as 0).
struct RttEchoReply {
  static constexpr uint8_t kMarker = 0x52;  // 'R'
  static constexpr size_t kBytes = 24;
  static constexpr size_t kShortBytes = 16;

  uint64_t stamp = 0;
  uint64_t viewerWallMs = 0;

  // Nothing unless `datagram` is a reply of either length.
  [[nodiscard]] static std::optional<RttEchoReply> parse(std::span<const uint8_t> datagram);
};

// Reads 'R' replies on a target's video socket and hands them to a callback. Only replies from
// the sender's current peer address are accepted: anyone else who knows the port could
// otherwise steer the RTT estimate. Owns one thread; the sender (and its socket) is shared, so
// the thread never holds a descriptor that the owner closed.
class RttEchoListener {
 public:
  // Runs on the listener thread; must do its own locking.
  using Callback = std::function<void(uint64_t stamp, uint64_t viewerWallMs)>;

  explicit RttEchoListener(std::shared_ptr<UdpSender> sender);
  ~RttEchoListener();  // stops and joins
  RttEchoListener(const RttEchoListener&) = delete;
  RttEchoListener& operator=(const RttEchoListener&) = delete;

  // False when already running. Stop it before the socket is closed.
  [[nodiscard]] bool start(Callback callback);
  // Returns within one readiness wait (50 ms). Not from the callback.
  void stop();

  uint32_t repliesAccepted() const { return accepted_.load(std::memory_order_relaxed); }
  uint32_t repliesFromOthers() const { return fromOthers_.load(std::memory_order_relaxed); }

 private:
  void run();
  void receiveReady(platform::UdpSocket& socket);

  std::shared_ptr<UdpSender> sender_;
  Callback callback_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::jthread thread_;
  std::atomic<uint32_t> accepted_{0};
  std::atomic<uint32_t> fromOthers_{0};
  int64_t lastOtherLogMs_ = 0;  // listener thread only
};

}  // namespace quendix::host
