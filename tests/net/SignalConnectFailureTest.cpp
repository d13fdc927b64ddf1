// A signaling socket that never opens says why: a closed port or a server that does not speak
// the protocol is "server-unreachable", a certificate the check refuses "certificate-refused";
// a socket that opened and then closed still carries no reason.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/SignalingClient.h"
#include "net/support/EventRecorder.h"
#include "net/support/SignalProcess.h"
#include "net/support/TestCerts.h"

namespace quendix::net {
namespace {

// A loopback port that nothing listens on: bound, then closed.
uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is still 0 from the initialiser, so bind picks a free one and getsockname reads back
  // which.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  // Still 0 if bind or getsockname failed, which the caller has to check.
  return port;
}

TEST(SignalConnectFailureTest, ASocketThatNeverOpensNamesItsReason) {
  test::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  test::SignalProcess tls({"--tls-cert", certs.serverCert(), "--tls-key", certs.serverKey()});
  test::SignalProcess wrong(
      {"--tls-cert", certs.wrongHostCert(), "--tls-key", certs.wrongHostKey()});
  ASSERT_TRUE(tls.ok() && wrong.ok());
  // Chosen once both servers are up, so it cannot be a port they already listen on.
  const uint16_t closed = closedPort();
  ASSERT_NE(closed, 0);
  struct Case {
    const char* name;
    std::string url;
    std::string ca;
    const char* reason;
  };
  // The two certificate cases fail for different causes: one gives the client no CA file, the
  // other gives it one and leaves the host name to fail. The last case sends an unencrypted
  // request to a TLS port, which never completes a WebSocket handshake.
  const Case cases[] = {
      {"nothing listens on the port", "ws://127.0.0.1:" + std::to_string(closed) + "/", "",
       "server-unreachable"},
      {"CA not trusted", tls.url("localhost"), "", "certificate-refused"},
      {"certificate of another host", wrong.url("localhost"), certs.caFile(),
       "certificate-refused"},
      {"plain ws to the wss port", "ws://127.0.0.1:" + std::to_string(tls.wsPort()) + "/",
       certs.caFile(), "server-unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EventRecorder events;
    SignalingClient client(c.url);
    // Attached before connect(), so that even an immediate failure is recorded.
    events.attach(client, {"open", "disconnected"});
    if (!c.ca.empty()) client.setTrustedCaFile(c.ca);
    client.connect();
    const auto event = events.waitFor("disconnected");
    ASSERT_EQ(event.type, "disconnected");
    // Must hold before the value() calls below, which throw on anything but an object.
    ASSERT_TRUE(event.payload.is_object()) << event.payload.dump();
    EXPECT_EQ(event.payload.value("reason", ""), c.reason) << event.payload.dump();
    // The wording of the error is left open; callers can rely on the reason.
    EXPECT_FALSE(event.payload.value("error", "").empty());
    EXPECT_EQ(events.count("open"), 0u);
    client.disconnect();
  }
  EXPECT_EQ(tls.terminate(), 0);
}

TEST(SignalConnectFailureTest, AServerThatClosesAnOpenSocketGivesNoReason) {
  test::SignalProcess server;
  ASSERT_TRUE(server.ok());
  test::EventRecorder events;
  SignalingClient client(server.url());
  events.attach(client, {"open", "disconnected"});
  client.connect();
  // Waiting for "open" first makes the server's exit close an established socket instead of
  // failing the connection attempt.
  ASSERT_EQ(events.waitFor("open").type, "open");
  EXPECT_EQ(server.terminate(), 0);
  const auto event = events.waitFor("disconnected");
  ASSERT_EQ(event.type, "disconnected");
  // The payload is null, not an object with an empty reason, so a handler has to test for that
  // before it looks up keys.
  EXPECT_TRUE(event.payload.is_null()) << event.payload.dump();
  client.disconnect();
}

}  // namespace
}  // namespace quendix::net
