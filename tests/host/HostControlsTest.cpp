// The host user's switches acting on a viewer's stream: the agent's toggles, a viewer approved
// without video or input, and the per-target rate lines of the diagnostics pass, against a
// stand-in capture registry and fake peers.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "host/HostAgent.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "host_send/UdpSender.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::FakeCapture;
using testing::FakePeer;
using testing::LogCapture;
using Pauses = std::vector<std::tuple<int32_t, std::string, bool>>;

// Hands out the target's sender the way the process's capture API does: a new non-owning
// handle on every call.
class BorrowingCapture : public FakeCapture {
 public:
  std::shared_ptr<UdpSender> CaptureGetTargetSender(int32_t id, const std::string& sid) override {
    std::shared_ptr<UdpSender> owned = FakeCapture::CaptureGetTargetSender(id, sid);
    if (!owned) return nullptr;
    return std::shared_ptr<UdpSender>(owned.get(), [](UdpSender*) {});
  }
};

class HostControlsTest : public ::testing::Test {
 protected:
  HostControlsTest() {
    capture.displays = {{0, 1920, 1080, 0, 0, true, "M0"}, {1, 1280, 1024, 1920, 0, false, "M1"}};
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    o.sleeper = [this](int64_t ms) {
      clock.advanceMs(ms);
      return true;
    };
    agent = std::make_unique<HostAgent>(capture, nullptr, std::move(o));
    HostServer& s = agent->server();
    s.lifecycleOptions.startWorkers = false;
    s.setTargetCadence = [](int32_t, const std::string&, uint32_t) {};
    s.setTargetPaused = [this](int32_t id, const std::string& target, bool paused) {
      pauses.emplace_back(id, target, paused);
    };
  }
  ~HostControlsTest() override { agent.reset(); }

  std::shared_ptr<FakePeer> stream(const std::string& sid, const ViewerPermissions& rights = {}) {
    auto peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(agent->server().createSession(sid, peer, rights, sid));
    agent->server().startStreaming(sid, false);
    return peer;
  }
  int32_t primary(const std::string& sid) {
    int32_t id = -1;
    agent->server().withSession(sid, [&](HostSession& s) { id = s.primaryCaptureId; });
    return id;
  }

  platform::FakeClock clock;
  platform::FakeEnv env;
  BorrowingCapture capture;
  std::unique_ptr<HostAgent> agent;
  Pauses pauses;
};

// Each switch of the host's user, through the agent, acts on the stream at once and tells the
// viewer; a second press undoes it.
TEST_F(HostControlsTest, TheAgentsSwitchesPauseTheStreamAndTellTheViewer) {
  LogCapture log;
  auto peer = stream("a");
  const int32_t id = primary("a");
  ASSERT_GE(id, 0);
  EXPECT_TRUE(pauses.empty()) << "a viewer approved with video starts unpaused";
  peer->clear();

  agent->toggleVideo("a");
  EXPECT_EQ(pauses, (Pauses{{id, "a", true}}));
  agent->toggleAudio("a");
  agent->toggleFileTransfer("a");
  agent->toggleInputControl("a");
  std::vector<std::string> said;
  for (const json& m : peer->sent()) said.push_back(m.dump());
  EXPECT_EQ(said, (std::vector<std::string>{R"({"paused":true,"type":"view-paused"})",
                                            R"({"type":"audio-stopped"})",
                                            R"({"enabled":false,"type":"file-transfer-permission"})",
                                            R"({"granted":false,"type":"input-control"})"}));
  bool input = true, video = false, muted = false, files = true;
  agent->server().withSession("a", [&](HostSession& s) {
    input = s.inputAllowed;
    video = s.videoPaused;
    muted = s.audioMuted;
    files = s.fileTransferAllowed;
  });
  EXPECT_FALSE(input);
  EXPECT_TRUE(video);
  EXPECT_TRUE(muted);
  EXPECT_FALSE(files);
  EXPECT_TRUE(log.has("Video paused for session a"));
  EXPECT_TRUE(log.has("File transfer blocked for session a"));
  EXPECT_TRUE(log.has("Input control revoked for a"));

  agent->toggleVideo("a");
  EXPECT_EQ(pauses, (Pauses{{id, "a", true}, {id, "a", false}}));
  // Unknown sessions change nothing.
  agent->toggleVideo("nobody");
  agent->toggleAudio("nobody");
  agent->toggleFileTransfer("nobody");
  agent->toggleInputControl("nobody");
  EXPECT_EQ(pauses.size(), 2u);
}

// A viewer approved with video and input unticked: its targets start paused (further displays
// too) and the start messages say so.
TEST_F(HostControlsTest, AViewerApprovedWithoutVideoOrInputStartsPaused) {
  ViewerPermissions rights;
  rights.allowVideo = false;
  rights.allowInput = false;
  auto peer = stream("a", rights);
  const int32_t id = primary("a");
  ASSERT_GE(id, 0);
  EXPECT_EQ(pauses, (Pauses{{id, "a", true}}));
  ASSERT_EQ(peer->ofType("input-control").size(), 1u);
  EXPECT_EQ(peer->ofType("input-control")[0].dump(), R"({"granted":false,"type":"input-control"})");
  ASSERT_EQ(peer->ofType("view-paused").size(), 1u);
  EXPECT_EQ(peer->ofType("view-paused")[0].dump(), R"({"paused":true,"type":"view-paused"})");

  agent->server().startMultiMonitor("a");
  int32_t furtherId = -1;
  agent->server().withSession("a", [&](HostSession& s) {
    ASSERT_EQ(s.secondaryTargets.size(), 1u);
    furtherId = s.secondaryTargets[0].captureId;
  });
  EXPECT_EQ(pauses, (Pauses{{id, "a", true}, {furtherId, "a_d1", true}}));

  // Switched on by the host's user: every target resumes.
  agent->toggleVideo("a");
  EXPECT_EQ(pauses.back(), std::make_tuple(furtherId, std::string("a_d1"), false));

  // With full rights nothing is paused and input is granted outright.
  pauses.clear();
  auto other = stream("b");
  EXPECT_TRUE(pauses.empty());
  ASSERT_EQ(other->ofType("input-control").size(), 1u);
  EXPECT_EQ(other->ofType("input-control")[0].dump(), R"({"granted":true,"type":"input-control"})");
  EXPECT_TRUE(other->ofType("view-paused").empty());
}

// Two diagnostics windows each report their own bytes, though the capture hands out a new
// handle of the same sender on every call.
TEST_F(HostControlsTest, EachDiagnosticsWindowReportsItsOwnBytes) {
  LogCapture log;
  HostServer& s = agent->server();
  s.lifecycleOptions.diagIntervalMs = 5000;
  stream("a");
  FakeCapture::Target* t = capture.target(primary("a"), "a");
  ASSERT_NE(t, nullptr);
  SenderCounters& c = t->sender->counters();
  s.withSession("a", [](HostSession& x) {
    x.workers.diagRunning = true;
    x.workers.diagGeneration = 1;
  });
  ASSERT_TRUE(s.diagPass("a", 1));  // starting points
  c.dataBytesSent += 6250000;       // 10 Mbit/s over 5 s
  c.parityBytesSent += 625000;      // 1 Mbit/s
  c.sendErrors += 3;
  ASSERT_TRUE(s.diagPass("a", 1));
  c.dataBytesSent += 3125000;  // 5 Mbit/s
  c.parityBytesSent += 312500;
  c.sendErrors += 1;
  ASSERT_TRUE(s.diagPass("a", 1));
  ASSERT_TRUE(s.diagPass("a", 1));  // nothing sent

  std::vector<std::string> wires;
  std::istringstream lines(log.matching("[Diag scope=target sid=a] WIRE["));
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("[Diag scope=target sid=a] WIRE[");
    wires.push_back(line.substr(at, line.find(" retx") - at));
  }
  EXPECT_EQ(wires, (std::vector<std::string>{
                       "[Diag scope=target sid=a] WIRE[video=0.0Mbps fec=0.0Mbps(0%)",
                       "[Diag scope=target sid=a] WIRE[video=10.0Mbps fec=1.0Mbps(9%)",
                       "[Diag scope=target sid=a] WIRE[video=5.0Mbps fec=0.5Mbps(9%)",
                       "[Diag scope=target sid=a] WIRE[video=0.0Mbps fec=0.0Mbps(0%)"}));
  s.withSession("a", [](HostSession& x) { x.workers.diagRunning = false; });
}

}  // namespace
}  // namespace quendix::host
