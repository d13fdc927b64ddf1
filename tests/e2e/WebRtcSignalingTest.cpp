// End to end through the built quendix-signal process: a host and a viewer meet in a room, trade
// their WebRTC offer, answer and candidates through the server, use all six data channels in
// both directions, and part with "leave-room" and a clean close of both peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/SignalingClient.h"
#include "net/WebRtcPeer.h"
#include "net/WebRtcTestSupport.h"
#include "net/support/EventRecorder.h"
#include "net/support/SignalProcess.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using PeerRecorder = net::test::PeerRecorder;

constexpr const char* kCode = "418027365";
// A ceiling for ICE, DTLS and SCTP under the sanitizers, never a time they must take: a loaded
// machine stretches them.
constexpr std::chrono::milliseconds kWait = 120s;

const std::vector<std::string> kHostEvents = {"open",          "room-created", "connection-request",
                                              "viewer-joined", "answer",       "ice-candidate",
                                              "viewer-left",   "error"};
const std::vector<std::string> kViewerEvents = {
    "open",  "waiting-approval", "connection-approved", "connection-rejected",
    "offer", "ice-candidate",    "peer-disconnected",   "error"};

// What the host and viewer controllers wire between a peer and its signaling client. Peer slots
// and client handlers run on library threads, so every crossing takes this one lock and stops
// once unlinked; that keeps them off objects the test is tearing down.
class Bridge {
 public:
  struct Links {
    WebRtcPeer* hostPeer = nullptr;
    WebRtcPeer* viewerPeer = nullptr;
    SignalingClient* hostClient = nullptr;
    SignalingClient* viewerClient = nullptr;
    std::string viewerId;
  };

  void link(Links links) {
    std::lock_guard lock(mutex_);
    links_ = std::move(links);
  }
  void unlink() { link({}); }
  template <typename Fn>
  void with(Fn fn) {
    std::lock_guard lock(mutex_);
    fn(links_);
  }

 private:
  std::mutex mutex_;
  Links links_;
};

// A text member or "": what the server relays is outside input, and a throw on a client's io
// thread would end the whole test run rather than fail one check.
std::string textOf(const json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The {candidate, sdpMid} object of an "ice-candidate" message, applied to `peer`.
void applyCandidate(WebRtcPeer* peer, const json& message) {
  if (peer == nullptr || !message.is_object()) return;
  auto it = message.find("candidate");
  if (it == message.end()) return;
  peer->addRemoteCandidate(textOf(*it, "candidate"), textOf(*it, "sdpMid"));
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

class WebRtcSignalingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()) << "quendix-signal did not start"; }

  ~WebRtcSignalingTest() override {
    bridge.unlink();
    hostPeer.reset();
    viewerPeer.reset();
    viewerClient.reset();
    hostClient.reset();
  }

  json waitHost(const std::string& type, size_t n = 1) { return waitOn(hostEvents, type, n); }
  json waitViewer(const std::string& type, size_t n = 1) { return waitOn(viewerEvents, type, n); }

  // The host registers the room; the viewer asks to join, the host approves and the viewer joins
  // again with the approved request, as the viewer controller does. Returns the viewer's id.
  std::string admitViewer() {
    hostClient = std::make_unique<SignalingClient>(server.url());
    hostEvents.attach(*hostClient, kHostEvents);
    hostClient->connect();
    waitHost("open");
    hostClient->createRoom(kCode, "Desk", "", std::string(64, '7'));
    EXPECT_EQ(textOf(waitHost("room-created"), "code"), kCode);

    viewerClient = std::make_unique<SignalingClient>(server.url());
    viewerEvents.attach(*viewerClient, kViewerEvents);
    SignalingClient* client = viewerClient.get();
    viewerClient->on("open", [this, client](const json& payload) {
      viewerEvents.add("open", payload);
      client->joinRoom(kCode, "Ann", false, "", "", "");
    });
    viewerClient->connect();
    waitViewer("waiting-approval");
    const json request = waitHost("connection-request");
    EXPECT_EQ(textOf(request, "viewerId"), viewerClient->sessionId());
    hostClient->approveConnection(textOf(request, "requestId"));
    const std::string requestId = textOf(waitViewer("connection-approved"), "requestId");
    EXPECT_EQ(requestId, textOf(request, "requestId"));
    viewerClient->joinRoom(kCode, "Ann", true, requestId, "", "");
    return textOf(waitHost("viewer-joined"), "viewerId");
  }

  // Both peers, their slots sending through the signaling clients and the clients' handlers
  // feeding the peers. The host's offer goes out when its connection is built.
  bool connectPeers(const std::string& viewerId) {
    WebRtcPeerConfig config;
    config.stunServers = {};  // no outside network here
    config.localAddresses = {"127.0.0.1"};
    hostPeer = std::make_unique<WebRtcPeer>(true, config);
    viewerPeer = std::make_unique<WebRtcPeer>(false, config);
    hostLog.attach(*hostPeer);
    viewerLog.attach(*viewerPeer);

    hostPeer->onLocalSdp = [this](const std::string& sdp) {
      bridge.with([&](Bridge::Links& l) {
        if (l.hostClient == nullptr) return;
        l.hostClient->send(json{{"type", "offer"}, {"sdp", sdp}, {"targetViewerId", l.viewerId}});
      });
    };
    hostPeer->onIceCandidate = [this](const std::string& text) {
      const json candidate = json::parse(text, nullptr, false);
      bridge.with([&](Bridge::Links& l) {
        if (l.hostClient != nullptr) l.hostClient->sendIceCandidate(candidate, l.viewerId);
      });
    };
    viewerPeer->onLocalSdp = [this](const std::string& sdp) {
      bridge.with([&](Bridge::Links& l) {
        if (l.viewerClient != nullptr) l.viewerClient->sendAnswer(sdp);
      });
    };
    viewerPeer->onIceCandidate = [this](const std::string& text) {
      const json candidate = json::parse(text, nullptr, false);
      bridge.with([&](Bridge::Links& l) {
        if (l.viewerClient != nullptr) l.viewerClient->sendIceCandidate(candidate, "");
      });
    };

    viewerClient->on("offer", [this](const json& message) {
      viewerEvents.add("offer", message);
      bridge.with([&](Bridge::Links& l) {
        if (l.viewerPeer != nullptr) (void)l.viewerPeer->handleOffer(textOf(message, "sdp"));
      });
    });
    viewerClient->on("ice-candidate", [this](const json& message) {
      viewerEvents.add("ice-candidate", message);
      bridge.with([&](Bridge::Links& l) { applyCandidate(l.viewerPeer, message); });
    });
    hostClient->on("answer", [this](const json& message) {
      hostEvents.add("answer", message);
      bridge.with([&](Bridge::Links& l) {
        if (l.hostPeer == nullptr || textOf(message, "viewerId") != l.viewerId) return;
        l.hostPeer->handleAnswer(textOf(message, "sdp"));
      });
    });
    hostClient->on("ice-candidate", [this](const json& message) {
      hostEvents.add("ice-candidate", message);
      bridge.with([&](Bridge::Links& l) {
        if (textOf(message, "viewerId") == l.viewerId) applyCandidate(l.hostPeer, message);
      });
    });

    bridge.link({hostPeer.get(), viewerPeer.get(), hostClient.get(), viewerClient.get(), viewerId});
    return viewerPeer->createPeerConnection() && hostPeer->createPeerConnection();
  }

  quendix::test::SignalProcess server;
  quendix::test::EventRecorder hostEvents;
  quendix::test::EventRecorder viewerEvents;
  PeerRecorder hostLog;
  PeerRecorder viewerLog;
  Bridge bridge;
  std::unique_ptr<SignalingClient> hostClient;
  std::unique_ptr<SignalingClient> viewerClient;
  std::unique_ptr<WebRtcPeer> hostPeer;
  std::unique_ptr<WebRtcPeer> viewerPeer;

 private:
  static json waitOn(quendix::test::EventRecorder& events, const std::string& type, size_t n) {
    auto event = events.waitFor(type, n, kWait);
    EXPECT_NE(event.type, "absent") << "no \"" << type << "\" within " << kWait.count() << " ms";
    return event.payload;
  }
};

// One message as the receiver should see it, keyed by channel and kind: each direction sends
// one of each, so a message on the wrong channel, of the wrong kind or altered shows up as a
// difference between the two maps.
using Received = std::map<std::string, PeerRecorder::Message>;

std::string keyOf(const PeerRecorder::Message& m) {
  return m.channel + (m.binary ? " binary" : " text");
}

Received sendOneOfEach(WebRtcPeer& from, const std::string& direction) {
  Received sent;
  auto text = [&](const std::string& channel, json message) {
    message["direction"] = direction;  // a message reflected back would name the wrong sender
    PeerRecorder::Message m{channel, message, {}, false};
    sent[keyOf(m)] = m;
    return message;
  };
  auto bytes = [&](const std::string& channel, std::vector<uint8_t> data) {
    PeerRecorder::Message m{channel, nullptr, std::move(data), true};
    sent[keyOf(m)] = m;
    return sent[keyOf(m)].bytes;
  };
  from.sendInput(text("input", {{"type", "mouse-move"}, {"x", 640}, {"y", 360}}));
  from.sendControl(text("control-recovery", {{"type", "request-keyframe"}, {"frame", 65535}}));
  from.sendFile(text("file-transfer", {{"type", "file-start"}, {"name", "ölçü.txt"}}));
  EXPECT_TRUE(
      from.sendClipboard(text("clipboard", {{"type", "clipboard-sync"}, {"text", "héllo"}})));
  EXPECT_TRUE(from.sendCursorShape(text("cursor-shape", {{"type", "cursor-shape"}, {"id", 7}})));
  // Binary is carried only where the peer has a send for it; "encoded-video" has none (the
  // video goes over UDP), so that channel is checked by its opening alone.
  const std::vector<uint8_t> file =
      bytes("file-transfer", pattern(4096, static_cast<uint8_t>(direction.size())));
  from.sendFileBinary(file.data(), file.size());
  const std::vector<uint8_t> cursor = bytes("cursor-shape", pattern(1024, 0xA5));
  EXPECT_TRUE(from.sendCursorShapeBinary(cursor.data(), cursor.size()));
  return sent;
}

TEST_F(WebRtcSignalingTest, PeersMeetThroughTheServerAndUseAllSixChannelsBothWays) {
  const std::string viewerId = admitViewer();
  ASSERT_FALSE(viewerId.empty()) << "the viewer was not admitted";
  ASSERT_EQ(viewerId, viewerClient->sessionId());

  ASSERT_TRUE(connectPeers(viewerId)) << "the WebRTC stack is unavailable";
  ASSERT_TRUE(hostLog.waitOpenAll(kWait)) << "host channels did not all open";
  ASSERT_TRUE(viewerLog.waitOpenAll(kWait)) << "viewer channels did not all open";
  ASSERT_TRUE(hostLog.waitState({"connected"}, kWait));
  ASSERT_TRUE(viewerLog.waitState({"connected"}, kWait));

  std::vector<std::string> all = {"clipboard",     "control-recovery", "cursor-shape",
                                  "encoded-video", "file-transfer",    "input"};
  for (PeerRecorder* log : {&hostLog, &viewerLog}) {
    std::lock_guard lock(log->mutex);
    std::vector<std::string> opened = log->opened;
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, all);
  }

  // The whole negotiation went through the server: one offer and one answer, and loopback
  // candidates relayed each way (the host's tagged with the viewer they came from).
  EXPECT_EQ(viewerEvents.count("offer"), 1u);
  EXPECT_EQ(hostEvents.count("answer"), 1u);
  auto hasLoopbackCandidate = [](const quendix::test::EventRecorder& events) {
    for (const auto& event : events.events()) {
      if (event.type != "ice-candidate") continue;
      const auto it = event.payload.find("candidate");
      if (it != event.payload.end() &&
          textOf(*it, "candidate").find(" 127.0.0.1 ") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(hasLoopbackCandidate(hostEvents));
  EXPECT_TRUE(hasLoopbackCandidate(viewerEvents));
  for (const auto& event : hostEvents.events()) {
    if (event.type == "ice-candidate") {
      EXPECT_EQ(textOf(event.payload, "viewerId"), viewerId);
    }
  }

  struct Direction {
    const char* name;
    WebRtcPeer* from;
    PeerRecorder* to;
  };
  for (const Direction& d : {Direction{"host to viewer", hostPeer.get(), &viewerLog},
                             Direction{"viewer to host", viewerPeer.get(), &hostLog}}) {
    SCOPED_TRACE(d.name);
    const size_t before = d.to->messageCount();
    const Received sent = sendOneOfEach(*d.from, d.name);
    ASSERT_TRUE(
        d.to->waitUntil([&] { return d.to->messages.size() >= before + sent.size(); }, kWait))
        << "only " << d.to->messageCount() - before << " of " << sent.size() << " arrived";
    std::lock_guard lock(d.to->mutex);
    Received received;
    for (size_t i = before; i < d.to->messages.size(); ++i) {
      const PeerRecorder::Message& m = d.to->messages[i];
      EXPECT_EQ(received.count(keyOf(m)), 0u) << "twice: " << keyOf(m);
      received[keyOf(m)] = m;
    }
    ASSERT_EQ(received.size(), sent.size());
    for (const auto& [key, expected] : sent) {
      SCOPED_TRACE(key);
      auto it = received.find(key);
      ASSERT_NE(it, received.end()) << "missing";
      EXPECT_EQ(it->second.json, expected.json);
      EXPECT_EQ(it->second.bytes, expected.bytes);
    }
  }

  // The viewer leaves the room; the server tells the host at once (a lost socket would wait out
  // the resume grace and say "timeout"), and the host ends its peer, which the viewer hears as
  // its "input" channel closing.
  viewerClient->disconnect();
  const json left = waitHost("viewer-left");
  EXPECT_EQ(textOf(left, "viewerId"), viewerId);
  EXPECT_EQ(textOf(left, "reason"), "client-disconnect");
  bridge.unlink();
  hostPeer->close();
  EXPECT_TRUE(viewerLog.waitUntil([&] { return viewerLog.inputClosed == 1; }, kWait))
      << "the viewer did not see the host's channels close";
  viewerPeer->close();
  EXPECT_TRUE(WebRtcPeer::waitForClosedPeers(kWait)) << "a peer did not shut down";
  {
    std::lock_guard lock(hostLog.mutex);
    EXPECT_EQ(hostLog.inputClosed, 0) << "no slot runs after close()";
  }

  hostClient->disconnect();
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace quendix::net
