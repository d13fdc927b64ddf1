// Releasing a signaling socket whose name lookup is stuck never waits for the lookup: the name
// server of a private network namespace takes every question and answers none, so the system
// resolver would hold the lookup for its whole time-out (20 s here).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "TempDir.h"
#include "net/SignalingClient.h"
#include "net/WebSocketConnection.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The resolver's whole time-out in the namespace: two tries of 10 s each.
constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:10 attempts:2\n";
constexpr auto kResolverTimeout = 20s;
// A release must return well before the lookup could: a tenth of the resolver's time-out.
constexpr auto kReleaseBound = 2s;
constexpr const char* kUrl = "ws://signal.quendix.test:8080/";

// A name server on 127.0.0.1:53 that reads every question and answers none.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  // Waits for the next question (the lookup has started); false when none came in `timeout`.
  bool waitForQuestion(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char buffer[512];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// The inner test of this binary, run alone in a user, network and mount namespace.
bool runInsideNamespace(const std::string& test) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "unshare -rnm '" + self +
                              "' --gtest_also_run_disabled_tests --gtest_filter='" + test +
                              "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool namespacesAvailable() { return std::system("unshare -rnm true >/dev/null 2>&1") == 0; }

TEST(WebSocketLookupTrustTest, ReleasingDuringAStuckLookupReturnsAtOnce) {
  if (!namespacesAvailable()) GTEST_SKIP() << "no user and network namespaces here";
  EXPECT_TRUE(runInsideNamespace("WebSocketLookupTrustTest.DISABLED_InsideANamespace"))
      << "the inner test failed; run it with --gtest_also_run_disabled_tests under unshare -rnm";
}

TEST(WebSocketLookupTrustTest, DISABLED_InsideANamespace) {
  ASSERT_EQ(std::system("PATH=$PATH:/usr/sbin:/sbin ip link set lo up"), 0);
  test::TempDir temp("qx-lookup");
  const std::string conf = temp.path() + "/resolv.conf";
  std::ofstream(conf) << kResolvConf;
  ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  SilentNameServer server;
  ASSERT_TRUE(server.ok());

  // Each way the program lets go of a signaling socket whose lookup hangs.
  struct Case {
    const char* name;
    std::function<std::function<void()>()> start;  // opens; returns the release
  };
  const Case cases[] = {
      {"WebSocketConnection destroyed",
       [] {
         auto socket = std::make_shared<WebSocketConnection>();
         EXPECT_TRUE(socket->open(kUrl));
         return std::function<void()>([socket]() mutable { socket.reset(); });
       }},
      {"SignalingClient destroyed",
       [] {
         auto client = std::make_shared<SignalingClient>(kUrl);
         client->connect();
         return std::function<void()>([client]() mutable { client.reset(); });
       }},
      {"SignalingClient disconnected",
       [] {
         auto client = std::make_shared<SignalingClient>(kUrl);
         client->connect();
         return std::function<void()>([client] { client->disconnect(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void()> release = c.start();
    ASSERT_TRUE(server.waitForQuestion(30s)) << "the lookup never asked the name server";
    const Clock::time_point before = Clock::now();
    release();
    const auto took = Clock::now() - before;
    EXPECT_LT(took, kReleaseBound)
        << "the release waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms for the lookup (its time-out is "
        << std::chrono::duration_cast<std::chrono::seconds>(kResolverTimeout).count() << " s)";
  }
}

}  // namespace
}  // namespace quendix::net
