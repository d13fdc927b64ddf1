// The viewer's signaling URL: which servers get an encrypted link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ui/UIRenderer.h"
#include "ui/UiTestEnv.h"

namespace quendix::testing {
namespace {

class SignalingUrlTest : public quendix::testing::UiTestEnv {};

// The signaling link carries the password hash: beyond this machine and its network it is
// encrypted whatever the port, unless the user opts out; local servers keep their port's scheme.
TEST_F(SignalingUrlTest, EncryptedBeyondTheLocalNetworkUnlessTheUserOptsOut) {
  ::unsetenv("QUENDIX_SIGNALING_ALLOW_PLAIN");
  struct Case {
    const char* host;
    const char* port;
    const char* url;
    const char* plainAllowedUrl;  // with QUENDIX_SIGNALING_ALLOW_PLAIN=1
  };
  const Case cases[] = {
      {"", "", "wss://signal.quendix.net:443", "wss://signal.quendix.net:443"},
      {"example.org", "443", "wss://example.org:443", "wss://example.org:443"},
      {"example.org", "8443", "wss://example.org:8443", "ws://example.org:8443"},
      {"8.8.8.8", "8080", "wss://8.8.8.8:8080", "ws://8.8.8.8:8080"},
      {"[2001:db8::1]", "8080", "wss://[2001:db8::1]:8080", "ws://[2001:db8::1]:8080"},
      {"10.1.2.3.evil", "8080", "wss://10.1.2.3.evil:8080", "ws://10.1.2.3.evil:8080"},
      {"127.0.0.1", "0443", "ws://127.0.0.1:0443", "ws://127.0.0.1:0443"},
      {"localhost", "8080", "ws://localhost:8080", "ws://localhost:8080"},
      {"192.168.1.9", "8080", "ws://192.168.1.9:8080", "ws://192.168.1.9:8080"},
      {"10.0.0.2", "443", "wss://10.0.0.2:443", "wss://10.0.0.2:443"},
      {"[fd00::1]", "8080", "ws://[fd00::1]:8080", "ws://[fd00::1]:8080"},
      {"signal-box", "8080", "ws://signal-box:8080", "ws://signal-box:8080"},
      {"Signal-Box.local", "8080", "ws://Signal-Box.local:8080", "ws://Signal-Box.local:8080"},
  };
  for (const bool allowPlain : {false, true}) {
    if (allowPlain) ::setenv("QUENDIX_SIGNALING_ALLOW_PLAIN", "1", 1);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.host) + ":" + k.port + (allowPlain ? " plain allowed" : ""));
      renderer->ui.serverHost = k.host;
      renderer->ui.serverPort = k.port;
      EXPECT_EQ(renderer->signalingUrl(), allowPlain ? k.plainAllowedUrl : k.url);
    }
  }
  // Plain ws:// beyond this network (only when allowed) is said, not again for the same URL
  // asked twice; local addresses are quiet.
  const std::string warning = "Signaling over plain ws:// to a public address: ";
  EXPECT_EQ(countLines(1, "UI", warning + "ws://example.org:8443"), 1);
  EXPECT_EQ(countLines(1, "UI", warning + "ws://127.0.0.1:0443"), 0);
  renderer->ui.serverHost = "example.net";
  renderer->ui.serverPort = "8080";
  (void)renderer->signalingUrl();
  (void)renderer->signalingUrl();
  EXPECT_EQ(countLines(1, "UI", warning + "ws://example.net:8080"), 1);
  ::unsetenv("QUENDIX_SIGNALING_ALLOW_PLAIN");
}

}  // namespace
}  // namespace quendix::testing
