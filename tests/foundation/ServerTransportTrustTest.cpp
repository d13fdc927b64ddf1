// Which servers are reached only over TLS: everything beyond this machine and its network, and
// port 443 always; plain elsewhere only on the user's opt-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ServerTransport.h"

namespace quendix {
namespace {

TEST(ServerTransportTrustTest, OnlyThisMachineAndItsNetworkMayBePlain) {
  struct Case {
    const char* host;
    bool local;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"localhost", true},
      {"LOCALHOST.", true},
      {"::1", true},
      {"[::1]", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"192.168.1.20", true},
      {"169.254.3.4", true},
      {"fd00::5", true},
      {"[fe80::1]", true},
      {"printer.local", true},
      {"signal", true},
      {"203.0.113.5", false},
      {"172.32.0.1", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"[2001:db8::1]", false},
      {"signal.example.com", false},
      {"127.0.0.1.evil.example", false},
      {"192.168.1.300", false},
      {"", false},
      {"local", true},
      {"fdexample.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLocalServerHost(c.host), c.local);
    // Beyond the network: TLS unless the user opted into plain; 443 always TLS.
    EXPECT_EQ(serverNeedsTls(c.host, "8080", false), !c.local);
    EXPECT_FALSE(serverNeedsTls(c.host, "8080", true));
    EXPECT_TRUE(serverNeedsTls(c.host, "443", true));
  }
}

}  // namespace
}  // namespace quendix
