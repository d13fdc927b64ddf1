/*
 * Sends one small fixed packet to a short list of checked addresses, pass after pass on a
 * background thread, until the passes run out or a stop is requested.
 */
#include "net/HolePunch.h"

#include "foundation/Logger.h"

namespace quendix::net {

void HolePunchTargets::add(const std::string& text, int port) {
  if (text.empty() || port <= 0 || port > 65535 || targets_.size() >= kMaxTargets) return;
  const auto address = platform::SocketAddress::parse(text, static_cast<uint16_t>(port));
  if (!address || address->ip == 0) {
    QLOG(1, "Viewer", "Hole-punch target skipped (not an IPv4 address): %s:%d", text.c_str(), port);
    return;
  }
  targets_.push_back(*address);
  QLOG(1, "Viewer", "Sent hole-punch to %s:%d", text.c_str(), port);
}

void HolePunch::start(std::shared_ptr<platform::UdpSocket> socket, HolePunchTargets targets) {
  std::lock_guard lock(mutex_);
  // A second start ends and joins the earlier run first, so two runs never send at once. The send
  // loop does not take mutex_, so it can finish while the lock is held here.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  thread_ = std::jthread([socket = std::move(socket), targets = std::move(targets),
                          sleeper = sleeper_](std::stop_token token) {
    for (int pass = 0; pass < kHolePunchPasses && !token.stop_requested(); ++pass) {
      for (const auto& target : targets.targets()) {
        (void)socket->sendTo(target, kHolePunchPacket);
      }
      // No wait follows the last pass: 25 passes make 24 waits of 200 ms, about 4.8 s.
      if (pass < kHolePunchPasses - 1 && !sleeper(token, kHolePunchInterval)) break;
    }
  });
}

void HolePunch::stop() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace quendix::net
