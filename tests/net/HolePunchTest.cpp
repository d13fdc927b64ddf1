/*
 * Checks UDP hole punching over real loopback sockets, and the choice of local IPv4 addresses from
 * fake adapter lists. HolePunch sends from the viewer's socket to the collected targets in 25
 * passes, pausing through a sleeper that the tests can replace with a counter. start() returns
 * while passes may still be running, so the tests drain the receiving sockets or poll the counter
 * before they stop it. The address tests need no sockets and compare what the viewer and host
 * filters return for the same adapters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "net/HolePunch.h"
#include "net/LocalAddress.h"
#include "net/UdpTestSupport.h"

namespace quendix::net {
namespace {

using platform::NetworkAdapter;
using platform::NetworkAdapters;
using platform::SocketAddress;
using platform::UdpSocket;

// Counts the pauses and does not wait, so 25 passes take no time.
struct CountingSleeper {
  // Shared ownership lets the returned function keep the counters alive and lets its copies add to
  // the same totals. They are atomic because the test may read them while passes are running.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int64_t>> totalMs = std::make_shared<std::atomic<int64_t>>(0);
  StopSleeper sleeper() {
    return [calls = calls, totalMs = totalMs](std::stop_token token, std::chrono::milliseconds d) {
      ++*calls;
      *totalMs += d.count();
      // True means the pause ended with no stop requested.
      return !token.stop_requested();
    };
  }
};

// Counts received datagrams by source port. The expected number ends the waiting but is not a cap:
// the inner loop empties the socket, so surplus datagrams already queued are counted too. If
// nothing arrives for two seconds, it returns the smaller count instead of hanging.
std::map<uint16_t, int> drainTags(UdpSocket& socket, int expected) {
  std::map<uint16_t, int> counts;
  std::array<uint8_t, 64> buffer{};
  int total = 0;
  while (total < expected && socket.waitReadable(std::chrono::milliseconds(2000))) {
    for (;;) {
      auto got = socket.recvFrom(buffer);
      if (got.status != UdpSocket::RecvStatus::kOk) break;
      // The payload must be exactly these four bytes. The larger buffer makes a longer datagram
      // show up as a mismatch instead of being cut to fit.
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + got.size),
                std::vector<uint8_t>({'Q', 'X', 'H', 'P'}));
      ++counts[got.from.port];
      ++total;
    }
  }
  return counts;
}

TEST(HolePunchTest, TwentyFivePassesPerTargetWithPausesBetween) {
  testing::LogCapture log;
  auto hostLocal = UdpSocket::open();
  auto hostPublic = UdpSocket::open();
  // Port 0 lets the system pick a free port, which is why the ports are read back below.
  ASSERT_TRUE(hostLocal->bind(SocketAddress{testing::kLoopback, 0}));
  ASSERT_TRUE(hostPublic->bind(SocketAddress{testing::kLoopback, 0}));
  std::shared_ptr<UdpSocket> viewer = UdpSocket::open();
  ASSERT_TRUE(viewer->bind(SocketAddress{testing::kLoopback, 0}));

  HolePunchTargets targets;
  const int localPort = hostLocal->localAddress()->port;
  const int publicPort = hostPublic->localAddress()->port;
  targets.add("127.0.0.1", localPort);
  targets.add("127.0.0.1", publicPort);
  targets.add("127.0.0.1", localPort);  // a third is ignored
  ASSERT_EQ(targets.targets().size(), 2u);
  EXPECT_TRUE(log.has("Sent hole-punch to 127.0.0.1:" + std::to_string(localPort)));

  CountingSleeper counter;
  HolePunch punch(counter.sleeper());
  punch.start(viewer, targets);
  // Both sockets are drained before stop(), which could otherwise end the passes before all 25
  // datagrams were sent.
  const auto local = drainTags(*hostLocal, kHolePunchPasses);
  const auto pub = drainTags(*hostPublic, kHolePunchPasses);
  punch.stop();
  const uint16_t viewerPort = viewer->localAddress()->port;
  // Looking up the viewer's port proves the datagrams left from its own socket. That matters
  // because a NAT mapping belongs to the sending port.
  EXPECT_EQ(local.at(viewerPort), 25);
  EXPECT_EQ(pub.at(viewerPort), 25);
  EXPECT_EQ(*counter.calls, 24);  // none after the last pass
  EXPECT_EQ(*counter.totalMs, 24 * 200);
}

TEST(HolePunchTest, TargetsThatMustNotBeSentTo) {
  testing::LogCapture log;
  struct Case {
    const char* text;
    int port;
    bool kept;
    bool logged;  // a skip line for text that does not parse
  };
  const Case cases[] = {
      {"", 5000, false, false},          {"192.0.2.1", 0, false, false},
      {"192.0.2.1", -1, false, false},   {"host.example", 5000, false, true},
      {"0.0.0.0", 5000, false, true},    {"192.0.2.300", 5000, false, true},
      {"192.0.2.1", 65535, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + ":" + std::to_string(c.port));
    // One capture serves all rows, so it is cleared to make the counts below belong to this row
    // alone.
    log.clear();
    HolePunchTargets targets;
    targets.add(c.text, c.port);
    EXPECT_EQ(targets.targets().size(), c.kept ? 1u : 0u);
    // The line is logged by add() itself, so it appears here although no HolePunch is running.
    EXPECT_EQ(log.count("Sent hole-punch"), c.kept ? 1 : 0);
    EXPECT_EQ(log.count("Hole-punch target skipped"), c.logged ? 1 : 0);
  }
}

TEST(HolePunchTest, NoTargetStillRunsItsPassesAndStopEndsEarly) {
  std::shared_ptr<UdpSocket> viewer = UdpSocket::open();
  ASSERT_TRUE(viewer->bind(SocketAddress{testing::kLoopback, 0}));
  CountingSleeper counter;
  {
    HolePunch punch(counter.sleeper());
    punch.start(viewer, HolePunchTargets{});
    // Waits up to 1000 * 2 ms = 2 s for the 24 pauses, since leaving the block destroys the punch
    // and could cut the passes short.
    for (int i = 0; i < 1000 && *counter.calls < 24; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_EQ(*counter.calls, 24);

  // The real pause is interruptible: stop() returns long before the 4.8 s of passes.
  HolePunch punch;
  HolePunchTargets targets;
  targets.add("127.0.0.1", 9);
  const auto start = std::chrono::steady_clock::now();
  punch.start(viewer, targets);
  punch.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

NetworkAdapter adapter(const char* description, std::vector<uint32_t> ips, bool up = true,
                       int type = NetworkAdapters::kTypeEthernet) {
  return NetworkAdapter{"if", description, up, type, std::move(ips)};
}

constexpr uint32_t ip(int a, int b, int c, int d) {
  // Puts the first octet in the top byte, so ip(192, 168, 1, 5) is 0xC0A80105. The casts come
  // before the shifts because 192 << 24 does not fit a signed int.
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

TEST(LocalAddressTest, ViewerAndHostFilters) {
  struct Case {
    const char* name;
    std::vector<NetworkAdapter> adapters;
    std::string viewer;
    std::vector<std::string> host;
  };
  const std::vector<Case> cases = {
      {"plain ethernet",
       {adapter("e1000e Ethernet adapter", {ip(192, 168, 1, 5)})},
       "192.168.1.5",
       {"192.168.1.5"}},
      {"down and loopback skipped",
       {adapter("x", {ip(10, 0, 0, 1)}, false),
        adapter("lo", {ip(127, 0, 0, 1)}, true, NetworkAdapters::kTypeSoftwareLoopback),
        adapter("y", {ip(10, 0, 0, 2)})},
       "10.0.0.2",
       {"10.0.0.2"}},
      {"VMware Virtual skipped by both",
       {adapter("VMware Virtual Ethernet Adapter", {ip(10, 1, 1, 1)})},
       "",
       {}},
      {"VMware alone skipped by the host only",
       {adapter("VMware Network Adapter VMnet8", {ip(10, 1, 1, 1)})},
       "10.1.1.1",
       {}},
      {"tunnel skipped by the host only",
       {adapter("wg", {ip(10, 8, 0, 2)}, true, NetworkAdapters::kTypeTunnel)},
       "10.8.0.2",
       {}},
      {"case-sensitive words",
       {adapter("virtual hyper-v wsl vpn", {ip(10, 2, 2, 2)})},
       "10.2.2.2",
       {"10.2.2.2"}},
      {"link-local, loopback and 169. prefix never returned",
       {adapter("a", {ip(169, 254, 10, 20), ip(127, 0, 0, 1), ip(169, 1, 2, 3)})},
       "",
       {}},
      {"host keeps every address in order; empty description not filtered",
       {adapter("", {ip(10, 0, 0, 1), ip(10, 0, 0, 2)}), adapter("TAP-Windows", {ip(10, 9, 9, 9)}),
        adapter("WireGuard Tunnel", {ip(10, 3, 3, 3)})},
       "10.0.0.1",
       {"10.0.0.1", "10.0.0.2"}},
      {"nothing usable", {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeNetworkAdapters adapters(c.adapters);
    EXPECT_EQ(primaryLocalIPv4(adapters), c.viewer);
    EXPECT_EQ(usableLocalIPv4List(adapters), c.host);
    // The preferred address is the head of the host's list, not the viewer's pick: for the tunnel
    // row it is empty although the viewer gets 10.8.0.2. The empty check is needed because front()
    // on an empty vector is undefined.
    EXPECT_EQ(preferredLocalIPv4(adapters), c.host.empty() ? "" : c.host.front());
  }
}

}  // namespace
}  // namespace quendix::net
