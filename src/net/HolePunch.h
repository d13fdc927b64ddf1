#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/StopSleep.h"
#include "platform/UdpSocket.h"

namespace quendix::net {

// The tag sent to open NAT mappings towards the host: exactly these 4 bytes.
inline constexpr std::array<uint8_t, 4> kHolePunchPacket{'Q', 'X', 'H', 'P'};
// 25 passes 200 ms apart keep mappings open for the ~5 s the host needs to start streaming.
inline constexpr int kHolePunchPasses = 25;
inline constexpr std::chrono::milliseconds kHolePunchInterval{200};

// At most the host's local and public endpoints.
class HolePunchTargets {
 public:
  static constexpr size_t kMaxTargets = 2;
  // Ignored when the text is empty, the port is not 1-65535 or two targets are held. A text
  // that is not a dotted IPv4 address, or is 0.0.0.0 (which Linux delivers to this host), is
  // skipped with a log line.
  void add(const std::string& text, int port);
  const std::vector<platform::SocketAddress>& targets() const { return targets_; }

 private:
  std::vector<platform::SocketAddress> targets_;
};

// Sends the hole-punch passes on its own thread, joined by stop() or the destructor.
class HolePunch {
 public:
  explicit HolePunch(StopSleeper sleeper = sleepUnlessStopped) : sleeper_(std::move(sleeper)) {}
  ~HolePunch() { stop(); }
  HolePunch(const HolePunch&) = delete;
  HolePunch& operator=(const HolePunch&) = delete;

  // Stops any earlier run, then starts the passes on `socket` (kept alive by the thread).
  void start(std::shared_ptr<platform::UdpSocket> socket, HolePunchTargets targets);
  // Ends the passes before the next send and joins the thread. Any thread but its own.
  void stop();

 private:
  StopSleeper sleeper_;
  std::mutex mutex_;  // guards starting and joining the thread
  std::jthread thread_;
};

}  // namespace quendix::net
