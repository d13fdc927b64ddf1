#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_send/Pacer.h"
#include "host_send/SenderQueue.h"
#include "host_send/UdpSender.h"
#include "platform/UdpSocket.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host::testing {

// Paces by moving the fake clock instead of sleeping.
class FakePacer : public Pacer {
 public:
  explicit FakePacer(platform::FakeClock& clock) : Pacer(clock), fake_(clock) {}

 protected:
  void sleepUs(int64_t us) override { fake_.advanceUs(us); }
  // Time has to move here too, or a wait that polls the fake clock through relax() would never
  // end.
  void relax() override { fake_.advanceUs(1); }

  platform::FakeClock& fake_;
};

// Blocks the first sleep until released, so a test can act in the middle of a send.
class BlockingPacer : public FakePacer {
 public:
  using FakePacer::FakePacer;
  void waitUntilBlocked() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return blocked_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 protected:
  void sleepUs(int64_t us) override {
    {
      std::unique_lock lock(mutex_);
      // Only the first sleep blocks. The flags are never reset, so a late waitUntilBlocked()
      // returns at once and an early release() lets that sleep straight through.
      if (!used_) {
        used_ = true;
        blocked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      }
    }
    FakePacer::sleepUs(us);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool used_ = false;
  bool blocked_ = false;
  bool released_ = false;
};

inline std::shared_ptr<platform::UdpSocket> boundLoopback() {
  std::shared_ptr<platform::UdpSocket> socket = platform::UdpSocket::open();
  // Port 0 lets the system pick a free port; a failed bind gives null.
  if (socket && !socket->bind({0x7F000001, 0})) socket.reset();
  return socket;
}

// Everything that arrives at `socket` until it stays quiet for `quiet`.
inline std::vector<std::vector<uint8_t>> receiveAll(
    platform::UdpSocket& socket, std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buffer(2048);
  while (socket.waitReadable(quiet)) {
    for (;;) {
      const auto r = socket.recvFrom(buffer);
      // Ends only this drain; the outer wait then starts a fresh quiet period.
      if (r.status != platform::UdpSocket::RecvStatus::kOk) break;
      out.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(r.size));
    }
  }
  return out;
}

// A host socket, a viewer socket and a sender aimed at the viewer, all on 127.0.0.1.
struct LoopbackLink {
  platform::FakeClock clock;
  platform::FakeEnv env;
  std::shared_ptr<platform::UdpSocket> host = boundLoopback();
  std::shared_ptr<platform::UdpSocket> viewer = boundLoopback();

  std::shared_ptr<UdpSender> makeSender(uint8_t slot = 0) {
    auto sender = std::make_shared<UdpSender>(clock, env, std::make_unique<FakePacer>(clock));
    sender->setSocket(host);
    // Needs a bound viewer, since its system-chosen port is read here.
    sender->setPeer(*viewer->localAddress());
    sender->setDisplaySlot(slot);
    return sender;
  }
};

inline std::vector<uint8_t> frameBytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> frame(size);
  // Wraps modulo 256: seed 3 gives 3, 10, 17, and byte 37 is 262 - 256 = 6.
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(seed + i * 7);
  return frame;
}

}  // namespace quendix::host::testing
