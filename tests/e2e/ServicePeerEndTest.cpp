// A viewer whose WebRTC peer fails while its signaling stays connected: the service ends the
// viewer's session when the peer fails, as a disconnect does (its capture targets stop, nothing
// is encoded or sent to it any more), instead of streaming on until signaling says the viewer
// left. The built service on a private Xvfb, quendix-signal and a STUN responder on loopback,
// and a ViewerController whose real peer the test closes under it: the host's data channels
// close at once, its peer connection fails when the consent checks run out (about 50 s here).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "LongRuns.h"
#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "foundation/SettingsData.h"
#include "net/WebRtcPeer.h"
#include "net/support/SignalProcess.h"
#include "platform/NetworkAdapters.h"
#include "viewer/ViewerController.h"
#include "viewer/ViewerPeerLink.h"

namespace quendix::service {
namespace {

using namespace std::chrono_literals;
using test::countIn;
using test::eventually;
using test::LoopbackStun;
using test::serviceEnv;
using test::serviceLog;
using test::Statuses;

constexpr std::chrono::milliseconds kWait = test::kEventCeiling;
// The host's peer fails some 50 s after the viewer's went away; a busy machine takes longer.
constexpr std::chrono::milliseconds kPeerFailure = 150s;
using test::kStopWithLeakScan;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The viewer's real peer, which the test can close while the controller goes on holding it
// (and its signaling connection).
class ClosablePeer final : public viewer::ViewerPeerLink {
 public:
  explicit ClosablePeer(std::unique_ptr<viewer::ViewerPeerLink> inner) : inner_(std::move(inner)) {}
  void setEvents(viewer::ViewerPeerEvents events) override { inner_->setEvents(std::move(events)); }
  bool createPeerConnection() override { return inner_->createPeerConnection(); }
  void handleOffer(const std::string& sdp) override { inner_->handleOffer(sdp); }
  void addRemoteCandidate(const std::string& candidate, const std::string& mid) override {
    inner_->addRemoteCandidate(candidate, mid);
  }
  void sendInput(const nlohmann::json& message) override { inner_->sendInput(message); }
  void sendControl(const nlohmann::json& message) override { inner_->sendControl(message); }
  bool sendClipboard(const nlohmann::json& message) override {
    return inner_->sendClipboard(message);
  }
  std::shared_ptr<channels::FileChannel> makeFileChannel() override {
    return inner_->makeFileChannel();
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<viewer::ViewerPeerLink> inner_;
};

// Without the service's peer-state slot the session streams on after "failed" until the
// viewer leaves. The host's peer takes some 50 s to call itself failed: a long run.
TEST(ServicePeerEndTest, AViewerWhosePeerFailedIsRemovedWithoutWaitingForSignaling) {
  if (!quendix::testing::longRuns()) {
    GTEST_SKIP() << "waits about a minute for the peer to fail; runs with QUENDIX_LONG_RUNS=1";
  }
  test::HighXvfb xvfb{kWidth, kHeight};
  if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  quendix::test::SignalProcess signal{{"--resume-grace-ms", "1000"}};
  ASSERT_TRUE(signal.ok()) << "quendix-signal did not start";
  LoopbackStun stun;
  ASSERT_NE(stun.port(), 0);
  test::TempDir home;
  ASSERT_FALSE(home.path().empty());
  platform::FakeNetworkAdapters adapters;

  test::ServiceProcess service(QX_SERVICE,
                               {"--signal", signal.url(), "--display", xvfb.name(), "--stun",
                                "127.0.0.1:" + std::to_string(stun.port()), "--local-address",
                                "127.0.0.1", "--auto-approve"},
                               home.path(), xvfb.name(), serviceEnv());
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);

  std::atomic<ClosablePeer*> peer{nullptr};
  std::atomic<int> frames{0};
  Statuses statuses;
  viewer::ViewerControllerDeps deps;
  deps.makePeer = [&peer]() -> std::unique_ptr<viewer::ViewerPeerLink> {
    net::WebRtcPeerConfig config;
    config.stunServers = {};
    config.localAddresses = {"127.0.0.1"};
    auto link = std::make_unique<ClosablePeer>(viewer::createWebRtcPeerLink(config));
    peer = link.get();
    return link;
  };
  deps.adapters = &adapters;
  deps.udpConfig.stunHost = "127.0.0.1";
  deps.udpConfig.stunPort = stun.port();
  deps.screenSize = [] { return viewer::ScreenSize{kWidth, kHeight}; };
  auto controller = std::make_unique<viewer::ViewerController>(std::move(deps));
  controller->slots.onStatus = [&statuses](const std::string& s) { statuses.add(s); };
  controller->slots.onError = [&statuses](const std::string& s) { statuses.add("error:" + s); };
  controller->setPrimaryFrameSink([&frames](viewer::FinalizedFrame&&) { ++frames; });
  const std::string before = serviceLog();
  const size_t peerEndsBefore = countIn(before, "ended: peer-failed");
  const size_t removedBefore = countIn(before, "Session removed");
  const size_t leftBefore = countIn(before, "ended: viewer-left");
  controller->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
  ASSERT_TRUE(statuses.waitFor("Connected")) << statuses.all();
  ASSERT_TRUE(eventually([&] { return frames > 0; }, kWait)) << "no video";
  ASSERT_NE(peer.load(), nullptr);

  // The peer goes; the controller and its signaling connection stay.
  peer.load()->close();
  EXPECT_TRUE(eventually(
      [&] { return countIn(serviceLog(), "ended: peer-failed") > peerEndsBefore; }, kPeerFailure))
      << "the session was kept after its peer failed";
  // Removed as a disconnect removes it: its stream stopped, the peer closed.
  EXPECT_TRUE(
      eventually([&] { return countIn(serviceLog(), "Session removed") > removedBefore; }, kWait));
  EXPECT_EQ(countIn(serviceLog(), "ended: viewer-left"), leftBefore);

  controller->disconnect();
  controller.reset();
  EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(kWait));
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0);
}

}  // namespace
}  // namespace quendix::service
