// The viewer's signaling flow on scripted links: status and error texts, the JSON the
// controller sends, the slots it fires and what it does to the peer.
#include <gtest/gtest.h>

#include "foundation/ProtectedSettings.h"
#include "viewer/ViewerControllerTestSupport.h"

namespace quendix::viewer::test {
namespace {

using ViewerControllerSignalingTest = ControllerFixture;

// Follows a first join from connect to the wait for the host. Joining happens on the "open" event
// and not in connect itself.
TEST_F(ViewerControllerSignalingTest, ConnectRegistersHandlersAndJoinsOnOpen) {
  connect();
  EXPECT_EQ(statuses, std::vector<std::string>{"Connecting..."});
  EXPECT_EQ(sig().url, "ws://127.0.0.1:1");
  EXPECT_TRUE(sig().connected);
  // Compared as an ordered list, so a handler that is added, removed or moved in the controller
  // has to be changed here too.
  const std::vector<std::string> expected = {
      "open",           "room-joined",         "waiting-approval",   "password-required",
      "password-rejected", "connection-approved", "offer",            "ice-candidate",
      "udp-relay-offer", "peer-disconnected",   "session-expired",    "error",
      "connection-rejected", "reconnecting",    "reconnect-failed",   "disconnected"};
  EXPECT_EQ(sig().registered, expected);

  sig().fire("open");
  EXPECT_EQ(statuses.back(), "Joining room...");
  const auto joins = sig().calls("joinRoom");
  ASSERT_EQ(joins.size(), 1u);
  // A first join asks for approval: skipApproval is false and the request id is empty. The re-join
  // after an approval turns both around.
  EXPECT_EQ(joins[0], (json{{"call", "joinRoom"}, {"code", "418027365"}, {"viewerName", "Ann"},
                            {"skipApproval", false}, {"requestId", ""}, {"viewerAvatar", "QVZB"},
                            {"viewerCode", "123456789"}}));

  sig().fire("room-joined");
  EXPECT_EQ(statuses.back(), "Waiting for host...");
}

// With no viewer name stored, the first join sends the computer name in its place, but the
// fallback is not written back: the re-join carries the empty stored name.
TEST_F(ViewerControllerSignalingTest, FirstJoinFallsBackToComputerNameButReJoinKeepsStoredName) {
  connect(SettingsData{}, "");
  sig().fire("open");
  EXPECT_EQ(sig().calls("joinRoom").at(0)["viewerName"], "desk-7");

  sig().fire("connection-approved", {{"type", "connection-approved"}, {"requestId", "r-42"}});
  EXPECT_EQ(statuses.back(), "Approved — joining...");
  // The re-join need not have been sent when the event handler returns, so the test waits for the
  // second call before it reads it.
  ASSERT_TRUE(sig().waitCalls("joinRoom", 2));
  const json rejoin = sig().calls("joinRoom").at(1);
  EXPECT_EQ(rejoin["viewerName"], "");
  EXPECT_EQ(rejoin["skipApproval"], true);
  EXPECT_EQ(rejoin["requestId"], "r-42");

  // Without a request id the re-join carries an empty one.
  sig().fire("connection-approved");
  ASSERT_TRUE(sig().waitCalls("joinRoom", 3));
  EXPECT_EQ(sig().calls("joinRoom").at(2)["requestId"], "");
  // The re-joins may have left a thread behind, and disconnect has to join it even though no
  // session was opened.
  controller->disconnect();
  EXPECT_FALSE(controller->anyThreadJoinable());
}

// The slot fires when at least one of the two fields is a non-empty string. The status text
// appears in every case, including the one with nothing to show.
TEST_F(ViewerControllerSignalingTest, WaitingApprovalFiresHostIdentityOnlyWithSomething) {
  struct Case {
    json message;
    bool fires;
    std::string name, avatar;
  };
  const std::vector<Case> cases = {
      {json::object(), false, "", ""},
      {{{"hostName", "Desk"}}, true, "Desk", ""},
      {{{"hostAvatar", "AAAA"}}, true, "", "AAAA"},
      {{{"hostName", 7}, {"hostAvatar", "AAAA"}}, true, "", "AAAA"},  // not a string: empty
      {{{"hostName", "Desk"}, {"hostAvatar", "AAAA"}}, true, "Desk", "AAAA"},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    std::vector<std::pair<std::string, std::string>> fired;
    // Set again in each round because it captures `fired`, which lives for one round.
    controller->slots.onHostIdentity = [&](const std::string& n, const std::string& a) {
      fired.emplace_back(n, a);
    };
    sig().fire("waiting-approval", c.message);
    EXPECT_EQ(statuses.back(), "Waiting for approval...");
    ASSERT_EQ(fired.size(), c.fires ? 1u : 0u);
    if (c.fires) {
      EXPECT_EQ(fired[0], std::make_pair(c.name, c.avatar));
    }
  }
}

// A stored hash is sent as it is, without hashing it again and without asking the user.
TEST_F(ViewerControllerSignalingTest, PasswordRequiredWithSavedHashSendsItWithoutPrompt) {
  const std::string hash = hashUnattendedPassword("s3cret");
  controller->setSavedPasswordHash(hash);
  int prompts = 0;
  controller->slots.onPasswordRequired = [&] { ++prompts; };
  connect();
  sig().fire("password-required");
  ASSERT_EQ(sig().calls("sendPasswordAttempt").size(), 1u);
  EXPECT_EQ(sig().calls("sendPasswordAttempt")[0]["hash"], hash);
  EXPECT_EQ(statuses.back(), "Authenticating...");
  EXPECT_EQ(prompts, 0);

  // A wrong saved hash: the host rejects it, the user is prompted.
  int rejected = 0;
  // With this slot set, a rejection goes to the slot alone and no error text is shown.
  controller->slots.onPasswordRejected = [&] { ++rejected; };
  sig().fire("password-rejected");
  EXPECT_EQ(rejected, 1);
  EXPECT_TRUE(errors.empty());
}

// Without a saved hash the request goes to the prompt slot, and the status is left as it was. Once
// the slot is empty, the status text is the one sign the user gets.
TEST_F(ViewerControllerSignalingTest, PasswordRequiredPromptsOrShowsStatus) {
  int prompts = 0;
  controller->slots.onPasswordRequired = [&] { ++prompts; };
  connect();
  sig().fire("password-required");
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(statuses.back(), "Connecting...");
  EXPECT_TRUE(sig().calls("sendPasswordAttempt").empty());

  controller->slots.onPasswordRequired = nullptr;
  sig().fire("password-required");
  EXPECT_EQ(statuses.back(), "Password required");
}

// The fallback for a controller without a rejection slot: the refusal then goes through the error
// slot.
TEST_F(ViewerControllerSignalingTest, WrongPasswordWithoutSlotReportsError) {
  connect();
  sig().fire("password-rejected");
  EXPECT_EQ(errors, std::vector<std::string>{"Access denied — wrong password"});
}

// An empty password is ignored: nothing is sent and the status does not move. Any other is hashed,
// and the hash is what goes out.
TEST_F(ViewerControllerSignalingTest, SubmitPasswordSendsDigestAndLogsNoDigits) {
  ViewerLogCapture log;
  connect();
  controller->submitPassword("");
  EXPECT_TRUE(sig().calls("sendPasswordAttempt").empty());
  EXPECT_EQ(statuses.back(), "Connecting...");

  controller->submitPassword("hunter2");
  const std::string digest = hashUnattendedPassword("hunter2");
  ASSERT_EQ(sig().calls("sendPasswordAttempt").size(), 1u);
  EXPECT_EQ(sig().calls("sendPasswordAttempt")[0]["hash"], digest);
  EXPECT_EQ(statuses.back(), "Authenticating...");
  EXPECT_TRUE(log.contains("Submitting password"));
  for (const std::string& line : log.lines()) {
    // Looks for the first eight characters of the digest, so a log line with a shortened digest
    // fails as well as one with the whole.
    EXPECT_EQ(line.find(digest.substr(0, 8)), std::string::npos) << line;
  }
}

// For "error" the reason comes before the message, and a fixed text stands in when both are
// missing. One connection serves all the cases, so an error by itself does not stop the handlers.
TEST_F(ViewerControllerSignalingTest, ErrorTexts) {
  struct Case {
    std::string type;
    json message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"error", {{"reason", "Room not found"}, {"message", "other"}}, "Room not found"},
      {"error", {{"message", "Server busy"}}, "Server busy"},
      {"error", json::object(), "Unknown error"},
      {"connection-rejected", json::object(), "Connection rejected"},
      {"reconnect-failed", json::object(), "Reconnect failed"},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.message.dump());
    sig().fire(c.type, c.message);
    ASSERT_FALSE(errors.empty());
    // The errors add up over the loop; each case expects a different text, so a case that reported
    // nothing would find the previous one here and fail.
    EXPECT_EQ(errors.back(), c.error);
  }
  sig().fire("reconnecting", {{"attempt", 2}});
  EXPECT_EQ(statuses.back(), "Reconnecting...");
}

// Takes the peer through its exchange: offer in, answer and candidates out, candidates in, then a
// replacing offer.
TEST_F(ViewerControllerSignalingTest, OfferCreatesPeerAnswersAndTradesCandidates) {
  connect();
  sig().fire("ice-candidate", {{"candidate", {{"candidate", "candidate:1"}, {"sdpMid", "0"}}}});
  sig().fire("offer", {{"sdp", ""}});
  EXPECT_TRUE(peers.empty());  // a candidate before any offer and an empty offer are dropped

  sig().fire("offer", {{"type", "offer"}, {"sdp", "v=0 first"}});
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peer().created);
  EXPECT_EQ(peer().offer, "v=0 first");

  // Plays the part of the peer's callbacks: what they report must leave through signaling.
  peer().events.onLocalSdp("v=0 answer");
  EXPECT_EQ(sig().calls("sendAnswer").at(0)["sdp"], "v=0 answer");
  peer().events.onIceCandidate(R"({"candidate":"a=candidate:9","sdpMid":"0"})");
  const json sent = sig().calls("sendIceCandidate").at(0);
  // The candidate arrives as text and is sent as a parsed object with its fields unchanged; the
  // target stays empty on the viewer's side.
  EXPECT_EQ(sent["candidate"], (json{{"candidate", "a=candidate:9"}, {"sdpMid", "0"}}));
  EXPECT_EQ(sent["target"], "");

  sig().fire("ice-candidate", {{"candidate", {{"candidate", "candidate:2"}, {"sdpMid", "0"}}}});
  sig().fire("ice-candidate", {{"candidate", {{"candidate", ""}}}});
  sig().fire("ice-candidate", json::object());
  // One of the candidates fired so far has arrived. The empty one and the message without a
  // candidate are skipped, and the one sent before the offer was not held back for the new peer.
  ASSERT_EQ(peer().candidates.size(), 1u);
  EXPECT_EQ(peer().candidates[0], std::make_pair(std::string("candidate:2"), std::string("0")));

  // A second offer replaces the peer; the session's threads stay.
  peer().events.onInputOpen();
  ASSERT_TRUE(controller->controlWorkerRunning());
  // The old peer has to be closed, not just forgotten, while the control worker and the feedback
  // go on running for the new one.
  sig().fire("offer", {{"type", "offer"}, {"sdp", "v=0 second"}});
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_TRUE(peers[0]->closed);
  EXPECT_EQ(peers[1]->offer, "v=0 second");
  EXPECT_TRUE(controller->controlWorkerRunning());
  EXPECT_TRUE(controller->feedbackRunning());
}

// Five events count as the end of the session: two from signaling, the closed input channel, and
// the states "failed" and "disconnected".
TEST_F(ViewerControllerSignalingTest, RemoteEndsFireDisconnectedOnlyWhileRunning) {
  connect();
  sig().fire("offer", {{"sdp", "v=0"}});
  sig().fire("peer-disconnected");
  sig().fire("session-expired");
  peer().events.onInputClosed();
  peer().events.onConnectionState("closed");  // only logged
  // Four events were fired but three counted, since the state "closed" does not reach the slot.
  EXPECT_EQ(disconnectedFired, 3);
  peer().events.onConnectionState("failed");
  peer().events.onConnectionState("disconnected");
  EXPECT_EQ(disconnectedFired, 5);
  peer().events.onConnectionState("connected");
  EXPECT_TRUE(controller->connected());

  // Keep what the controller registered, then tear down: late events reach nothing.
  auto record = signalings.back();
  auto peerRecord = peers.back();
  controller->disconnect();
  EXPECT_EQ(record->disconnects, 1);
  EXPECT_TRUE(peerRecord->closed);
  record->fire("peer-disconnected");
  peerRecord->events.onInputClosed();
  peerRecord->events.onConnectionState("failed");
  // Still five: after disconnect none of the three late events may reach the owner, who would
  // otherwise be told of an end it asked for itself.
  EXPECT_EQ(disconnectedFired, 5);
  EXPECT_FALSE(controller->connected());
}

// Order and text are both checked: the capabilities go out before the cursor choice, and the
// latter follows the stored setting.
TEST_F(ViewerControllerSignalingTest, ControlChannelOpenAnnouncesCapabilitiesAndCursor) {
  SettingsData settings;
  settings.showRemoteCursor = true;
  connect(settings);
  sig().fire("offer", {{"sdp", "v=0"}});
  peer().events.onControlOpen();
  EXPECT_EQ(peer().sentOn("control-recovery"),
            (std::vector<std::string>{
                R"({"cursorShapeV1":true,"type":"viewer-capabilities","webcodecs":true})",
                R"({"show":true,"type":"toggle-cursor"})"}));
}

// An expected port of 0 means no proxy, and then the host must be empty as well. 65535 is the
// highest port accepted; 70000 would not fit in 16 bits, and "31x8" is refused as a whole, not
// read as 31.
TEST_F(ViewerControllerSignalingTest, ProxyIsUsedOnlyWithHostAndValidPort) {
  struct Case {
    std::string host, port;
    uint16_t expected;
  };
  const std::vector<Case> cases = {
      {"proxy.lan", "3128", 3128}, {"proxy.lan", "", 0},     {"", "3128", 0},
      {"proxy.lan", "31x8", 0},    {"proxy.lan", "70000", 0}, {"proxy.lan", "0", 0},
      {"proxy.lan", "-1", 0},      {"proxy.lan", "65535", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port);
    SettingsData settings;
    settings.proxyHost = c.host;
    settings.proxyPort = c.port;
    connect(settings);  // a running controller disconnects first
    EXPECT_EQ(sig().proxyPort, c.expected);
    EXPECT_EQ(sig().proxyHost, c.expected ? c.host : "");
    EXPECT_TRUE(sig().connected);
  }
  // Each connect makes a signaling link of its own. The loop leaves out the last one, which is
  // still connected, and expects one disconnect on every earlier link.
  ASSERT_EQ(signalings.size(), cases.size());
  for (size_t i = 0; i + 1 < signalings.size(); ++i) EXPECT_EQ(signalings[i]->disconnects, 1);
}

// A number where text belongs ends that handler before it has any effect: no peer is made and no
// error is shown. The exception must not reach the signaling client, and the controller goes on
// with the next message.
TEST_F(ViewerControllerSignalingTest, HandlerWithWrongFieldTypeStopsThere) {
  connect();
  sig().fire("offer", {{"sdp", 5}});
  EXPECT_TRUE(peers.empty());
  sig().fire("error", {{"reason", 5}});
  EXPECT_TRUE(errors.empty());
  sig().fire("room-joined");  // the next message is handled as usual
  EXPECT_EQ(statuses.back(), "Waiting for host...");
}

}  // namespace
}  // namespace quendix::viewer::test
