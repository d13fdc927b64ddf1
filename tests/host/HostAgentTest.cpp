// The host agent's user actions and the viewer arbiter's budget split.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/HostAgent.h"
#include "host/HostFakes.h"
#include "host/ViewerArbiter.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::FakeCapture;
using testing::LogCapture;

// Drives a HostAgent through a recording signaling link and a fake capture, and a ViewerArbiter
// through callbacks that collect what it applies. The agent tests call a user action, then compare
// the calls and relay messages that reached the link with the state left in the agent and its
// server. The log is shared between fixture and link, so it can still be read after the agent has
// dropped the link. The arbiter tests register viewers with their wishes first; rebalance then
// hands out the decisions.
class FakeSignaling : public HostSignalingLink {
 public:
  // Relay messages are kept apart from the other calls, so a test can compare the whole list of
  // calls without having to account for them.
  struct Log {
    std::vector<std::string> calls;
    std::vector<json> relayed;
  };
  explicit FakeSignaling(std::shared_ptr<Log> log, bool connected)
      : log_(std::move(log)), connected_(connected) {}
  bool isConnected() const override { return connected_; }
  std::string roomCode() const override { return "123456789"; }
  void approveConnection(const std::string& id) override { log_->calls.push_back("approve " + id); }
  void rejectConnection(const std::string& id) override { log_->calls.push_back("reject " + id); }
  void queryPresence(const std::vector<std::string>& codes) override {
    // Just the number of codes is recorded, so a query for "1" and "2" shows up as "presence 2".
    log_->calls.push_back("presence " + std::to_string(codes.size()));
  }
  void updateLanguage(const std::string& l) override { log_->calls.push_back("language " + l); }
  void updatePassword(const std::string& h) override { log_->calls.push_back("password " + h); }
  void sendRelayControl(const json& m) override { log_->relayed.push_back(m); }
  void disconnect() override { log_->calls.push_back("disconnect"); }

 private:
  std::shared_ptr<Log> log_;
  bool connected_;
};

// The capture is declared before the agent and so outlives it on destruction. The log has an
// initializer of its own and is therefore ready when the constructor body hands it to the link.
struct AgentFixture {
  explicit AgentFixture(bool withClient, bool connected = true) {
    capture.displays = {{0, 800, 600, 0, 0, true, ""}};
    agent = std::make_unique<HostAgent>(
        capture, withClient ? std::make_unique<FakeSignaling>(log, connected) : nullptr);
  }
  FakeCapture capture;
  std::shared_ptr<FakeSignaling::Log> log = std::make_shared<FakeSignaling::Log>();
  std::unique_ptr<HostAgent> agent;
};

TEST(HostAgentTest, ApprovalsAndRejectionsKeepThePermissions) {
  AgentFixture f(true);
  f.agent->approveConnection("r1", {true, true, true, true, false});
  // The second approval differs in its first and last permission, so the checks below show that it
  // replaces the stored set instead of merging with it.
  f.agent->approveConnection("r1", {false, true, false, true, true});
  ASSERT_EQ(f.agent->permissions().count("r1"), 1u);
  EXPECT_FALSE(f.agent->permissions().at("r1").allowInput);
  EXPECT_TRUE(f.agent->permissions().at("r1").extra);
  EXPECT_EQ(f.agent->lastApprovedRequestId(), "r1");
  // A rejection for an unknown request is still passed on to the link, but leaves the stored
  // permissions alone.
  f.agent->rejectConnection("never-approved");
  EXPECT_EQ(f.agent->permissions().size(), 1u);
  f.agent->rejectConnection("r1");
  EXPECT_TRUE(f.agent->permissions().empty());
  EXPECT_EQ(f.log->calls, (std::vector<std::string>{"approve r1", "approve r1",
                                                    "reject never-approved", "reject r1"}));
  EXPECT_EQ(f.agent->roomCode(), "123456789");

  AgentFixture none(false);
  // Without a link an approval has nowhere to go, and no permissions are kept for it.
  none.agent->approveConnection("r1", {});
  EXPECT_TRUE(none.agent->permissions().empty());
  EXPECT_EQ(none.agent->roomCode(), "");
}

TEST(HostAgentTest, DisconnectEndsTheSessionWithOrWithoutAClient) {
  for (bool withClient : {true, false}) {
    SCOPED_TRACE(withClient);
    AgentFixture f(withClient);
    HostServer& server = f.agent->server();
    // The test holds its own reference, so it can look at the peer after the session is gone.
    auto peer = std::make_shared<testing::FakePeer>();
    server.createSession("s1", peer, {});
    server.startStreaming("s1", false);
    f.agent->disconnectViewer("s1");
    EXPECT_FALSE(server.hasSession("s1"));
    EXPECT_TRUE(peer->closed);
    EXPECT_EQ(f.capture.stopped.size(), 1u);
    // Ending the session and stopping the capture do not depend on the link; the message to the
    // viewer does.
    if (withClient) {
      ASSERT_EQ(f.log->relayed.size(), 1u);
      // nlohmann's default object keeps its keys sorted, so comparing the dumped text is stable
      // whatever order the members were set in.
      EXPECT_EQ(
          f.log->relayed[0].dump(),
          R"({"reason":"host-disconnect","sessionId":"s1","targetViewerId":"s1","type":"disconnect-viewer"})");
    }
  }
}

TEST(HostAgentTest, TransportRoutesNeedAClientASessionAndARoute) {
  LogCapture log;
  AgentFixture f(true);
  // An empty route is dropped with a log line whose three flags tell which precondition was
  // missing.
  f.agent->sendViewerTransportRoute("s1", "");
  EXPECT_TRUE(log.has("[ROUTE-SEND] early-return signaling=1 sidEmpty=0 routeEmpty=1"));
  EXPECT_TRUE(f.log->relayed.empty());
  f.agent->sendViewerTransportRoute("s1", "relay");
  ASSERT_EQ(f.log->relayed.size(), 1u);
  EXPECT_EQ(
      f.log->relayed[0].dump(),
      R"({"route":"relay","sessionId":"s1","targetViewerId":"s1","type":"viewer-transport-route"})");
  EXPECT_TRUE(log.has("[ROUTE-SEND] sent sid=s1 route=relay"));
}

TEST(HostAgentTest, LanguagePasswordAndPresenceNeedAConnectedClient) {
  AgentFixture off(true, false);
  off.agent->setLanguage("de");
  off.agent->updatePassword("hash");
  off.agent->queryPresence({"1"});
  // The language is remembered even while the link is down, though nothing is sent.
  EXPECT_EQ(off.agent->language(), "de");
  EXPECT_TRUE(off.log->calls.empty());

  AgentFixture on(true, true);
  on.agent->setLanguage("fr");
  on.agent->updatePassword("abc123");
  on.agent->queryPresence({"1", "2"});
  EXPECT_EQ(on.log->calls,
            (std::vector<std::string>{"language fr", "password abc123", "presence 2"}));
}

TEST(HostAgentTest, StopIsRepeatable) {
  AgentFixture f(true);
  f.agent->server().createSession("s1", std::make_shared<testing::FakePeer>(), {});
  f.agent->stop();
  EXPECT_FALSE(f.agent->hasSignaling());
  EXPECT_EQ(f.agent->server().sessionCount(), 0u);
  f.agent->stop();
  // The second stop finds no link any more, so a single "disconnect" is recorded.
  EXPECT_EQ(f.log->calls, std::vector<std::string>{"disconnect"});
}

// --- arbiter

ApplyDecision wanted(uint32_t bitrate, uint32_t link, int32_t fps, bool preserve, int32_t vbv = 0) {
  ApplyDecision d;
  d.bitrateBps = bitrate;
  d.linkBitrateBps = link;
  d.fps = fps;
  d.preserve = preserve;
  d.vbvKbits = vbv;
  return d;
}

TEST(ViewerArbiterTest, BudgetModes) {
  {
    SCOPED_TRACE("floor");
    ViewerArbiter a;
    a.setBudgetBps(10000000);
    std::vector<uint32_t> got;
    for (int i = 0; i < 12; ++i) {
      a.setViewer(
          "v" + std::to_string(i + 10), wanted(4000000, 5000000, 30, true),
          [&](const ApplyDecision& d) { got.push_back(d.bitrateBps); }, 0);
    }
    a.rebalance();
    ASSERT_EQ(got.size(), 12u);
    // Scaling by the link rates would leave 4000000 * 9 / 60 = 600000 each. The viewers get 750000
    // instead, and twelve of those make 9000000, 90 % of the budget.
    for (uint32_t b : got) EXPECT_EQ(b, 750000u);
  }
  {
    SCOPED_TRACE("network-scale");
    ViewerArbiter a;
    a.setBudgetBps(20000000);
    std::vector<ApplyDecision> got;
    a.setViewer(
        "a", wanted(12000000, 15000000, 30, false, 1000),
        [&](const ApplyDecision& d) { got.push_back(d); }, 0);
    a.setViewer(
        "b", wanted(8000000, 10000000, 30, false, 1000),
        [&](const ApplyDecision& d) { got.push_back(d); }, 0);
    a.rebalance();
    ASSERT_EQ(got.size(), 2u);
    // The links ask for 15 + 10 = 25 Mbit/s and 90 % of the budget is 18, so the factor is 18 / 25
    // = 0.72. It applies to the bitrate, the link rate and the VBV size alike: 12000000 becomes
    // 8640000 and 1000 becomes 720.
    EXPECT_EQ(got[0].bitrateBps, 8640000u);
    EXPECT_EQ(got[1].bitrateBps, 5760000u);
    EXPECT_EQ(got[0].linkBitrateBps, 10800000u);
    EXPECT_EQ(got[0].vbvKbits, 720);
    a.rebalance();  // unchanged: not applied again
    EXPECT_EQ(got.size(), 2u);
  }
}

TEST(ViewerArbiterTest, EncodeTimeClampsTheFrameRate) {
  ViewerArbiter a;
  std::vector<int32_t> fps;
  a.setViewer(
      "a", wanted(5000000, 5000000, 60, false),
      [&](const ApplyDecision& d) { fps.push_back(d.fps); }, 10);
  a.setViewer(
      "b", wanted(5000000, 5000000, 60, true),
      [&](const ApplyDecision& d) { fps.push_back(d.fps); }, 8);
  a.rebalance();
  // With the last arguments taken as milliseconds per frame, both viewers at 60 would need 600 +
  // 480 = 1080 ms in each second. The preserving one keeps its 480, and the other drops to 47
  // frames or 470 ms, which makes 950 in total.
  EXPECT_EQ(fps, (std::vector<int32_t>{47, 60}));  // the preserving viewer keeps its rate
  a.removeViewer("a");
  a.removeViewer("b");
  a.rebalance();  // nobody left: nothing happens
  EXPECT_EQ(a.viewerCount(), 0u);
}

}  // namespace
}  // namespace quendix::host
