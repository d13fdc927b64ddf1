// quendix-signal serving wss with a certificate, reached by the viewer's signaling client, which
// checks the chain and the host name: the link that carries the password hash is encrypted and
// goes only to the server it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/SignalingClient.h"
#include "net/support/EventRecorder.h"
#include "net/support/SignalProcess.h"
#include "net/support/TestCerts.h"

namespace quendix::net {
namespace {

const std::vector<std::string> kEvents = {"open", "disconnected", "reconnecting", "error",
                                          "room-created"};

// Five clients run in turn against two live servers that differ only in their certificate pair.
// The two good cases must get as far as a created room, and the three bad ones must fail before
// "open".
TEST(SignalTlsTrustTest, ServesWssThatOnlyACheckedCertificateOpens) {
  test::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  test::SignalProcess good({"--tls-cert", certs.serverCert(), "--tls-key", certs.serverKey()});
  test::SignalProcess wrong(
      {"--tls-cert", certs.wrongHostCert(), "--tls-key", certs.wrongHostKey()});
  ASSERT_TRUE(good.ok() && wrong.ok());
  ASSERT_TRUE(good.tls() && wrong.tls()) << "quendix-signal did not serve wss";
  struct Case {
    const char* name;
    std::string url;
    // Empty skips setTrustedCaFile, so the client has not been told about the CA that signed the
    // test certificate.
    std::string ca;
    bool opens;
  };
  const Case cases[] = {
      {"name, test CA", good.url("localhost"), certs.caFile(), true},
      {"IP address, test CA", good.url("127.0.0.1"), certs.caFile(), true},
      {"CA not trusted", good.url("localhost"), "", false},
      {"certificate of another host", wrong.url("localhost"), certs.caFile(), false},
      {"plain ws to the wss port", "ws://127.0.0.1:" + std::to_string(good.wsPort()) + "/",
       certs.caFile(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client and so destroyed after it. A new one for each case also starts
    // every count at zero.
    test::EventRecorder events;
    SignalingClient client(c.url);
    events.attach(client, kEvents);
    if (!c.ca.empty()) client.setTrustedCaFile(c.ca);
    client.connect();
    if (c.opens) {
      ASSERT_NE(events.waitFor("open").type, "absent");
      // The empty third argument is the password hash; the 64-character fourth one is the owner
      // token.
      client.createRoom("123456789", "", "", std::string(64, '7'));
      EXPECT_EQ(events.waitFor("room-created").payload.value("code", ""), "123456789");
    } else {
      // Waiting for the end of the attempt first gives the zero count of "open" its meaning.
      ASSERT_NE(events.waitFor("disconnected").type, "absent");
      EXPECT_EQ(events.count("open"), 0u);
    }
    client.disconnect();
  }
  EXPECT_EQ(good.terminate(), 0);
}

}  // namespace
}  // namespace quendix::net
