// The GUI socket against another same-user process that holds every waiting slot and
// reconnects at once whenever one of its connections goes: the real GUI still gets in and is
// served, and the refusals write a line a second, not one per connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "GuiBridge.h"
#include "Within.h"
#include "foundation/Logger.h"
#include "net/ServiceMessages.h"
#include "platform/ServiceSocket.h"

namespace quendix::service {
namespace {

namespace fs = std::filesystem;
using platform::ServiceSocket;
using namespace std::chrono_literals;

using quendix::testing::within;

// The churning process (forked before any thread starts; system calls only): keeps one
// connection more than the service lets wait open, and replaces any it closes at once.
[[noreturn]] void churn(const char* path, pid_t parent) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  constexpr size_t kHeld = GuiBridge::kMaxPendingConnections + 1;
  pollfd held[kHeld];
  for (auto& p : held) p = {-1, POLLIN, 0};
  for (;;) {
    if (::getppid() != parent) ::_exit(0);
    for (auto& p : held) {
      if (p.fd >= 0) continue;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
        continue;
      }
      p.fd = fd;
    }
    if (::poll(held, kHeld, 1) <= 0) continue;
    for (auto& p : held) {
      if (p.fd < 0 || p.revents == 0) continue;
      char byte;
      if (p.revents & (POLLHUP | POLLERR) || ::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        ::close(p.fd);  // the service closed it: again, at once
        p.fd = -1;
      }
      p.revents = 0;
    }
  }
}

class GuiBridgeChurnTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qx-guichurn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    path_ = (root_ / "QuendixViewer.Broker.Gui.v1").string();
  }
  void TearDown() override {
    if (churner_ > 0) {
      ::kill(churner_, SIGKILL);
      ::waitpid(churner_, nullptr, 0);
    }
    bridge_.reset();
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  std::string path_;
  pid_t churner_ = -1;
  std::unique_ptr<GuiBridge> bridge_;
};

TEST_F(GuiBridgeChurnTrustTest, TheRealGuiIsServedWhileAnotherProcessReconnectsAtOnce) {
  const pid_t self = ::getpid();
  churner_ = ::fork();
  ASSERT_GE(churner_, 0);
  if (churner_ == 0) churn(path_.c_str(), self);

  std::atomic<int> refusedLines{0};
  std::atomic<int> registrations{0};
  Logger::instance().setLevel(1);
  Logger::instance().setTestSink([&](int, std::string_view tag, std::string_view text) {
    if (tag == "GuiBridge" && text.rfind("GUI connection refused", 0) == 0) ++refusedLines;
  });
  GuiBridge::Actions actions;
  actions.onRegistered = [&](int64_t) { ++registrations; };
  // Long enough that none of the churner's connections times out during the test.
  bridge_ = std::make_unique<GuiBridge>(std::move(actions), path_, 60000ms);
  std::string error;
  ASSERT_TRUE(bridge_->start(error)) << error;
  const auto start = std::chrono::steady_clock::now();
  // The churner holds every waiting slot before the GUI comes.
  ASSERT_TRUE(within(60000ms, [&] { return refusedLines.load() > 0; }))
      << "the churner never filled the waiting slots";

  constexpr int kTries = 20;
  int served = 0;
  for (int i = 0; i < kTries; ++i) {
    int err = 0;
    auto gui = ServiceSocket::connect(path_, err, platform::PeerRule::kSameUserOrRoot);
    ASSERT_TRUE(gui) << err;
    const int before = registrations.load();
    if (!gui->writeFrame(net::encodeServiceFrame(net::makeGuiRegister(1000 + i)))) continue;
    if (!within(60000ms, [&] { return registrations.load() > before; })) continue;
    if (!bridge_->sendToGui(net::makeServiceMessage("config-updated"))) continue;
    net::ServiceFrameCutter cutter;
    nlohmann::json got;
    std::vector<uint8_t> chunk;
    bool read = true;
    while (read && cutter.take(got) != net::ServiceFrameCutter::Result::kTaken) {
      chunk.clear();
      read = gui->waitAndRead(chunk) == ServiceSocket::ReadResult::kData;
      cutter.append(chunk.data(), chunk.size());
    }
    if (read && net::serviceMessageType(got) == "config-updated") ++served;
    gui.reset();
    ASSERT_TRUE(within(60000ms, [&] { return !bridge_->guiRegistered(); }));
  }
  EXPECT_EQ(served, kTries);

  // Refusals of the churner's endless reconnects: a line a second (one to spare).
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(refusedLines.load(), 2 + static_cast<int>(seconds.count()));
}

}  // namespace
}  // namespace quendix::service
