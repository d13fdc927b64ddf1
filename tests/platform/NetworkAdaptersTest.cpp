/*
 * Checks adapter listing and IPv4 name resolution against the running machine, so the results
 * depend on its loopback interface and on its own idea of localhost.
 */
#include <gtest/gtest.h>

#include "platform/NetworkAdapters.h"
#include "platform/Resolver.h"

namespace quendix::platform {
namespace {

// Every Linux machine has a loopback interface that is up with 127.0.0.1.
TEST(NetworkAdaptersTest, ListsLoopbackAsUpSoftwareLoopback) {
  const auto adapters = NetworkAdapters::create()->list();
  bool found = false;
  for (const auto& a : adapters) {
    EXPECT_FALSE(a.name.empty());
    EXPECT_FALSE(a.ipv4.empty());
    if (a.name == "lo") {
      found = true;
      EXPECT_TRUE(a.up);
      EXPECT_EQ(a.interfaceType, NetworkAdapters::kTypeSoftwareLoopback);
      EXPECT_EQ(a.ipv4.front(), 0x7F000001u);
    }
  }
  EXPECT_TRUE(found);
}

TEST(ResolverTest, ResolvesLiteralsAndLocalhostAndRejectsEmpty) {
  const Resolver& resolver = systemResolver();
  auto literal = resolver.resolveIPv4("192.0.2.7", 19302);
  ASSERT_FALSE(literal.empty());
  EXPECT_EQ(literal.front(), (SocketAddress{0xC0000207, 19302}));
  auto local = resolver.resolveIPv4("localhost", 80);
  ASSERT_FALSE(local.empty());
  // Any 127.x.y.z passes, as only the first octet is left after the shift.
  EXPECT_EQ(local.front().ip >> 24, 127u);
  EXPECT_TRUE(resolver.resolveIPv4("", 80).empty());
}

}  // namespace
}  // namespace quendix::platform
