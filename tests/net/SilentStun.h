/*
 * Binds a free loopback port and drains it on a background thread, counting datagrams under a
 * mutex so that a test can wait for the first or read the total.
 */
#pragma once
// A loopback UDP server that reads every request and answers none: a STUN server gone quiet.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/UdpSocket.h"

namespace quendix::net::testing {

class SilentStun {
 public:
  SilentStun() : socket_(platform::UdpSocket::open()) {
    EXPECT_TRUE(socket_->bind(platform::SocketAddress{0x7F000001, 0}));
    thread_ = std::jthread([this](std::stop_token token) {
      std::array<uint8_t, 600> b{};
      while (!token.stop_requested()) {
        // The short wait lets the loop notice a stop request within about 10 ms.
        if (!socket_->waitReadable(std::chrono::milliseconds(10))) continue;
        if (socket_->recvFrom(b).status != platform::UdpSocket::RecvStatus::kOk) continue;
        {
          std::lock_guard lock(mutex_);
          ++requests_;
        }
        changed_.notify_all();
      }
    });
  }
  uint16_t port() const { return socket_->localAddress()->port; }
  // Returns false if no request came in 10 s.
  bool waitRequest() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_ > 0; });
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  // Declared last, so it is stopped and joined before the members it uses are destroyed.
  std::jthread thread_;
};

}  // namespace quendix::net::testing
