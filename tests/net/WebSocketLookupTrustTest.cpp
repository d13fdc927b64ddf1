// Releasing a signaling socket whose name lookup hangs never waits for the lookup. The test runs
// in a private user, network and mount namespace whose only name server (in this process) holds
// the questions for one name unanswered, so the system resolver keeps that lookup for its whole
// time-out. The resolver asks again when its first try times out: a release that returns before
// any question came twice returned while the lookup was still held.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "net/SignalingClient.h"
#include "net/WebSocketConnection.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;

// Two tries of 30 s each (the resolver's longest): the second try is the event that tells the
// first one has timed out.
constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
// Bounds for events that come at once; only a broken test reaches them.
constexpr auto kEventBound = 60s;

// A name server on 127.0.0.1:53, on a thread of its own. Questions for the held name are kept
// unanswered (and counted per question type); every other question, and the held ones once let
// go, get "no such name".
class HoldingNameServer {
 public:
  HoldingNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_ = name;
    asked_.clear();
  }
  // True once the held name was asked (its lookup has started and hangs).
  bool waitAsked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventBound, [this] { return !asked_.empty(); });
  }
  // True when a question for the held name came a second time: the resolver's try timed out.
  bool askedAgain() {
    std::lock_guard lock(mutex_);
    for (const auto& [type, count] : asked_) {
      if (count > 1) return true;
    }
    return false;
  }
  // The held questions get their answer, and so do later ones for that name.
  void letGo() {
    std::lock_guard lock(mutex_);
    for (const Question& question : waiting_) answer(question);
    waiting_.clear();
    held_.clear();
  }

 private:
  struct Question {
    std::vector<unsigned char> bytes;
    sockaddr_in from{};
  };

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;  // 50 ms: how soon the destructor is noticed
      Question question;
      question.bytes.resize(512);
      socklen_t length = sizeof question.from;
      const ssize_t n = ::recvfrom(fd_, question.bytes.data(), question.bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&question.from), &length);
      if (n < 12) continue;
      question.bytes.resize(static_cast<size_t>(n));
      uint16_t type = 0;
      const std::string name = nameOf(question.bytes, type);
      std::lock_guard lock(mutex_);
      if (!held_.empty() && name == held_) {
        ++asked_[type];
        waiting_.push_back(std::move(question));
        changed_.notify_all();
      } else {
        answer(question);
      }
    }
  }

  // The question's name, lower case with dots, and its type.
  static std::string nameOf(const std::vector<unsigned char>& bytes, uint16_t& type) {
    std::string name;
    size_t at = 12;
    while (at < bytes.size() && bytes[at] != 0) {
      const size_t length = bytes[at++];
      if (at + length > bytes.size()) return {};
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < length; ++i) {
        name += static_cast<char>(std::tolower(bytes[at + i]));
      }
      at += length;
    }
    if (at + 3 <= bytes.size()) type = static_cast<uint16_t>(bytes[at + 1] << 8 | bytes[at + 2]);
    return name;
  }

  // The question sent back as its own answer: a response, recursion available, no such name.
  void answer(const Question& question) {
    std::vector<unsigned char> reply = question.bytes;
    reply[2] = static_cast<unsigned char>(reply[2] | 0x80);
    reply[3] = 0x83;
    ::sendto(fd_, reply.data(), reply.size(), 0,
             reinterpret_cast<const sockaddr*>(&question.from), sizeof question.from);
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_;
  std::map<uint16_t, int> asked_;  // per question type, for the held name
  std::vector<Question> waiting_;
};

bool bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// The inner test of this binary, run alone in a user, network and mount namespace.
bool runInsideNamespace(const std::string& test) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "unshare -rnm '" + self +
                              "' --gtest_also_run_disabled_tests --gtest_filter='" + test + "'";
  return std::system(command.c_str()) == 0;
}

bool namespacesAvailable() { return std::system("unshare -rnm true >/dev/null 2>&1") == 0; }

TEST(WebSocketLookupTrustTest, ReleasingDuringAHangingLookupReturnsAtOnce) {
  if (!namespacesAvailable()) GTEST_SKIP() << "no user and network namespaces here";
  EXPECT_TRUE(runInsideNamespace("WebSocketLookupTrustTest.DISABLED_InsideANamespace"))
      << "the inner test failed (its output is above)";
}

TEST(WebSocketLookupTrustTest, DISABLED_InsideANamespace) {
  ASSERT_TRUE(bringLoopbackUp());
  test::TempDir temp("qx-lookup");
  const std::string conf = temp.path() + "/resolv.conf";
  std::ofstream(conf) << kResolvConf;
  ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  HoldingNameServer server;
  ASSERT_TRUE(server.ok());

  // A lookup that is answered still opens (here: fails with the resolver's reason).
  {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    std::string error;
    WebSocketConnection socket;
    socket.setCallbacks({.onOpen = {},
                         .onMessage = {},
                         .onClosed =
                             [&] {
                               std::lock_guard lock(mutex);
                               closed = true;
                               changed.notify_all();
                             },
                         .onError =
                             [&](const std::string& text) {
                               std::lock_guard lock(mutex);
                               error = text;
                             }});
    ASSERT_TRUE(socket.open("ws://answered.quendix.test:8080/"));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kEventBound, [&] { return closed; }))
        << "an answered lookup never ended the opening";
    EXPECT_FALSE(error.empty());
  }

  // Each way the program lets go of a signaling socket whose lookup hangs.
  struct Case {
    const char* host;
    std::function<std::function<void()>(const std::string& url)> start;  // returns the release
  };
  const Case cases[] = {
      {"socket-destroyed.quendix.test",
       [](const std::string& url) {
         auto socket = std::make_shared<WebSocketConnection>();
         EXPECT_TRUE(socket->open(url));
         return std::function<void()>([socket]() mutable { socket.reset(); });
       }},
      {"client-destroyed.quendix.test",
       [](const std::string& url) {
         auto client = std::make_shared<SignalingClient>(url);
         client->connect();
         return std::function<void()>([client]() mutable { client.reset(); });
       }},
      {"client-disconnected.quendix.test",
       [](const std::string& url) {
         auto client = std::make_shared<SignalingClient>(url);
         client->connect();
         return std::function<void()>([client] { client->disconnect(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    server.hold(c.host);
    std::function<void()> release = c.start(std::string("ws://") + c.host + ":8080/");
    ASSERT_TRUE(server.waitAsked()) << "the lookup never asked the name server";
    release();
    EXPECT_FALSE(server.askedAgain())
        << "the release returned only after the resolver's first try had timed out";
    server.letGo();  // the lookup ends by itself, with nobody left to tell
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace quendix::net
