#pragma once
// What the service's process tests need on the viewer's side: a STUN server on loopback and the
// viewer's status lines to wait for.
#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServiceSupport.h"
#include "e2e/SessionStartLock.h"
#include "platform/UdpSocket.h"
#include "platform/gui/Task.h"

namespace quendix::service::test {

using namespace std::chrono_literals;

// Answers STUN Binding requests on loopback with the sender's own address, as a public STUN
// server does for a host without NAT.
class LoopbackStun {
 public:
  LoopbackStun() : socket_(platform::UdpSocket::open()) {
    if (!socket_ || !socket_->bind(*platform::SocketAddress::parse("127.0.0.1", 0))) return;
    port_ = socket_->localAddress()->port;
    thread_ = std::jthread([this](std::stop_token stop) {
      std::array<uint8_t, 1500> in{};
      while (!stop.stop_requested()) {
        if (!socket_->waitReadable(20ms)) continue;
        const auto got = socket_->recvFrom(in);
        if (got.status != platform::UdpSocket::RecvStatus::kOk || got.size < 20 || in[0] != 0 ||
            in[1] != 1) {
          continue;
        }
        std::array<uint8_t, 32> out{};
        out[0] = 0x01;
        out[1] = 0x01;
        out[3] = 12;  // one attribute of 4 + 8 bytes
        std::copy(in.begin() + 4, in.begin() + 20, out.begin() + 4);  // cookie, transaction
        out[20] = 0x00;
        out[21] = 0x20;  // XOR-MAPPED-ADDRESS
        out[23] = 8;
        out[25] = 0x01;  // IPv4
        const uint16_t port = got.from.port ^ 0x2112;
        const uint32_t ip = got.from.ip ^ 0x2112A442u;
        out[26] = static_cast<uint8_t>(port >> 8);
        out[27] = static_cast<uint8_t>(port);
        for (int i = 0; i < 4; ++i) out[28 + i] = static_cast<uint8_t>(ip >> (24 - 8 * i));
        (void)socket_->sendTo(got.from, out);
      }
    });
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
  uint16_t port_ = 0;
  std::jthread thread_;
};

class Statuses {
 public:
  void add(const std::string& s) {
    std::lock_guard lock(mutex_);
    texts_.push_back(s);
    changed_.notify_all();
  }
  bool waitFor(const std::string& s, std::chrono::milliseconds timeout = kEventCeiling) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, timeout, [&] { return std::find(texts_.begin(), texts_.end(), s) != texts_.end(); });
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& t : texts_) out += "[" + t + "] ";
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

// Polls `fn` every 20 ms until it holds or `timeout` passes; whether it held at the end.
template <typename Fn>
bool eventually(Fn fn, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fn()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return fn();
}

inline size_t countIn(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The service's environment: the test's ASan options without symbolizing, which would slow its
// start-up past the tests' waits, and a synchronous log, since the tests wait for single lines
// and the asynchronous writer drops lines when it falls behind on a loaded machine. Its leaks
// are checked at exit with whole stacks (the fast unwinder stops inside GLib) against the
// programs' own narrow suppressions, so that a GStreamer reference of ours left behind fails.
// GStreamer's registry is the build's, made beforehand (see sharedGstRegistryEnv).
inline std::vector<std::string> serviceEnv() {
  const char* current = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env = {std::string("ASAN_OPTIONS=") +
                                      (current ? std::string(current) + ":" : "") +
                                      "symbolize=0:detect_leaks=1:fast_unwind_on_malloc=0",
                                  "QUENDIX_LOG_ASYNC=0", e2e::sharedGstRegistryEnv()};
  if (const char* source = std::getenv("QUENDIX_SOURCE_DIR")) {
    env.push_back(std::string("LSAN_OPTIONS=suppressions=") + source + "/tests/lsan-programs.supp");
  }
  return env;
}

// The log of the service this test started last; "" before one started.
inline std::string serviceLog() {
  std::ifstream file(currentServiceLogPath());
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The GUI thread's task queue, run by the test's own thread: `poster()` is what the GUI's
// bridge posts to; `pumpUntil` runs what was posted until `done` holds or `limit` passes.
class GuiQueue {
 public:
  std::function<bool(platform::gui::Task)> poster() {
    return [this](platform::gui::Task task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      return true;
    };
  }
  template <typename Done>
  bool pumpUntil(Done done, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          for (;;) {
            platform::gui::Task task;
            {
              std::lock_guard lock(mutex_);
              if (tasks_.empty()) break;
              task = std::move(tasks_.front());
              tasks_.pop_front();
            }
            task();
          }
          return done();
        },
        limit);
  }

 private:
  std::mutex mutex_;
  std::deque<platform::gui::Task> tasks_;
};

}  // namespace quendix::service::test
