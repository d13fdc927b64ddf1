// A STUN server that never answers must not hold up a stop: the query ends on its stop token and
// the viewer's transport start gives up, leaving nothing running.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "net/SilentStun.h"
#include "net/StunClient.h"
#include "net/UdpTestSupport.h"
#include "net/ViewerUdpTransport.h"
#include "platform/fake/FakeClock.h"

namespace quendix::net {
namespace {

using platform::SocketAddress;
using platform::UdpSocket;
using Clock = std::chrono::steady_clock;

// Long enough that a wait for it cannot pass for a prompt stop.
constexpr std::chrono::milliseconds kLongTimeout{10000};
// A prompt stop returns well inside this (the query polls its token every 50 ms).
constexpr auto kPromptBound = std::chrono::milliseconds(2500);

// A lookup that takes until the test lets it go; reports that it began.
class HeldResolver final : public platform::Resolver {
 public:
  std::vector<SocketAddress> resolveIPv4(const std::string& host, uint16_t port) const override {
    std::unique_lock lock(mutex_);
    ++lookups_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return {SocketAddress::parse(host, port).value_or(SocketAddress{})};
  }
  void waitLookup() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return lookups_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  int lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int lookups_ = 0;
  bool released_ = false;
};

std::unique_ptr<UdpSocket> boundSocket() {
  auto socket = UdpSocket::open();
  EXPECT_TRUE(socket->bind(SocketAddress{testing::kLoopback, 0}));
  return socket;
}

TEST(StunStopTest, StopBeforeTheQueryAsksNothing) {
  testing::SilentStun server;
  HeldResolver resolver;
  resolver.release();
  auto socket = boundSocket();
  std::stop_source stop;
  stop.request_stop();
  const StunResult r = stunQuery(*socket, resolver, "127.0.0.1", server.port(), kLongTimeout,
                                 platform::systemClock(), stop.get_token());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kStunStoppedError);
  EXPECT_EQ(resolver.lookups(), 0);
}

TEST(StunStopTest, StopDuringTheLookupSendsNoRequest) {
  testing::SilentStun server;
  HeldResolver resolver;
  auto socket = boundSocket();
  std::stop_source stop;
  auto query = std::async(std::launch::async, [&] {
    return stunQuery(*socket, resolver, "127.0.0.1", server.port(), kLongTimeout,
                     platform::systemClock(), stop.get_token());
  });
  resolver.waitLookup();
  stop.request_stop();
  resolver.release();
  ASSERT_EQ(query.wait_for(kPromptBound), std::future_status::ready);
  EXPECT_EQ(query.get().error, kStunStoppedError);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.requests(), 0);
}

TEST(StunStopTest, StopDuringTheWaitEndsTheQueryLongBeforeItsTimeout) {
  testing::SilentStun server;
  testing::FakeResolver resolver;
  auto socket = boundSocket();
  std::stop_source stop;
  auto query = std::async(std::launch::async, [&] {
    return stunQuery(*socket, resolver, "127.0.0.1", server.port(), kLongTimeout,
                     platform::systemClock(), stop.get_token());
  });
  ASSERT_TRUE(server.waitRequest());
  stop.request_stop();
  ASSERT_EQ(query.wait_for(kPromptBound), std::future_status::ready);
  EXPECT_EQ(query.get().error, kStunStoppedError);
}

class StunStopTransportTest : public ::testing::Test {
 protected:
  ViewerUdpHooks hooks() {
    ViewerUdpHooks h;
    h.sendInput = [this](const std::string& json) {
      std::lock_guard lock(mutex);
      inputs.push_back(json);
      return true;
    };
    h.peerConnected = [] { return true; };
    return h;
  }
  ViewerUdpConfig config(uint16_t stunPort) {
    ViewerUdpConfig c;
    c.stunHost = "127.0.0.1";
    c.stunPort = stunPort;
    c.stunTimeout = kLongTimeout;
    c.sleeper = [](std::stop_token token, std::chrono::milliseconds) {
      return !token.stop_requested();
    };
    return c;
  }

  testing::LogCapture log;
  platform::FakeClock clock;
  testing::FakeResolver resolver;
  platform::FakeNetworkAdapters adapters;
  std::mutex mutex;
  std::vector<std::string> inputs;
};

// The GUI thread's stop while the control worker's start waits on STUN: the stop returns at
// once, the start gives up, and no receiver, socket or message is left behind.
TEST_F(StunStopTransportTest, StopDuringStunReturnsPromptlyAndTheStartGivesUp) {
  testing::SilentStun server;
  ViewerUdpTransport transport(config(server.port()), hooks(), clock, resolver, adapters);
  auto start = std::async(std::launch::async, [&] {
    return transport.startUdpReceiver(HostUdpEndpoint{"127.0.0.1", 40000, "", 0}, 4);
  });
  ASSERT_TRUE(server.waitRequest());  // the start is in its STUN wait

  const auto before = Clock::now();
  transport.stopUdpReceiver();
  EXPECT_LT(Clock::now() - before, kPromptBound);
  ASSERT_EQ(start.wait_for(kPromptBound), std::future_status::ready);
  EXPECT_FALSE(start.get());

  EXPECT_FALSE(transport.udpActive());
  EXPECT_EQ(log.count("UDP receiver started"), 0);
  EXPECT_TRUE(log.has("UDP receiver start abandoned: stopped during STUN"));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(inputs.empty());  // neither "udp-endpoint-ack" nor "udp-viewer-ready"
}

// A stop during the lookup counts too; the next start after it runs normally.
TEST_F(StunStopTransportTest, StopDuringTheLookupAndALaterStartStillWorks) {
  testing::SilentStun server;
  HeldResolver held;
  ViewerUdpConfig c = config(server.port());
  c.stunTimeout = std::chrono::milliseconds(100);
  ViewerUdpTransport transport(c, hooks(), clock, held, adapters);
  auto start = std::async(std::launch::async, [&] {
    return transport.startUdpReceiver(HostUdpEndpoint{"127.0.0.1", 40000, "", 0}, 4);
  });
  held.waitLookup();
  transport.stopUdpReceiver();  // returns though the lookup is still held
  held.release();
  ASSERT_EQ(start.wait_for(kPromptBound), std::future_status::ready);
  EXPECT_FALSE(start.get());
  EXPECT_FALSE(transport.udpActive());

  ASSERT_TRUE(transport.startUdpReceiver(HostUdpEndpoint{"127.0.0.1", 40000, "", 0}, 5));
  EXPECT_TRUE(transport.udpActive());
  EXPECT_TRUE(log.has("STUN failed: STUN response timeout or too short \xE2\x80\x94 "
                      "LAN-only fallback"));
  transport.stopUdpReceiver();
  EXPECT_FALSE(transport.udpActive());
}

}  // namespace
}  // namespace quendix::net
