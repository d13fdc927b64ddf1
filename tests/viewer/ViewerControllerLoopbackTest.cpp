// A ViewerController on the real signaling client and WebRTC peer, against the built
// quendix-signal on loopback and a scripted host: join, approval, re-join, offer and answer,
// the input channel's announcements on the host's side, and a clean teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "net/SignalingClient.h"
#include "net/WebRtcPeer.h"
#include "net/WebRtcTestSupport.h"
#include "net/support/EventRecorder.h"
#include "net/support/SignalProcess.h"
#include "platform/NetworkAdapters.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kCode = "418027365";
constexpr std::chrono::milliseconds kWait = 20s;

// Returns an empty string for a non-object, a missing key or a value that is not a string.
// Handlers can therefore compare the result with viewerId without a throw on an odd message.
std::string textOf(const json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

net::WebRtcPeerConfig loopbackPeerConfig() {
  net::WebRtcPeerConfig config;
  config.stunServers = {};
  config.localAddresses = {"127.0.0.1"};
  return config;
}

// The host's side: its signaling client and offering peer, crossed under one lock that the
// test clears before it tears them down.
class ScriptedHost {
 public:
  // Registers the recorder and the two handlers that feed the viewer's answer and candidates to
  // the peer. Both check under the mutex that a peer exists and that the message carries the
  // current viewerId, so anything that arrives before offerTo or after the teardown is dropped.
  explicit ScriptedHost(const std::string& url) : client(url) {
    events.attach(client, {"open", "room-created", "connection-request", "viewer-joined",
                           "viewer-left", "error"});
    client.on("answer", [this](const json& m) {
      std::lock_guard lock(mutex);
      if (peer && textOf(m, "viewerId") == viewerId) peer->handleAnswer(textOf(m, "sdp"));
    });
    client.on("ice-candidate", [this](const json& m) {
      std::lock_guard lock(mutex);
      auto it = m.find("candidate");
      if (!peer || it == m.end() || textOf(m, "viewerId") != viewerId) return;
      peer->addRemoteCandidate(textOf(*it, "candidate"), textOf(*it, "sdpMid"));
    });
  }
  // Moves the peer out under the lock but destroys it after the lock is released, since `gone` is
  // declared outside the inner block. Handlers that run meanwhile see a null peer and return, and
  // destroying the peer cannot block against a handler that waits for the mutex.
  ~ScriptedHost() {
    std::unique_ptr<net::WebRtcPeer> gone;
    {
      std::lock_guard lock(mutex);
      gone = std::move(peer);
    }
  }

  // Builds the offering peer for `viewer`; its offer and candidates go out through the client.
  bool offerTo(const std::string& viewer) {
    // The callbacks are set before createPeerConnection, so neither the offer nor an early
    // candidate can be missed.
    auto created = std::make_unique<net::WebRtcPeer>(true, loopbackPeerConfig());
    log.attach(*created);
    created->onLocalSdp = [this](const std::string& sdp) {
      client.send(json{{"type", "offer"}, {"sdp", sdp}, {"targetViewerId", viewerId}});
    };
    created->onIceCandidate = [this](const std::string& text) {
      // The non-throwing form of parse: malformed text gives a discarded JSON value instead of an
      // exception inside the peer's callback.
      client.sendIceCandidate(json::parse(text, nullptr, false), viewerId);
    };
    // Ownership moves into `peer` below, so the raw pointer is kept for the last call. That call
    // runs without the lock but after viewerId is set: the offer it triggers reads viewerId for
    // its target, and an answer that comes back finds the peer in place.
    net::WebRtcPeer* raw = created.get();
    {
      std::lock_guard lock(mutex);
      viewerId = viewer;
      peer = std::move(created);
    }
    return raw->createPeerConnection();
  }

  net::SignalingClient client;
  quendix::test::EventRecorder events;
  net::test::PeerRecorder log;
  std::mutex mutex;
  std::unique_ptr<net::WebRtcPeer> peer;
  std::string viewerId;
};

// Collects the status texts from whichever thread fires the slot and lets the test thread wait for
// one of them.
class Statuses {
 public:
  void add(const std::string& s) {
    std::lock_guard lock(mutex_);
    texts_.push_back(s);
    changed_.notify_all();
  }
  // Searches the whole history, not just the newest text, so a status that came before the call
  // still counts. Returns false once kWait has passed without a match.
  bool waitFor(const std::string& s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, kWait, [&] { return std::find(texts_.begin(), texts_.end(), s) != texts_.end(); });
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

// Plays both ends of one session. Each step waits for the one before it, because the host can
// approve only a request it has seen and can offer only to a viewer id it has been given.
TEST(ViewerControllerLoopbackTest, JoinsThroughApprovalAndOpensTheSession) {
  quendix::test::SignalProcess server;
  ASSERT_TRUE(server.ok()) << "quendix-signal did not start";
  ScriptedHost host(server.url());
  host.client.connect();
  // The recorder gives back an event of type "absent" when the wait runs out, so that comparison
  // is the timeout check throughout this test.
  ASSERT_NE(host.events.waitFor("open", 1, kWait).type, "absent");
  host.client.send(json{{"type", "create-room"},
                        {"code", kCode},
                        {"hostName", "Desk"},
                        {"ownerToken", std::string(64, '7')}});
  ASSERT_NE(host.events.waitFor("room-created", 1, kWait).type, "absent");

  platform::FakeNetworkAdapters adapters;
  ViewerControllerDeps deps;
  // The viewer's real peer gets the same loopback-only config as the host's, so both ends offer
  // addresses that can reach each other.
  deps.makePeer = [] { return createWebRtcPeerLink(loopbackPeerConfig()); };
  deps.adapters = &adapters;
  deps.udpConfig.stunHost = "127.0.0.1";
  deps.screenSize = [] { return ScreenSize{1920, 1080}; };
  auto controller = std::make_unique<ViewerController>(std::move(deps));
  Statuses statuses;
  std::atomic<int> identities{0};
  controller->slots.onStatus = [&](const std::string& s) { statuses.add(s); };
  controller->slots.onHostIdentity = [&](const std::string&, const std::string&) { ++identities; };
  controller->connect(server.url(), kCode, "Ann", SettingsData{}, "", "");

  const auto request = host.events.waitFor("connection-request", 1, kWait);
  ASSERT_NE(request.type, "absent");
  ASSERT_TRUE(statuses.waitFor("Waiting for approval..."));
  // The request id comes from the recorded event and is what ties the approval to this viewer's
  // join.
  host.client.approveConnection(textOf(request.payload, "requestId"));
  const auto joined = host.events.waitFor("viewer-joined", 1, kWait);
  ASSERT_NE(joined.type, "absent");
  ASSERT_TRUE(statuses.waitFor("Approved — joining..."));

  // The viewer id to aim the offer at is known only from viewer-joined, after the approved
  // re-join; the host uses it as targetViewerId and to filter the answers.
  ASSERT_TRUE(host.offerTo(textOf(joined.payload, "viewerId")));
  ASSERT_TRUE(statuses.waitFor("Connected"));
  // The clipboard channel may speak first (its state line); count only the two channels checked
  // here.
  const auto countOn = [&](const std::string& channel) {
    return std::count_if(host.log.messages.begin(), host.log.messages.end(),
                         [&](const auto& m) { return m.channel == channel; });
  };
  ASSERT_TRUE(host.log.waitUntil(
      [&] { return countOn("input") >= 2 && countOn("control-recovery") >= 2; }, kWait));
  std::vector<std::string> onInput, onControl;
  {
    // Messages may still be arriving on the peer's side, so the log is copied into the two lists
    // under its mutex.
    std::lock_guard lock(host.log.mutex);
    for (const auto& m : host.log.messages) {
      const std::string s = m.channel + ":" + textOf(m.json, "type");
      if (m.channel == "input") onInput.push_back(s);
      if (m.channel == "control-recovery") onControl.push_back(s);
    }
  }
  // The two channels open in either order; each keeps its own order.
  const std::vector<std::string> input = {"input:viewer-screen", "input:quality-mode"};
  const std::vector<std::string> control = {"control-recovery:viewer-capabilities",
                                            "control-recovery:toggle-cursor"};
  EXPECT_EQ(onInput, input);
  EXPECT_EQ(onControl, control);
  EXPECT_TRUE(controller->connected());
  EXPECT_TRUE(controller->controlWorkerRunning());

  // Only the first two texts are checked by position. The waits above have shown that the later
  // ones came, but not at which index.
  const std::vector<std::string> texts = statuses.texts();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], "Connecting...");
  EXPECT_EQ(texts[1], "Joining room...");

  // Disconnect must have joined every thread by the time it returns, and a second call must be
  // harmless.
  controller->disconnect();
  EXPECT_FALSE(controller->anyThreadJoinable());
  controller->disconnect();
  // The slots capture `statuses` and `identities` by reference, and both are declared after the
  // controller, so they would be destroyed before it at the end of the scope. Ending the
  // controller here keeps them alive for as long as a slot could fire.
  controller.reset();
  // Shows the teardown from the host's side: the server has to tell it that the viewer is gone.
  EXPECT_NE(host.events.waitFor("viewer-left", 1, kWait).type, "absent");
  EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(kWait));
}

}  // namespace
}  // namespace quendix::viewer
