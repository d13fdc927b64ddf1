#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "host_send/UdpSender.h"

namespace quendix::host {

// The viewer's answer to a stamp of a video datagram: 'R', seven zero bytes, the echoed stamp
// (u64 LE at 8) and the viewer's wall clock in ms (i64 LE at 16). The older 16-byte form has no
// viewer time (read as 0).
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
// the sender's current peer address, echoing a stamp the sender put on the wire, are accepted,
// each once: anyone else who knows the port, or a viewer making echoes up, could otherwise
// steer the RTT estimate. The stamps are random tokens; the callback gets the send time the
// sender kept for the token. Owns one thread; the sender (and its socket) is shared, so
// the thread never holds a descriptor that the owner closed. The thread holds the listener's
// state, so the callback may stop or destroy the listener: the thread is then let go and ends
// after the current reply.
class RttEchoListener {
 public:
  // Runs on the listener thread; must do its own locking.
  // `sentWallMs`: when the echoed datagram left (the host's wall clock in ms).
  using Callback = std::function<void(uint64_t sentWallMs, uint64_t viewerWallMs)>;
  // Offered every other datagram first (the relay's control packets share the socket); true
  // when it took it.
  using OtherCallback =
      std::function<bool(std::span<const uint8_t> datagram, const platform::SocketAddress& from)>;

  explicit RttEchoListener(std::shared_ptr<UdpSender> sender);
  ~RttEchoListener();  // stops; joins unless called on the listener thread
  RttEchoListener(const RttEchoListener&) = delete;
  RttEchoListener& operator=(const RttEchoListener&) = delete;

  // False when already running (or a thread let go by a stop on itself still runs). Stop it
  // before the socket is closed.
  [[nodiscard]] bool start(Callback callback, OtherCallback other = {});
  // Returns within one readiness wait (50 ms). From the callback it only asks the thread to
  // end after the current reply.
  void stop();

  // Echoes of stamps that went out on a first send: one per stamped video datagram that crossed
  // the path. Echoes of repairs reach the callback too (they measure the path as well) but are
  // counted apart: a repair that got through must not hide the first send that did not.
  uint32_t repliesAccepted() const;
  uint32_t repliesToRepairs() const;
  uint32_t repliesFromOthers() const;
  // From the peer, but echoing a stamp the sender did not send lately (or echoed twice).
  uint32_t repliesWithUnknownStamps() const;

 private:
  struct State;  // shared with the thread

  std::shared_ptr<State> state_;
  std::mutex threadMutex_;  // guards thread_ only; never held while joining
  std::jthread thread_;
};

}  // namespace quendix::host
