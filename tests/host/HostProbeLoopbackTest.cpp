// The bandwidth probe on loopback: a viewer stand-in punches the host's target socket, counts
// the probe datagrams, and answers (or not); the governor's pin reaches the target's sender.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/Env.h"
#include "platform/UdpSocket.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::FakeCapture;
using testing::FakePeer;
using testing::LogCapture;

// Set on the thread that hands the host a viewer's answer, while it does.
thread_local bool tAnswering = false;

// Counts probe datagrams as the viewer's probe measurement reads them.
class ProbeResponder {
 public:
  ProbeResponder() : socket_(platform::UdpSocket::open()) {
    EXPECT_TRUE(socket_->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
    socket_->setReceiveBuffer(4 << 20);
  }
  ~ProbeResponder() { stop(); }
  uint16_t port() const { return socket_->localAddress()->port; }
  void punch(uint16_t hostPort) {
    const uint8_t p[] = {'Q', 'X', 'H', 'P'};
    socket_->sendTo(*platform::SocketAddress::parse("127.0.0.1", hostPort), p);
  }
  void start(std::shared_ptr<UdpSender> sender) {
    sender_ = std::move(sender);
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // The next train to count: its total and burst (the start-up probe's by default).
  void expect(int trainTotal, int trainBurst) {
    std::lock_guard lock(mutex_);
    total = burst = sustained = badSize = badFields = outOfOrder = 0;
    pausedAtBurst = pausedAtSustained = false;
    total_ = trainTotal;
    burst_ = trainBurst;
    expectIndex_ = 0;
  }

  // Called from the receiving thread when the train's last datagram arrives, as the viewer
  // answers then.
  void onTrainEnd(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    onTrainEnd_ = std::move(fn);
  }

  std::atomic<int> burst{0}, sustained{0}, badSize{0}, badFields{0}, outOfOrder{0};
  std::atomic<bool> pausedAtBurst{false}, pausedAtSustained{false};
  std::atomic<int> total{0};
  // The host's route check, once one arrived.
  std::optional<net::RouteCheckNonce> routeCheck() {
    std::lock_guard lock(checkMutex_);
    return check_;
  }

 private:
  std::mutex checkMutex_;
  std::optional<net::RouteCheckNonce> check_;
  void run() {
    std::array<uint8_t, 2048> buf{};
    while (running_) {
      std::lock_guard lock(mutex_);
      if (!socket_->waitReadable(std::chrono::milliseconds(20))) continue;
      const auto got = socket_->recvFrom(buf);
      if (got.status == platform::UdpSocket::RecvStatus::kOk) {
        if (auto nonce = net::parseRouteCheck(buf.data(), got.size)) {
          std::lock_guard lock(checkMutex_);
          check_ = nonce;
          continue;
        }
      }
      if (got.status != platform::UdpSocket::RecvStatus::kOk || got.size < 1 || buf[0] != 0xFE) {
        continue;
      }
      if (got.size != 1232) ++badSize;
      const int phase = buf[1];
      const int index = buf[2] | buf[3] << 8;
      const int totalField = buf[4] | buf[5] << 8;
      const int burstField = buf[6] | buf[7] << 8;
      bool filler = true;
      for (size_t i = 8; i < got.size; ++i) filler = filler && buf[i] == 0xAA;
      if (totalField != total_ || burstField != burst_ || !filler ||
          (phase == 1) != (index < burst_) || (phase != 1 && phase != 2)) {
        ++badFields;
      }
      if (index != expectIndex_) ++outOfOrder;
      expectIndex_ = index + 1;
      if (phase == 1 && burst++ == 0) pausedAtBurst = sender_->controls().probePaused.load();
      if (phase == 2 && sustained++ == 0) {
        pausedAtSustained = sender_->controls().probePaused.load();
      }
      ++total;
      if (index == total_ - 1 && onTrainEnd_) onTrainEnd_();
    }
  }

  std::mutex mutex_;  // between a new expectation and the receiving thread
  int total_ = 656;
  int burst_ = 131;
  int expectIndex_ = 0;
  std::function<void()> onTrainEnd_;
  std::shared_ptr<platform::UdpSocket> socket_;
  std::shared_ptr<UdpSender> sender_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class HostProbeLoopbackTest : public ::testing::Test {
 protected:
  HostProbeLoopbackTest() { capture.displays = {{0, 1280, 720, 0, 0, true, ""}}; }

  // A streaming session whose route was learnt from the responder's punch.
  void startSession() {
    HostServerOptions o;
    o.env = &env;
    o.timings.probeInitialIdrGuardMs = 300;
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->createSession("s1", peer, {});
    server->startStreaming("s1", false);
    FakeCapture::Target* t = capture.target(1, "s1");
    ASSERT_NE(t, nullptr);
    sender = t->sender;
    responder.start(sender);
    ASSERT_TRUE(server->onUdpEndpointAck(
        "s1", {{"address", "127.0.0.1"}, {"port", responder.port()}, {"transportEpoch", 0}}));
    responder.punch(static_cast<uint16_t>(t->port));
    std::optional<net::RouteCheckNonce> check;
    ASSERT_TRUE(eventually([&] { return (check = responder.routeCheck()).has_value(); }));
    ASSERT_TRUE(server->onUdpRouteCheck("s1", testing::routeCheckAnswer(*check)));
  }

  void expectFullProbe() {
    ASSERT_TRUE(eventually([&] { return responder.total == 656; }));
    EXPECT_EQ(responder.burst, 131);
    EXPECT_EQ(responder.sustained, 525);
    EXPECT_EQ(responder.badSize, 0);
    EXPECT_EQ(responder.badFields, 0);
    EXPECT_EQ(responder.outOfOrder, 0);
    EXPECT_TRUE(responder.pausedAtBurst);
    EXPECT_TRUE(responder.pausedAtSustained);
    ASSERT_TRUE(eventually([&] { return !sender->controls().probePaused.load(); }));
    EXPECT_EQ(peer->ofType("rtt-ping").size(), 3u);
  }

  platform::FakeEnv env;
  FakeCapture capture;
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
  ProbeResponder responder;
  std::shared_ptr<UdpSender> sender;
  std::unique_ptr<HostServer> server;
};

TEST_F(HostProbeLoopbackTest, AnAnsweredProbePinsTheTierAndTheSenderFollows) {
  LogCapture log;
  startSession();
  expectFullProbe();
  // The viewer's report of a path of about 5.5 Mbit/s; the reference governor says which tier
  // that must give.
  const json response = {{"type", "probe-response"},
                         {"burstBps", 9000000.0},
                         {"sustainedBps", 5500000.0},
                         {"packets", 656},
                         {"designedSustainedBps", 25872000.0}};
  platform::FakeClock refClock;
  CongCtrl reference(refClock, {});
  reference.reset();
  reference.setMedianRtt(50);
  reference.markProbeRunning();
  (void)reference.onProbeResult(9000000.0, 5500000.0, 656, 656, 25872000.0);
  const int32_t expectedTier = reference.getTierIndex();
  ASSERT_GT(expectedTier, 0);

  server->onProbeResponse("s1", response);
  server->onProbeResponse("s1", response);  // a repeat is only acknowledged
  EXPECT_EQ(peer->ofType("probe-ack").size(), 2u);
  int32_t tier = -1;
  ApplyDecision last;
  server->withSession("s1", [&](HostSession& s) {
    tier = s.congCtrl.getTierIndex();
    last = s.congCtrl.lastDecision();
  });
  EXPECT_EQ(tier, expectedTier);
  EXPECT_TRUE(eventually(
      [&] { return sender->controls().pacingRateBps.load() == last.linkBitrateBps; }));
  EXPECT_EQ(sender->controls().fecPercent.load(), static_cast<uint32_t>(last.fecPercent));
  EXPECT_NE(sender->controls().pacingRateBps.load(), 1000000000u);
  EXPECT_TRUE(log.has("[ACTION-SUMMARY sid=s1 src=probe-response]"));
  EXPECT_TRUE(log.has("PROBE-SEND sid=s1 phase=startup"));
  server.reset();
}

// A settled session on a healthy path reprobes beside the video: the sender is never paused,
// the waiting frames stay, and the viewer is asked for no keyframe.
TEST_F(HostProbeLoopbackTest, AReprobeOnAHealthyPathNeitherPausesNorFlushes) {
  LogCapture log;
  startSession();
  expectFullProbe();
  server->withSession("s1", [](HostSession& s) { s.congCtrl.setMedianRtt(10); });
  server->onProbeResponse("s1", {{"type", "probe-response"},
                                 {"burstBps", 40000000.0},
                                 {"sustainedBps", 25000000.0},
                                 {"packets", 656}});
  StartupState state = StartupState::Created;
  server->withSession("s1", [&](HostSession& s) { state = s.congCtrl.startupState(); });
  ASSERT_EQ(state, StartupState::Settled);

  FakeCapture::Target* t = capture.target(1, "s1");
  ASSERT_NE(t, nullptr);
  const uint8_t bytes[64] = {};
  t->queue->enqueue(bytes, sizeof bytes, {});
  t->queue->enqueue(bytes, sizeof bytes, {});
  const int keyframes = t->keyframes;
  const ProbePlan plan = planProbe(1, 50, true);
  responder.expect(plan.total, plan.burst);
  server->withSession("s1", [](HostSession& s) { s.congCtrl.beginReprobe(); });
  ASSERT_TRUE(server->startProbe("s1", 1));
  ASSERT_TRUE(eventually([&] { return responder.total == plan.total; }));
  ASSERT_TRUE(eventually([&] { return log.has("PROBE-ALONGSIDE-EXIT sid=s1"); }));
  EXPECT_EQ(responder.badFields, 0);
  EXPECT_FALSE(responder.pausedAtBurst);
  EXPECT_FALSE(responder.pausedAtSustained);
  EXPECT_TRUE(log.has("PROBE-ALONGSIDE sid=s1 phase=reprobe"));
  EXPECT_FALSE(log.has("PROBE-PAUSE sid=s1 phase=reprobe"));
  EXPECT_FALSE(sender->controls().probePaused.load());
  EXPECT_EQ(t->queue->snapshotStats().framesWaiting, 2u);
  EXPECT_EQ(t->queue->snapshotStats().framesFlushedByProbe, 0u);
  EXPECT_FALSE(sender->controls().idrRecoveryRequested.load());
  EXPECT_EQ(t->keyframes, keyframes);
  server.reset();
}

// The viewer answers the moment the train's last datagram arrives, which may be before the
// host's probe thread has done anything after sending it (here it is held until the answer is
// in). A train that ran beside the video is still answered with the video counted: the path
// carried both.
TEST_F(HostProbeLoopbackTest, AnAnswerOnTheLastDatagramCountsTheVideoBesideTheTrain) {
  LogCapture log;
  // Once the train is out, the probe thread's next look at the target waits for the answer.
  auto trainStarted = std::make_shared<std::atomic<bool>>(false);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  capture.onGetTargetSender = [trainStarted, answered] {
    if (!*trainStarted || *answered || tAnswering) return;
    (void)eventually([&] { return answered->load(); }, std::chrono::seconds(5));
  };
  startSession();
  expectFullProbe();
  server->withSession("s1", [](HostSession& s) { s.congCtrl.setMedianRtt(10); });
  server->onProbeResponse("s1", {{"type", "probe-response"},
                                 {"burstBps", 40000000.0},
                                 {"sustainedBps", 25000000.0},
                                 {"packets", 656}});
  FakeCapture::Target* t = capture.target(1, "s1");
  ASSERT_NE(t, nullptr);

  // Video all along: small frames through the target's real queue and sender.
  std::atomic<bool> feeding{true};
  std::thread video([&] {
    const std::vector<uint8_t> frame(4000, 0x11);
    while (feeding) {
      t->queue->enqueue(frame.data(), static_cast<uint32_t>(frame.size()), {});
      (void)t->queue->runOnce(std::chrono::milliseconds(5));
    }
  });
  constexpr double kProbeAloneBps = 6000000.0;
  const ProbePlan plan = planProbe(1, 50, true);
  responder.expect(plan.total, plan.burst);
  responder.onTrainEnd([this, answered, total = plan.total, alone = kProbeAloneBps] {
    tAnswering = true;
    server->onProbeResponse("s1", {{"type", "probe-response"},
                                   {"burstBps", 30000000.0},
                                   {"sustainedBps", alone},
                                   {"packets", total}});
    tAnswering = false;
    *answered = true;
  });
  server->withSession("s1", [](HostSession& s) { s.congCtrl.beginReprobe(); });
  ASSERT_TRUE(server->startProbe("s1", 1));
  ASSERT_TRUE(eventually([&] { return responder.burst > 0; }));
  *trainStarted = true;
  ASSERT_TRUE(eventually([&] { return log.has("PROBE-ALONGSIDE-EXIT sid=s1"); }));
  feeding = false;
  video.join();
  ASSERT_TRUE(eventually([&] { return answered->load(); }));
  // A starved machine may run the whole train (a quarter of a second) without giving the video
  // thread a turn. Such a train says nothing of what the answer counts, and a second reprobe
  // so soon after is not read (the quiet after a probe).
  const std::string exit = log.matching("PROBE-ALONGSIDE-EXIT sid=s1");
  const size_t at = exit.find("video=");
  ASSERT_NE(at, std::string::npos) << exit;
  if (std::stod(exit.substr(at + 6)) <= 0) {
    GTEST_SKIP() << "no video went beside the train on this busy machine: " << exit;
  }
  EXPECT_TRUE(log.has("PROBE-ALONGSIDE sid=s1 phase=reprobe"));
  EXPECT_TRUE(log.has("PROBE-ALONGSIDE-RESULT sid=s1"));
  double capacity = 0;
  server->withSession("s1", [&](HostSession& s) { capacity = s.congCtrl.getCapacity(); });
  EXPECT_GT(capacity, kProbeAloneBps);
  server.reset();
}

TEST_F(HostProbeLoopbackTest, AnUnansweredProbePinsTheBestTierAfterTheTimeout) {
  LogCapture log;
  startSession();
  expectFullProbe();
  ASSERT_TRUE(eventually([&] { return log.has("[ACTION-SUMMARY sid=s1 src=probe-timeout]"); }));
  std::string name;
  ApplyDecision last;
  server->withSession("s1", [&](HostSession& s) {
    name = s.congCtrl.getTierName();
    last = s.congCtrl.lastDecision();
  });
  EXPECT_EQ(name, "WAN-10");
  // The decision reaches the sender with the capture's next pass.
  EXPECT_TRUE(eventually(
      [&] { return sender->controls().pacingRateBps.load() == last.linkBitrateBps; }));
  EXPECT_EQ(sender->controls().fecPercent.load(), static_cast<uint32_t>(last.fecPercent));
  server.reset();
}

}  // namespace
}  // namespace quendix::host
