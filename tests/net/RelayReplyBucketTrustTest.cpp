// The relay's replies to hellos, per source address, against a sender that has used its share
// while hellos from thousands of other addresses fill the table: the sender keeps its drained
// bucket (no fresh burst), and the table forgets the least recently seen address instead.
// The relay runs in-process on loopback; other addresses are 127.x.y.z.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <vector>

#include "RelayServer.h"
#include "net/RelayControlPacket.h"

namespace quendix::signal {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using net::RelayControlPacket;

constexpr int kBurst = 32;         // replies at once per address
constexpr double kPerSecond = 16;  // then this many a second
constexpr int kRemembered = 4096;  // addresses the relay keeps buckets for

class RelayReplyBuckets : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(relay_.listen("127.0.0.1", 0, &error)) << error;
    auto allocation = relay_.allocate("host-session", "viewer-session");
    ASSERT_TRUE(allocation);
    allocation_ = *allocation;
    active_.open(udp::v4());
    active_.bind(udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    active_.non_blocking(true);
  }
  // A signed viewer hello with a new counter and the wrong epoch: the relay answers it (with an
  // error) and binds nothing, so every hello costs a reply token.
  std::array<uint8_t, RelayControlPacket::kSize> hello() {
    RelayControlPacket packet;
    packet.role = RelayControlPacket::kRoleViewer;
    packet.allocationId = allocation_.id;
    packet.epoch = allocation_.epoch + 1;
    packet.counter = ++counter_;
    packet.sign(allocation_.viewerToken);
    return packet.encode();
  }
  void helloFrom(const udp::endpoint& from) { relay_.injectDatagram(hello(), from); }
  // Replies that reached the active sender (loopback delivers before send returns).
  int takeReplies() {
    int n = 0;
    std::array<uint8_t, 64> buffer{};
    boost::system::error_code ec;
    for (;;) {
      udp::endpoint from;
      active_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) return n;
      ++n;
    }
  }

  asio::io_context io_;
  RelayServer relay_{io_};
  RelayServer::Allocation allocation_;
  udp::socket active_{io_};
  uint32_t counter_ = 0;
};

TEST_F(RelayReplyBuckets, AFullTableGivesNoSenderAFreshBurst) {
  const udp::endpoint active = active_.local_endpoint();
  // The burst, plus what the bucket refilled while the hellos went in (a loaded machine takes
  // more than the 62 ms one token needs).
  const auto burstStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 2 * kBurst; ++i) helloFrom(active);
  const int burst = takeReplies();
  const double burstSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - burstStart).count();
  EXPECT_GE(burst, kBurst);
  EXPECT_LE(burst, kBurst + static_cast<int>(kPerSecond * burstSeconds) + 1)
      << "in " << burstSeconds << " s";

  // Hellos from three tables' worth of other addresses, the active sender's among them.
  const auto start = std::chrono::steady_clock::now();
  int activeHellos = 0;
  int replies = 0;
  for (int i = 0; i < 3 * kRemembered; ++i) {
    const uint32_t host = 0x7F010000u + static_cast<uint32_t>(i);  // 127.1.x.y
    helloFrom(udp::endpoint(asio::ip::address_v4(host), 9));
    if (i % 64 == 0) {
      helloFrom(active);
      ++activeHellos;
      replies += takeReplies();
    }
  }
  replies += takeReplies();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // What the sender's own bucket refilled in the time, nothing more.
  EXPECT_LE(replies, static_cast<int>(kPerSecond * seconds) + 1)
      << activeHellos << " hellos in " << seconds << " s";
}

}  // namespace
}  // namespace quendix::signal
