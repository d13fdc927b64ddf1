// A STUN server whose name cannot be looked up (a machine without a resolver) costs one lookup
// per few minutes, not one on every connect: the failure is remembered, the queries meanwhile
// fail at once, and the name is tried again once the memory runs out.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "net/StunClient.h"
#include "net/UdpTestSupport.h"
#include "platform/fake/FakeClock.h"

namespace quendix::net {
namespace {

using platform::SocketAddress;
using platform::UdpSocket;

// The fake resolver, counting the lookups of each name.
class CountingResolver final : public platform::Resolver {
 public:
  std::vector<SocketAddress> resolveIPv4(const std::string& host, uint16_t port) const override {
    ++lookups[host];
    return inner.resolveIPv4(host, port);
  }
  testing::FakeResolver inner;
  mutable std::map<std::string, int> lookups;
};

TEST(StunLookupTrustTest, AFailedLookupIsRememberedForAWhile) {
  CountingResolver resolver;
  platform::FakeClock clock;
  auto socket = UdpSocket::open();
  ASSERT_TRUE(socket && socket->bind(SocketAddress{testing::kLoopback, 0}));
  auto query = [&](const std::string& host) {
    return stunQuery(*socket, resolver, host, 19302, std::chrono::milliseconds(200), clock);
  };

  const StunResult first = query("stun.unknown");
  EXPECT_FALSE(first.ok);
  EXPECT_FALSE(first.lookupRemembered);
  EXPECT_EQ(first.error, "Failed to resolve STUN server: stun.unknown");
  EXPECT_EQ(resolver.lookups["stun.unknown"], 1);

  // Every connect within the next minutes: no lookup, a failure at once.
  for (int connect = 0; connect < 5; ++connect) {
    clock.advanceMs(
        std::chrono::duration_cast<std::chrono::milliseconds>(kStunLookupRetry).count() / 6);
    const StunResult again = query("stun.unknown");
    EXPECT_FALSE(again.ok);
    EXPECT_TRUE(again.lookupRemembered);
    EXPECT_EQ(again.error, "STUN server lookup failed recently: stun.unknown");
  }
  EXPECT_EQ(resolver.lookups["stun.unknown"], 1);

  // Another name is looked up as usual.
  EXPECT_FALSE(query("stun.other").lookupRemembered);
  EXPECT_EQ(resolver.lookups["stun.other"], 1);

  // The memory runs out: the name is tried again (and remembered again when it fails).
  clock.advanceMs(std::chrono::duration_cast<std::chrono::milliseconds>(kStunLookupRetry).count());
  const StunResult later = query("stun.unknown");
  EXPECT_FALSE(later.lookupRemembered);
  EXPECT_EQ(later.error, "Failed to resolve STUN server: stun.unknown");
  EXPECT_EQ(resolver.lookups["stun.unknown"], 2);
  EXPECT_TRUE(query("stun.unknown").lookupRemembered);
  EXPECT_EQ(resolver.lookups["stun.unknown"], 2);
}

}  // namespace
}  // namespace quendix::net
