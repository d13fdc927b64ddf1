// The host service's signaling link carries the room's owner token and the unattended
// password's hash: a ws:// server beyond this machine and its network is reached with wss://
// (certificates checked) unless the user opts into plain, which is then flagged for a warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServiceOptions.h"

namespace quendix::service {
namespace {

TEST(ServiceSignalTransportTrustTest, PublicServersGetTlsUnlessPlainIsAskedFor) {
  struct Case {
    std::string url;
    bool allowPlain;
    std::string used;
    bool upgraded;
    bool plainPublic;
  };
  const std::vector<Case> cases = {
      {"ws://203.0.113.5:8080", false, "wss://203.0.113.5:8080", true, false},
      {"ws://signal.example.com:9000/ws", false, "wss://signal.example.com:9000/ws", true, false},
      {"ws://[2001:db8::7]:80", false, "wss://[2001:db8::7]:80", true, false},
      {"ws://203.0.113.5:8080", true, "ws://203.0.113.5:8080", false, true},
      // Port 443 is TLS whatever the opt-in.
      {"ws://signal.example.com:443", true, "wss://signal.example.com:443", true, false},
      // This machine and its network keep what was asked for.
      {"ws://127.0.0.1:9", false, "ws://127.0.0.1:9", false, false},
      {"ws://192.168.1.20:8080", false, "ws://192.168.1.20:8080", false, false},
      {"ws://localhost:8080", false, "ws://localhost:8080", false, false},
      // A single-label name counts as local only by the addresses it resolves to; one that
      // resolves nowhere is not known to stay on the site.
      {"ws://qx-unresolvable-signalbox:8080", false, "wss://qx-unresolvable-signalbox:8080", true,
       false},
      {"wss://203.0.113.5:8443", false, "wss://203.0.113.5:8443", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.allowPlain ? " --allow-plain-signal" : ""));
    std::vector<std::string> args{"--signal", c.url, "--display", ":5"};
    if (c.allowPlain) args.push_back("--allow-plain-signal");
    std::string error;
    const auto options = parseServiceOptions(args, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->signalUrl, c.used);
    EXPECT_EQ(options->signalUpgraded, c.upgraded);
    EXPECT_EQ(options->signalPlainPublic, c.plainPublic);
  }
  std::string error;
  EXPECT_FALSE(parseServiceOptions({"--signal", "ws://bad host:1", "--display", ":5"}, error));
  EXPECT_NE(error.find("--signal"), std::string::npos) << error;
}

}  // namespace
}  // namespace quendix::service
