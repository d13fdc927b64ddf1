/*
 * Drives a real signaling client against a scripted WebSocket server in the same process and
 * checks both directions: the exact text the client sends, and the handlers and session state that
 * incoming frames lead to. The fixture records the client's events and hands it a timer whose
 * queue the test owns, so a scheduled resume stays pending until a test runs it. Many tests end
 * their input with a "marker" frame: messages are handled in order, so once the marker is
 * recorded, the frames before it have been dealt with and state or counts can be read. The last
 * test does without the fixture, because it needs TLS servers and a proxy.
 */
#include <gtest/gtest.h>

#include <thread>

#include "net/SignalingClient.h"
#include "net/support/ConnectProxy.h"
#include "net/support/EventRecorder.h"
#include "net/support/ManualTimer.h"
#include "net/support/ScriptServer.h"
#include "net/support/TestCerts.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::vector<std::string> kEvents = {
    "open", "disconnected", "reconnecting", "reconnect-failed", "error", "room-joined", "marker"};

// A client on a scripted server, with every handler recorded and resumes held by hand.
class SignalingClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without a listening
  // server.
  void SetUp() override { ASSERT_TRUE(server.ok()); }

  // The client owns its timer, but the timer works on the shared queue, so the test can still
  // count and run tasks. Handlers are attached before the caller can connect, so no early event is
  // missed.
  std::unique_ptr<SignalingClient> makeClient(const std::string& url) {
    auto client =
        std::make_unique<SignalingClient>(url, std::make_unique<test::ManualTimer>(timers));
    events.attach(*client, kEvents);
    return client;
  }

  // Connects and waits until the server and the client both see the socket open.
  signal::ConnectionId connectOpen(SignalingClient& client) {
    // Both counts are taken before connecting, which lets a test call this again: with one
    // connection already seen, it waits for the second and is not satisfied by the first.
    const size_t serverOpened = server.openCount();
    const size_t clientOpened = events.count("open");
    client.connect();
    auto id = server.waitOpen(serverOpened + 1);
    // Non-fatal checks, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. If no connection came, the caller gets id 0.
    EXPECT_TRUE(id.has_value());
    EXPECT_NE(events.waitFor("open", clientOpened + 1).type, "absent");
    return id.value_or(0);
  }

  test::LogCapture log{"Signaling"};  // first: outlives every client
  test::ScriptServer server;
  // Shared between the test and the timers of its clients, so the queue outlives any one client.
  std::shared_ptr<test::ManualTimer::Queue> timers = std::make_shared<test::ManualTimer::Queue>();
  test::EventRecorder events;
};

// Frames are compared as text, not as parsed JSON, so field names, key order and left-out fields
// are all pinned. The keys come out in alphabetical order because nlohmann's default object type
// is a sorted map.
TEST_F(SignalingClientTest, BuildersSendExactBytes) {
  auto client = makeClient(server.url());
  // If this frame were queued instead of dropped, it would arrive first and shift every comparison
  // below.
  client->joinRoom("111111111", "lost", false, "", "", "");  // before open: dropped silently
  connectOpen(*client);
  EXPECT_TRUE(log.contains("Connected to " + server.url()));

  client->joinRoom("123456789", "Ann", false, "", "", "");
  // C3 AB is one UTF-8 character and must arrive as these two raw bytes, not as an escape. The
  // optional fields appear here because they are filled; in the call above they are empty and left
  // out.
  client->joinRoom("123456789", "Zo\xC3\xAB", true, "r-1", "QUJD", "987654321");
  client->sendAnswer("v=0\r\n");
  client->sendIceCandidate(
      json{{"candidate", "a=candidate:1 1 UDP 1 127.0.0.1 9 typ host"}, {"sdpMid", "0"}}, "");
  // A target viewer id adds targetViewerId to the frame, while the empty one above leaves the key
  // out.
  client->sendIceCandidate(json{{"sdpMid", "m"}, {"candidate", "c"}}, "v-1");
  client->sendPasswordAttempt("ab12");
  client->approveConnection("r1");
  client->rejectConnection("r2");
  client->queryPresence({"222222222", "111111111"});
  client->updateLanguage("tr");
  // An empty hash is sent as an explicit null here, whereas createRoom with an empty hash omits
  // the key altogether.
  client->updatePassword("");
  client->updatePassword("abc");
  client->createRoom("123456789", "Desk", "", "tok");
  client->createRoom("123456789", "Desk", "h", "tok");
  client->sendRelayControl(json{
      {"type", "udp-relay-bound"}, {"allocationId", "5"}, {"transportEpoch", 2}, {"ackStatus", 0}});
  client->sendRelayControl(json{{"type", "disconnect-viewer"}, {"sessionId", "v"}});
  // This call and the next are refused by the client itself: an offer is not a relay control type,
  // and a message without a type is not one either. Neither may reach the server.
  client->sendRelayControl(json{{"type", "offer"}, {"sdp", "x"}});
  client->sendRelayControl(json{{"sdp", "x"}});
  // Sent last so that a wrongly accepted relay message would take the seventeenth place, where the
  // marker is expected.
  client->send(json{{"type", "marker"}});

  const std::vector<std::string> expected = {
      R"({"code":"123456789","platform":"windows","skipApproval":false,"type":"join-room","viewerName":"Ann"})",
      "{\"code\":\"123456789\",\"platform\":\"windows\",\"requestId\":\"r-1\",\"skipApproval\":"
      "true,"
      "\"type\":\"join-room\",\"viewerAvatar\":\"QUJD\",\"viewerCode\":\"987654321\","
      "\"viewerName\":\"Zo\xC3\xAB\"}",
      R"({"sdp":"v=0\r\n","type":"answer"})",
      R"({"candidate":{"candidate":"a=candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"0"},"type":"ice-candidate"})",
      R"({"candidate":{"candidate":"c","sdpMid":"m"},"targetViewerId":"v-1","type":"ice-candidate"})",
      R"({"passwordHash":"ab12","type":"password-attempt"})",
      R"({"requestId":"r1","type":"approve-connection"})",
      R"({"requestId":"r2","type":"reject-connection"})",
      R"({"codes":["222222222","111111111"],"type":"query-presence"})",
      R"({"language":"tr","type":"update-language"})",
      R"({"passwordHash":null,"type":"update-password"})",
      R"({"passwordHash":"abc","type":"update-password"})",
      R"({"code":"123456789","hostName":"Desk","ownerToken":"tok","type":"create-room"})",
      R"({"code":"123456789","hostName":"Desk","ownerToken":"tok","passwordHash":"h","type":"create-room"})",
      R"({"ackStatus":0,"allocationId":"5","transportEpoch":2,"type":"udp-relay-bound"})",
      R"({"sessionId":"v","type":"disconnect-viewer"})",
      R"({"type":"marker"})",
  };
  const auto frames = server.waitFrames(expected.size());
  // Fatal, because the loop below indexes frames by the length of the expected list.
  ASSERT_EQ(frames.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].text, expected[i]);
  }
  EXPECT_TRUE(log.contains("Relay control send rejected: invalid type=offer"));
  EXPECT_TRUE(log.contains("Relay control send rejected: invalid type="));
}

// Handlers are found by the exact type string, so another case or a trailing space finds none. The
// input also holds broken JSON and a throwing handler, and the marker at its end shows that
// neither stops later messages.
TEST_F(SignalingClientTest, DispatchesByExactType) {
  auto client = makeClient(server.url());
  std::vector<json> offers;
  std::vector<json> untyped;
  client->on("offer", [&](const json& m) { offers.push_back(m); });
  // The empty name receives valid JSON that has no string type: an object without the key, an
  // array, and an object whose type is a number.
  client->on("", [&](const json& m) { untyped.push_back(m); });
  client->on("boom", [](const json&) { throw std::runtime_error("handler failure"); });
  const auto id = connectOpen(*client);
  for (const char* frame :
       {R"({"type":"offer","sdp":"x"})", R"({"type":"Offer","sdp":"y"})",
        R"({"type":"offer ","sdp":"z"})", "not json {", R"({"sdp":"w"})", R"({"type":"boom"})",
        "[1,2]", R"({"type":7})", R"({"type":"marker"})"}) {
    server.send(id, frame);
  }
  ASSERT_NE(events.waitFor("marker").type, "absent");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["sdp"], "x");
  // The braces build different things: a list of string-keyed pairs becomes an object, while {1,
  // 2} becomes an array.
  EXPECT_EQ(untyped, (std::vector<json>{json{{"sdp", "w"}}, json{1, 2}, json{{"type", 7}}}));
  EXPECT_TRUE(log.contains("Invalid JSON: not json {"));
  EXPECT_TRUE(log.contains("no handler for: Offer"));
  EXPECT_TRUE(log.contains("no handler for: offer "));
  EXPECT_TRUE(log.contains("<< offer"));
  EXPECT_TRUE(log.contains("dispatching handler for: offer"));
  EXPECT_TRUE(log.contains("handler done for: offer"));
  EXPECT_TRUE(client->isConnected()) << "a throwing handler keeps the connection";
}

TEST_F(SignalingClientTest, DeepMessagesNeverReachTheHandlers) {
  auto client = makeClient(server.url());
  std::vector<json> offers;
  client->on("offer", [&](const json& m) { offers.push_back(m); });
  const auto id = connectOpen(*client);
  // The depth counts the arrays only. The surrounding object is one more level, so 63 arrays make
  // 64 levels and pass, while 64 arrays make 65 and are dropped.
  auto nested = [](size_t depth) {
    return R"({"type":"offer","sdp":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    size_t depth;
    bool delivered;
  };
  for (const Case& c : {Case{60000, false}, Case{64, false}, Case{63, true}}) {
    SCOPED_TRACE(c.depth);
    // Both counts are read before sending, so each case checks its own change: plus one offer for
    // depth 63, none for the other two.
    const size_t before = offers.size();
    const size_t markers = events.count("marker");
    server.send(id, nested(c.depth));
    server.send(id, R"({"type":"marker"})");
    ASSERT_NE(events.waitFor("marker", markers + 1).type, "absent");
    EXPECT_EQ(offers.size(), before + (c.delivered ? 1 : 0));
  }
  // The log gives the size, not the content. For 60000 that is 22 characters before the brackets,
  // 120000 brackets and the closing brace, 120023 bytes.
  EXPECT_TRUE(log.contains("Message nested deeper than 64 levels dropped (" +
                           std::to_string(nested(60000).size()) + " bytes)"));
  EXPECT_TRUE(client->isConnected());
}

// Session id, room code and role come from the server's messages. A missing code or role leaves
// the old value in place, but a room-joined without a session id clears the id, and that decides
// how a later loss is treated.
TEST_F(SignalingClientTest, SessionStateFromServerMessages) {
  auto client = makeClient(server.url());
  const auto id = connectOpen(*client);
  server.send(id, R"({"type":"room-created","sessionId":"h-1","code":"123456789"})");
  server.send(id, R"({"type":"marker"})");
  ASSERT_NE(events.waitFor("marker", 1).type, "absent");
  EXPECT_EQ(client->sessionId(), "h-1");
  EXPECT_EQ(client->roomCode(), "123456789");
  EXPECT_EQ(client->role(), "host");
  server.send(id, R"({"type":"reconnected"})");  // no role, no code: both unchanged
  server.send(id, R"({"type":"room-joined"})");  // no session id: empty, role viewer
  server.send(id, R"({"type":"marker"})");
  ASSERT_NE(events.waitFor("marker", 2).type, "absent");
  EXPECT_EQ(client->roomCode(), "123456789");
  EXPECT_EQ(client->sessionId(), "");
  EXPECT_EQ(client->role(), "viewer");
  // Without a session an unrequested close is "disconnected", not a resume.
  server.drop(id);
  EXPECT_NE(events.waitFor("disconnected").type, "absent");
  EXPECT_EQ(events.count("reconnecting"), 0u);
  // No resume may be armed either, since there is no session id to resume with.
  EXPECT_EQ(timers->scheduledCount(), 0u);
  EXPECT_FALSE(client->isConnected());
}

// An error is terminal in two ways: sessionExpired ends the session at any time, and certain
// reasons end it while the client is resuming. The reason is taken from "reason", then "message",
// then the fallback "terminal-error". A terminal error raises "reconnect-failed" in place of
// "error" and clears the session; any other leaves the session alone.
TEST_F(SignalingClientTest, TerminalErrorTable) {
  struct Case {
    const char* frame;
    // The same room-closed frame is an ordinary error when false and terminal when true, as the
    // first two rows show.
    bool resuming;
    const char* failedReason;  // nullptr: the "error" handler sees it and the session stays
    const char* logLine;
  };
  const Case cases[] = {
      {R"({"type":"error","reason":"room-closed"})", false, nullptr, nullptr},
      {R"({"type":"error","reason":"room-closed"})", true, "room-closed",
       "Terminal reconnect failure: room-closed — scheduling fresh bootstrap (inReconnect=1)"},
      {R"({"type":"error","reason":"session-not-found"})", true, "session-not-found", nullptr},
      {R"({"type":"error","reason":"session-expired"})", true, "session-expired", nullptr},
      {R"({"type":"error","reason":"room-not-found"})", true, "room-not-found", nullptr},
      {R"({"type":"error","reason":"auth-rejected"})", true, "auth-rejected", nullptr},
      {R"({"type":"error","reason":"rate-limited"})", true, nullptr, nullptr},
      {R"({"type":"error","message":"auth-rejected"})", true, "auth-rejected", nullptr},
      {R"({"type":"error","sessionExpired":true})", false, "terminal-error",
       "Terminal reconnect failure: unknown — scheduling fresh bootstrap (inReconnect=0)"},
      {R"({"type":"error","message":"x","sessionExpired":true})", false, "x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frame) + (c.resuming ? " resuming" : ""));
    // Clearing lets each case wait for a first event of its kind, although the recorder is shared
    // by all of them.
    events.clear();
    auto client = makeClient(server.url());
    auto id = connectOpen(*client);
    server.send(id, R"({"type":"room-joined","sessionId":"s-1"})");
    ASSERT_NE(events.waitFor("room-joined").type, "absent");
    if (c.resuming) {
      // The main socket is lost (a resume is pending on the held timer), then a fresh connect
      // brings a new main socket while the client still counts as resuming.
      server.drop(id);
      ASSERT_NE(events.waitFor("reconnecting").type, "absent");
      id = connectOpen(*client);
      ASSERT_TRUE(client->isReconnecting());
    }
    server.send(id, c.frame);
    // Follows the tested frame, so the zero counts below are read after that frame has been
    // handled.
    server.send(id, R"({"type":"marker"})");
    ASSERT_NE(events.waitFor("marker").type, "absent");
    if (c.failedReason) {
      // A zero timeout is enough: the marker came after the error, so the event must already be
      // recorded.
      EXPECT_EQ(events.waitFor("reconnect-failed", 1, 0ms).payload,
                (json{{"reason", c.failedReason}}));
      EXPECT_EQ(events.count("error"), 0u);
      EXPECT_EQ(client->sessionId(), "");
      EXPECT_FALSE(client->isReconnecting());
    } else {
      EXPECT_EQ(events.count("reconnect-failed"), 0u);
      EXPECT_EQ(events.count("error"), 1u);
      EXPECT_EQ(client->sessionId(), "s-1");
    }
    if (c.logLine) {
      EXPECT_TRUE(log.contains(c.logLine));
    }
  }
}

// Leaving is announced only when the client is a viewer and holds a session id. The host and the
// viewer without an id close the socket without a word.
TEST_F(SignalingClientTest, LeaveRoomOnlyForAViewerWithASession) {
  struct Case {
    const char* name;
    const char* frame;
    bool sendsLeave;
  };
  const Case cases[] = {
      {"viewer", R"({"type":"room-joined","sessionId":"s-9"})", true},
      {"host", R"({"type":"room-created","sessionId":"h-9","code":"123456789"})", false},
      {"viewer without session", R"({"type":"room-joined"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server lives through all cases, so frames and closes are measured from where the
    // previous case ended.
    const size_t framesBefore = server.frames().size();
    const size_t closedBefore = server.closedCount();
    auto client = makeClient(server.url());
    const auto id = connectOpen(*client);
    server.send(id, c.frame);
    server.send(id, R"({"type":"marker"})");
    ASSERT_NE(events.waitFor("marker", events.count("marker") + 1).type, "absent");
    client->disconnect();
    // A second leave-room from this call would break the exact frame count below.
    client->disconnect();  // harmless
    // The leave frame is sent ahead of the close, so once the server has seen the close, its frame
    // list is complete for this case.
    ASSERT_TRUE(server.waitClosed(closedBefore + 1));
    const auto frames = server.frames();
    if (c.sendsLeave) {
      ASSERT_EQ(frames.size(), framesBefore + 1);
      EXPECT_EQ(frames.back().text,
                R"({"reason":"client-disconnect","sessionId":"s-9","type":"leave-room"})");
      EXPECT_TRUE(log.contains("Sent leave-room for session=s-9"));
    } else {
      EXPECT_EQ(frames.size(), framesBefore);
    }
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->sessionId(), "");
  }
  EXPECT_EQ(events.count("disconnected"), 0u) << "a wanted close raises nothing";
}

// A bad scheme is reported in the log alone: connect raises no event, and disconnect must still
// work on a client that never had a socket.
TEST_F(SignalingClientTest, InvalidUrlIsLoggedAndLeavesTheClientIdle) {
  auto client = makeClient("htp://127.0.0.1/");
  client->connect();
  // Gives an unwanted event from another thread time to show up before the list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.contains("Error: Invalid WebSocket URL scheme: htp://127.0.0.1/"));
  EXPECT_FALSE(client->isConnected());
  EXPECT_TRUE(events.events().empty());
  client->disconnect();
}

// The first client goes through the proxy and must still accept the server's certificate by name;
// the second goes direct and must refuse a certificate made for another host, although its CA is
// trusted.
TEST(SignalingClientTlsTest, WssThroughProxyAndWrongHostFailsBeforeOpen) {
  test::LogCapture log("Signaling");
  test::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  test::ScriptServer good(certs.serverCert(), certs.serverKey());
  test::ScriptServer wrong(certs.wrongHostCert(), certs.wrongHostKey());
  test::ConnectProxy proxy;
  ASSERT_TRUE(good.ok() && wrong.ok());
  {
    // Declared before the client, so it is still there while the client shuts down at the end of
    // the block.
    test::EventRecorder events;
    SignalingClient client(good.url("localhost"));
    events.attach(client, kEvents);
    client.setTrustedCaFile(certs.caFile());
    client.setProxy("127.0.0.1", proxy.port());
    client.connect();
    ASSERT_NE(events.waitFor("open").type, "absent");
    EXPECT_TRUE(log.contains("Using proxy: 127.0.0.1:" + std::to_string(proxy.port())));
    client.joinRoom("123456789", "Ann", false, "", "", "");
    // A frame that arrives shows the tunnel carries data after the handshake, not just the
    // connection.
    EXPECT_EQ(good.waitFrames(1).size(), 1u);
  }
  {
    test::EventRecorder events;
    SignalingClient client(wrong.url("localhost"));
    events.attach(client, kEvents);
    client.setTrustedCaFile(certs.caFile());
    client.setProxy("127.0.0.1", 0);  // port 0: no proxy
    client.connect();
    ASSERT_NE(events.waitFor("disconnected").type, "absent");
    EXPECT_EQ(events.count("open"), 0u);
    // The server did not see an open either: the client gave up during TLS, before a WebSocket
    // existed.
    EXPECT_EQ(wrong.openCount(), 0u);
  }
  // One target in all: the first client used the proxy and the second, with port 0, went round it.
  EXPECT_EQ(proxy.targets().size(), 1u);
}

}  // namespace
}  // namespace quendix::net
