// End to end through the built quendix-signal process: rooms, approval, password, SDP relay,
// presence, session resume and the UDP relay.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "net/RelayControlPacket.h"
#include "net/SignalingClient.h"
#include "net/support/ConnectProxy.h"
#include "net/support/EventRecorder.h"
#include "net/support/ManualTimer.h"
#include "net/support/SignalProcess.h"
#include "net/support/TestCerts.h"
#include "platform/UdpSocket.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kCode = "123456789";
const std::string kHash(64, 'a');  // a well-formed password hash
const std::string kToken(64, '7');  // the host's owner token

// The types a host's recorder is attached to. A test that waits for another type has to add it
// here first.
const std::vector<std::string> kHostEvents = {
    "open",   "room-created",    "connection-request", "viewer-joined",
    "answer", "ice-candidate",   "viewer-left",        "presence-result",
    "error",  "udp-relay-offer", "udp-relay-bound"};
const std::vector<std::string> kViewerEvents = {"open",
                                                "room-joined",
                                                "waiting-approval",
                                                "connection-approved",
                                                "offer",
                                                "ice-candidate",
                                                "peer-disconnected",
                                                "password-required",
                                                "password-rejected",
                                                "connection-rejected",
                                                "error",
                                                "udp-relay-offer",
                                                "reconnecting",
                                                "reconnect-failed",
                                                "reconnected"};

// One client together with what the test needs to watch and drive it. The timer queue is shared
// with the client's ManualTimer, so the test decides when a reconnect attempt runs. The client is
// declared last and so destroyed first, while the recorder its handlers write to still exists.
struct Party {
  test::EventRecorder events;
  std::shared_ptr<test::ManualTimer::Queue> timers = std::make_shared<test::ManualTimer::Queue>();
  std::unique_ptr<SignalingClient> client;

  Party(const std::string& url, const std::vector<std::string>& types) {
    client = std::make_unique<SignalingClient>(url, std::make_unique<test::ManualTimer>(timers));
    events.attach(*client, types);
  }
  // The "reconnecting" handler runs just before the timer is armed.
  bool runResume() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Having seen "reconnecting" does not prove that a timer is queued, so poll for one. The wait
    // is bounded at 10 s; after that runNext() is tried anyway, and callers assert its result.
    while (timers->scheduledCount() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    return timers->runNext();
  }
  // Returns the payload of the n-th event of this type, counted from the start of the recording,
  // so a repeated event needs n = 2 or the first one satisfies the wait. A missing event fails the
  // test without ending it, because EXPECT does not return.
  json wait(const std::string& type, size_t n = 1) {
    auto event = events.waitFor(type, n);
    EXPECT_NE(event.type, "absent") << "waiting for " << type;
    return event.payload;
  }
};

// GoogleTest builds a new fixture for each test, so each has its own server process and the same
// room code can be used again without a clash.
class SignalingServerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that is not there.
  void SetUp() override { ASSERT_TRUE(server.ok()) << "quendix-signal did not start"; }

  // Returns only after "room-created", so a viewer made next cannot ask for the room before it
  // exists. The hash picks how viewers get in: with the empty default they wait for approval, with
  // kHash they are asked for the password.
  std::unique_ptr<Party> makeHost(const std::string& passwordHash = "") {
    auto host = std::make_unique<Party>(server.url(), kHostEvents);
    host->client->connect();
    host->wait("open");
    host->client->createRoom(kCode, "Desk", passwordHash, kToken);
    host->wait("room-created");
    return host;
  }

  // A viewer that joins on "open", as the viewer controller does.
  std::unique_ptr<Party> makeViewer(const std::string& code = kCode) {
    auto viewer = std::make_unique<Party>(server.url(), kViewerEvents);
    SignalingClient* client = viewer->client.get();
    // Plain pointers are enough: the Party lives on the heap, so its members stay where they are
    // when the unique_ptr is returned, and it owns the client that holds this handler.
    test::EventRecorder* events = &viewer->events;
    // The code is captured by value because the handler runs after this function may have
    // returned. The event is recorded before the join is sent, so "open" is on record ahead of any
    // reply to the join.
    client->on("open", [client, events, code](const json& payload) {
      events->add("open", payload);
      client->joinRoom(code, "Ann", false, "", "", "");
    });
    // Connecting comes after the handler is set, or "open" could fire with nothing there to send
    // the join.
    client->connect();
    return viewer;
  }

  // Needs a host whose room has kHash as its password; otherwise the server answers
  // "waiting-approval" and the first wait fails. The host's recorder keeps earlier joins, so the
  // first call waits for "viewer-joined" number 1 and a second call for number 2.
  std::unique_ptr<Party> admittedViewer(Party& host) {
    auto viewer = makeViewer();
    viewer->wait("password-required");
    viewer->client->sendPasswordAttempt(kHash);
    host.wait("viewer-joined", ++admitted);
    return viewer;
  }

  // Ten seconds of grace leave a dropped viewer ample time to resume before the server gives up
  // its session.
  test::SignalProcess server{{"--resume-grace-ms", "10000"}};
  size_t admitted = 0;
};

TEST_F(SignalingServerTest, ApprovalFlowAndSdpRelay) {
  auto host = makeHost();
  EXPECT_EQ(host->client->roomCode(), kCode);
  EXPECT_EQ(host->client->role(), "host");
  auto viewer = makeViewer();
  // Comparing the whole object also catches a field that should not be there. "Desk" is the name
  // given to createRoom.
  EXPECT_EQ(viewer->wait("waiting-approval"),
            (json{{"type", "waiting-approval"}, {"hostName", "Desk"}, {"hostAvatar", ""}}));
  const json request = host->wait("connection-request");
  EXPECT_EQ(request["viewerName"], "Ann");
  EXPECT_EQ(request["viewerId"], viewer->client->sessionId());
  EXPECT_EQ(viewer->client->role(), "viewer");
  host->client->approveConnection(request["requestId"]);
  const json approved = viewer->wait("connection-approved");
  EXPECT_EQ(approved["requestId"], request["requestId"]);
  // Approval alone does not admit the viewer. It has to join a second time, now with skipApproval
  // set and the approved request's id, and only then does the host hear "viewer-joined".
  viewer->client->joinRoom(kCode, "Ann", true, approved["requestId"], "", "");
  const std::string viewerId = host->wait("viewer-joined")["viewerId"];
  EXPECT_EQ(viewerId, viewer->client->sessionId());

  // targetViewerId is there for routing: the server takes it out before the viewer gets the offer.
  // In the other direction it adds viewerId, so the host can tell whose answer arrived.
  host->client->send(json{{"type", "offer"}, {"sdp", "v=0 offer"}, {"targetViewerId", viewerId}});
  EXPECT_EQ(viewer->wait("offer"), (json{{"type", "offer"}, {"sdp", "v=0 offer"}}));
  viewer->client->sendAnswer("v=0 answer");
  EXPECT_EQ(host->wait("answer"),
            (json{{"type", "answer"}, {"sdp", "v=0 answer"}, {"viewerId", viewerId}}));
  const json candidate = {{"candidate", "a=candidate:1 1 UDP 1 127.0.0.1 5000 typ host"},
                          {"sdpMid", "0"}};
  host->client->sendIceCandidate(candidate, viewerId);
  EXPECT_EQ(viewer->wait("ice-candidate"),
            (json{{"type", "ice-candidate"}, {"candidate", candidate}}));
  // The viewer has nobody to choose between and passes an empty target; the server fills in the
  // sender's id for the host.
  viewer->client->sendIceCandidate(candidate, "");
  EXPECT_EQ(host->wait("ice-candidate")["viewerId"], viewerId);

  // A deliberate disconnect is reported as "client-disconnect". A connection that is merely lost
  // ends as "timeout" once the grace has passed, as the expiry test shows.
  viewer->client->disconnect();
  EXPECT_EQ(
      host->wait("viewer-left"),
      (json{{"type", "viewer-left"}, {"viewerId", viewerId}, {"reason", "client-disconnect"}}));
}

TEST_F(SignalingServerTest, PasswordRejectionPresenceAndUnknownRoom) {
  auto host = makeHost(kHash);
  auto viewer = makeViewer();
  viewer->wait("password-required");
  // Claiming skipApproval with a request the host never approved changes nothing.
  viewer->client->joinRoom(kCode, "Ann", true, "r-made-up", "", "");
  // The second prompt is the proof: waiting for the first again would succeed at once on the event
  // already recorded.
  viewer->wait("password-required", 2);
  // Well formed but not the room's hash. The rejection leaves the viewer connected, so the right
  // hash can follow without another join.
  viewer->client->sendPasswordAttempt(std::string(64, 'b'));
  viewer->wait("password-rejected");
  viewer->client->sendPasswordAttempt(kHash);
  EXPECT_EQ(host->wait("viewer-joined")["viewerId"], viewer->client->sessionId());

  host->client->updatePassword("");  // null: approval only from now on
  // A new viewer shows the effect of the update: it is sent to approval where the first one was
  // asked for a password.
  auto second = makeViewer();
  second->wait("waiting-approval");
  host->client->rejectConnection(host->wait("connection-request")["requestId"]);
  second->wait("connection-rejected");

  // One code has a room and the other does not, so the reply must tell them apart and not just
  // repeat the query.
  host->client->queryPresence({kCode, "000000000"});
  EXPECT_EQ(host->wait("presence-result")["presence"], (json{{kCode, true}, {"000000000", false}}));

  auto lost = makeViewer("999999999");
  EXPECT_EQ(lost->wait("error")["reason"], "room-not-found");
}

TEST_F(SignalingServerTest, ViewerResumesThroughAProxyThatLostItsTunnel) {
  auto host = makeHost(kHash);
  test::ConnectProxy proxy;
  // Built by hand because makeViewer() connects at once, and the proxy has to be set before
  // connect().
  auto viewer = std::make_unique<Party>(server.url(), kViewerEvents);
  viewer->client->setProxy("127.0.0.1", proxy.port());
  viewer->client->connect();
  viewer->wait("open");
  viewer->client->joinRoom(kCode, "Ann", false, "", "", "");
  viewer->wait("password-required");
  viewer->client->sendPasswordAttempt(kHash);
  const std::string viewerId = host->wait("viewer-joined")["viewerId"];

  // Cuts the connection from outside, without the client saying goodbye, so the server holds the
  // session for its grace period.
  proxy.dropAll();
  EXPECT_EQ(viewer->wait("reconnecting"), (json{{"attempt", 1}, {"max", 10}}));
  // Nothing reconnects by itself here: the attempt sits in the manual queue until the test runs
  // it.
  ASSERT_TRUE(viewer->runResume());
  EXPECT_EQ(viewer->wait("reconnected"),
            (json{{"type", "reconnected"}, {"role", "viewer"}, {"code", kCode}}));
  EXPECT_TRUE(viewer->client->isConnected());
  // The same id shows that the old session was taken up again; a fresh connection would have been
  // given another one.
  EXPECT_EQ(viewer->client->sessionId(), viewerId);
  // One target is from the first connect and the second from the resume. A resume that went
  // straight to the server would leave the count at 1.
  EXPECT_EQ(proxy.targets().size(), 2u) << "the resume went through the proxy too";

  // Sent to the id from before the drop, this shows that the viewer kept its place in the room as
  // well as its id.
  host->client->send(
      json{{"type", "offer"}, {"sdp", "after resume"}, {"targetViewerId", viewerId}});
  EXPECT_EQ(viewer->wait("offer")["sdp"], "after resume");
}

// Starts its own server because the fixture's 10 s grace would make the wait for expiry long; here
// it is 100 ms.
TEST(SignalingServerExpiryTest, ResumeAfterTheGraceHearsSessionExpired) {
  test::SignalProcess server({"--resume-grace-ms", "100"});
  ASSERT_TRUE(server.ok());
  test::ConnectProxy proxy;
  Party host(server.url(), kHostEvents);
  host.client->connect();
  host.wait("open");
  host.client->createRoom(kCode, "", "", kToken);
  host.wait("room-created");
  Party viewer(server.url(), kViewerEvents);
  viewer.client->setProxy("127.0.0.1", proxy.port());
  viewer.client->connect();
  viewer.wait("open");
  viewer.client->joinRoom(kCode, "Ann", false, "", "", "");
  // The viewer is still waiting for approval and was never admitted, yet the host is told when it
  // goes.
  viewer.wait("waiting-approval");
  proxy.dropAll();
  viewer.wait("reconnecting");
  // This wait has to come before runResume(): a resume sent within the grace period could still
  // succeed.
  EXPECT_EQ(host.wait("viewer-left")["reason"], "timeout");  // the server's grace ran out
  ASSERT_TRUE(viewer.runResume());
  EXPECT_EQ(viewer.wait("reconnect-failed"), (json{{"reason", "session-expired"}}));
  // After a refused resume the client drops the old id, so it holds no session that the server has
  // forgotten.
  EXPECT_EQ(viewer.client->sessionId(), "");
}

// Follows one allocation through its life: offers over signaling, a signed binding from each side,
// forwarding both ways, then release. The order matters, since forwarding needs both sides bound
// and the last loop needs an allocation that existed.
TEST_F(SignalingServerTest, UdpRelayBindsBothSidesAndForwards) {
  auto host = makeHost(kHash);
  auto viewer = admittedViewer(*host);
  const std::string viewerId = viewer->client->sessionId();
  host->client->sendRelayControl(json{{"type", "relay-allocate"}, {"targetViewerId", viewerId}});
  const json offer = viewer->wait("udp-relay-offer");
  const json hostOffer = host->wait("udp-relay-offer");
  ASSERT_TRUE(offer["allocationId"].is_string());
  EXPECT_EQ(offer["relayAddress"], "127.0.0.1");
  EXPECT_EQ(offer["relayPort"], server.relayPort());
  EXPECT_EQ(offer["keepaliveIntervalMs"], 5000);  // each keepalive renews the side's consent
  EXPECT_NE(offer["transportEpoch"], 0);
  // 32 hex digits make a 16-byte token. The viewer is given its own token and not the host's, so
  // it cannot bind the host's side.
  ASSERT_EQ(offer["viewerTokenHex"].get<std::string>().size(), 32u);
  EXPECT_FALSE(offer.contains("hostTokenHex"));
  EXPECT_EQ(hostOffer["allocationId"], offer["allocationId"]);
  EXPECT_EQ(hostOffer["viewerId"], viewerId);

  auto tokenOf = [](const std::string& hex) {
    RelayControlPacket::Token token{};
    // Two hex digits make one byte: byte 0 comes from characters 0 and 1, byte 1 from characters 2
    // and 3.
    for (size_t i = 0; i < token.size(); ++i)
      token[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
    return token;
  };
  RelayControlPacket hello;
  // The id is a decimal string in JSON, while the packet carries it as a number.
  hello.allocationId = std::stoull(offer["allocationId"].get<std::string>());
  hello.epoch = offer["transportEpoch"];
  const platform::SocketAddress relay{0x7F000001, server.relayPort()};
  auto openSocket = [] {
    auto socket = platform::UdpSocket::open();
    EXPECT_TRUE(socket && socket->bind({0x7F000001, 0}));
    return socket;
  };
  // An empty result means that nothing arrived within 5 s or that the read failed. Otherwise the
  // buffer is cut to the datagram's size, so it can be compared byte for byte.
  auto receive = [](platform::UdpSocket& socket) -> std::vector<uint8_t> {
    std::vector<uint8_t> buffer(2048);
    if (!socket.waitReadable(5000ms)) return {};
    auto result = socket.recvFrom(buffer);
    buffer.resize(result.status == platform::UdpSocket::RecvStatus::kOk ? result.size : 0);
    return buffer;
  };
  // A client's binding: a signed hello, the relay's check of its source, and the hello that
  // brings the check's nonce back; the answer to that one.
  uint32_t counter = 0;
  auto sayHello = [&](platform::UdpSocket& socket, uint8_t role,
                      const RelayControlPacket::Token& token) -> std::optional<RelayControlPacket> {
    RelayControlPacket packet = hello;
    packet.role = role;
    // Every hello takes a higher number than the one before, including the second of the same
    // binding. One counter serves all sockets, so no number is used twice.
    packet.counter = ++counter;
    packet.sign(token);
    EXPECT_EQ(socket.sendTo(relay, packet.bytes()), platform::UdpSocket::SendStatus::kOk);
    const auto check = RelayControlPacket::decode(receive(socket));
    // Passes on whatever came in place of a check, or nothing if there was no reply. The callers
    // tell the two apart.
    if (!check || check->kind != RelayControlPacket::Kind::kCheck) return check;
    packet.counter = ++counter;
    packet.hasNonce = true;
    packet.nonce = check->nonce;
    // Signed again because the counter and the nonce have changed since the first signature.
    packet.sign(token);
    EXPECT_EQ(socket.sendTo(relay, packet.bytes()), platform::UdpSocket::SendStatus::kOk);
    return RelayControlPacket::decode(receive(socket));
  };

  auto viewerSocket = openSocket();
  auto hostSocket = openSocket();
  // Each socket has its own port, so the relay sees three different sources. This one never binds
  // and plays the outsider.
  auto stranger = openSocket();
  const auto viewerAck =
      sayHello(*viewerSocket, RelayControlPacket::kRoleViewer, tokenOf(offer["viewerTokenHex"]));
  ASSERT_TRUE(viewerAck);
  EXPECT_EQ(viewerAck->kind, RelayControlPacket::Kind::kAck);
  EXPECT_EQ(viewerAck->status, 0u);
  EXPECT_EQ(viewerAck->allocationId, hello.allocationId);
  // The relay signs its answer with the same side's token, so the client can check who sent it.
  EXPECT_TRUE(viewerAck->verify(tokenOf(offer["viewerTokenHex"])));
  const auto hostAck =
      sayHello(*hostSocket, RelayControlPacket::kRoleHost, tokenOf(hostOffer["hostTokenHex"]));
  ASSERT_TRUE(hostAck);
  EXPECT_EQ(hostAck->kind, RelayControlPacket::Kind::kAck);
  // The viewer's token does not open the host's side, and a wrong token hears nothing back.
  RelayControlPacket forged = hello;
  // Everything but the signature fits the host's side, so the token alone decides whether this is
  // answered.
  forged.role = RelayControlPacket::kRoleHost;
  forged.counter = ++counter;
  forged.sign(tokenOf(offer["viewerTokenHex"]));
  ASSERT_EQ(stranger->sendTo(relay, forged.bytes()), platform::UdpSocket::SendStatus::kOk);
  EXPECT_FALSE(stranger->waitReadable(300ms)) << "a hello with a wrong token was answered";

  const std::vector<uint8_t> media = {0x80, 1, 2, 3, 4, 5};
  const std::vector<uint8_t> echo = {0x52, 9, 9};
  ASSERT_EQ(hostSocket->sendTo(relay, media), platform::UdpSocket::SendStatus::kOk);
  EXPECT_EQ(receive(*viewerSocket), media);
  ASSERT_EQ(viewerSocket->sendTo(relay, echo), platform::UdpSocket::SendStatus::kOk);
  EXPECT_EQ(receive(*hostSocket), echo);
  // The viewer's socket was emptied by the receive above, so a datagram arriving now could only be
  // this one.
  ASSERT_EQ(stranger->sendTo(relay, media), platform::UdpSocket::SendStatus::kOk);
  EXPECT_FALSE(viewerSocket->waitReadable(200ms)) << "an unbound sender is not forwarded";

  // The viewer reports its binding over signaling, and the server passes the report to the host
  // with the viewer's id added.
  viewer->client->sendRelayControl(json{{"type", "udp-relay-bound"},
                                        {"allocationId", offer["allocationId"]},
                                        {"transportEpoch", offer["transportEpoch"]},
                                        {"ackStatus", 0}});
  EXPECT_EQ(host->wait("udp-relay-bound")["viewerId"], viewerId);
  host->client->sendRelayControl(
      json{{"type", "udp-relay-release"}, {"allocationId", offer["allocationId"]}});
  // The release travels over the signaling socket: poll (bounded) until the relay forgot it,
  // after which a hello for the allocation hears nothing back.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // While the allocation lives, a round must end in an ack. The first silent round ends the loop,
  // whether the hello or the nonce reply went unanswered. The deadline is checked only after an
  // answer, so the 5 s spent on the final silence cannot fail the test.
  for (;;) {
    const auto answer =
        sayHello(*viewerSocket, RelayControlPacket::kRoleViewer, tokenOf(offer["viewerTokenHex"]));
    if (!answer) break;
    EXPECT_EQ(answer->kind, RelayControlPacket::Kind::kAck);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the release never took effect";
    std::this_thread::sleep_for(100ms);  // within the relay's per-source answer rate
  }
}

TEST(SignalingServerTlsTest, WssWithTestCaAndCleanSigterm) {
  test::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  test::SignalProcess server({"--tls-cert", certs.serverCert(), "--tls-key", certs.serverKey()});
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server.tls());
  Party host(server.url("localhost"), kHostEvents);
  // Has to be set before connecting, since the server's certificate comes from the test's own CA
  // and not from one the system knows.
  host.client->setTrustedCaFile(certs.caFile());
  host.client->connect();
  host.wait("open");
  host.client->createRoom(kCode, "", "", kToken);
  EXPECT_EQ(host.wait("room-created")["code"], kCode);
  // The client goes first, so the server's shutdown does not reach it as a lost connection that it
  // would try to resume.
  host.client.reset();
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace quendix::net
