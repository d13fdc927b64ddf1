// Two real captures of a two-monitor Xvfb: the further display's datagrams leave through the
// primary target's socket with display slot 1, both displays reach the viewer's one port, and
// a NACK naming display 1 resends that display's cached datagram unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TwoMonitorXvfb.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "host_send/RepairService.h"
#include "net/VideoPacketHeader.h"
#include "platform/UdpSocket.h"

namespace quendix::host {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;

// Runs in a fixed order: X server and painted picture, viewer socket, session with its primary
// target, multi-monitor start, then receive, NACK and teardown. Each ASSERT guards a precondition
// of the steps after it.
TEST(MultiMonitorXvfbTest, BothDisplaysReachOnePortAndRepairsFollowTheSlot) {
  quendix::testing::TwoMonitorXvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "two RandR monitors could not be set up";
  // Set before the capture API is created, because captures connect to whichever display DISPLAY
  // names when they start.
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  quendix::testing::MonitorPainter painter(xvfb.name());
  ASSERT_TRUE(painter.ok());
  painter.paint(0xff0000, 0x0000ff);

  std::unique_ptr<CaptureApi> capture = createFlatCaptureApi();
  const std::vector<DisplayInfo> displays = capture->CaptureListDisplays();
  ASSERT_EQ(displays.size(), 2u);

  // Port 0 lets the system pick a free port, so the real number has to be read back from
  // localAddress() before the host can be aimed at it.
  auto viewer = platform::UdpSocket::open();
  ASSERT_TRUE(viewer && viewer->bind(*platform::SocketAddress::parse("127.0.0.1", 0)));
  const uint16_t viewerPort = viewer->localAddress()->port;

  auto server = std::make_unique<HostServer>(*capture);
  auto peer = std::make_shared<FakePeer>();
  ASSERT_TRUE(server->createSession("a", peer, {}, "a"));
  server->startStreaming("a", false);
  // Stays -1 if the session is not found or has no primary capture, which the check below turns
  // into a failure.
  int32_t primaryCapture = -1;
  server->withSession("a", [&](HostSession& s) { primaryCapture = s.primaryCaptureId; });
  ASSERT_GE(primaryCapture, 0);
  ASSERT_TRUE(capture->CaptureSetUdpTargetAddress(primaryCapture, "a", "127.0.0.1", viewerPort));

  server->startMultiMonitor("a");
  const auto active = peer->ofType("multimonitor-active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["displays"].size(), 2u);
  EXPECT_EQ(active[0]["displays"][1]["logicalId"], 1);
  EXPECT_EQ(active[0]["displays"][1]["width"], 1920);

  // Both slots arrive on the one port; remember display 1's first data shards.
  std::set<uint8_t> slots;
  // Ordered by sequence, so rbegin() later yields the highest frame number seen.
  std::map<uint16_t, std::vector<uint8_t>> slot1Shard0;  // frame sequence -> datagram
  std::vector<uint8_t> buffer(2048);
  int step = 0;
  // Repaints about every 100 ms so the captures keep seeing changes, and hands each datagram to
  // `done`. Returns true at the first one `done` accepts, false once the limit passes.
  const auto receiveFor = [&](std::chrono::milliseconds limit, const auto& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto nextPaint = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      if (std::chrono::steady_clock::now() >= nextPaint) {
        ++step;
        // Odd steps paint the bright pair, even steps the darker one, so two successive steps
        // never paint the same picture.
        painter.paint((step % 2) ? 0xff0000 : 0xc00000, (step % 2) ? 0x0000ff : 0x0000c0);
        nextPaint = std::chrono::steady_clock::now() + 100ms;
      }
      // The short wait bounds how long a silent socket can delay the next repaint or the deadline
      // check.
      if (!viewer->waitReadable(20ms)) continue;
      for (;;) {
        const auto r = viewer->recvFrom(buffer);
        if (r.status != platform::UdpSocket::RecvStatus::kOk) break;
        // Copies only the r.size bytes received, since the buffer is reused by the next read.
        if (done(std::vector<uint8_t>(buffer.begin(), buffer.begin() + r.size))) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(receiveFor(30s,
                         [&](const std::vector<uint8_t>& d) {
                           const auto h = net::VideoPacketHeader::read(d.data(), d.size());
                           if (!h || (h->flags & net::kVideoFlagAudio)) return false;
                           slots.insert(h->slot());
                           // Parity and later shards are skipped because the NACK below asks for
                           // data index 0, so the kept bytes must be that very shard.
                           if (h->slot() == 1 && !h->isParity() && h->shardIndex == 0)
                             slot1Shard0[h->frameSeq] = d;
                           return slots.count(0) == 1 && slots.count(1) == 1 &&
                                  !slot1Shard0.empty();
                         }))
      << "slots seen: " << slots.size();
  EXPECT_EQ(slots, (std::set<uint8_t>{0, 1}));

  const auto [seq, original] = *slot1Shard0.rbegin();
  RepairService repair;
  const nlohmann::json nack{{"frameSeq", seq}, {"dataIndices", {0}}, {"displayIndex", 1}};
  ASSERT_EQ(server->serveFurtherDisplayNack("a", repair, nack), RepairService::Outcome::kQueued);
  // The first copy was already read from the socket, so a match here is a second transmission.
  // Fresh frames keep arriving meanwhile and are passed over by the full byte comparison.
  EXPECT_TRUE(receiveFor(10s, [&](const std::vector<uint8_t>& d) { return d == original; }))
      << "the repair of display 1's frame " << seq << " did not arrive unchanged";
  // The main display is not a further display: its NACKs take the main route.
  EXPECT_EQ(server->serveFurtherDisplayNack(
                "a", repair,
                nlohmann::json{{"frameSeq", seq}, {"dataIndices", {0}}, {"displayIndex", 0}}),
            RepairService::Outcome::kUnknownDisplay);

  // The heartbeat's steps on real targets: pressure readings, then the policy (off: no limit).
  server->refreshSenderPressure("a");
  ApplyDecision grant;
  grant.fps = 30;
  server->noteSessionGrant("a", grant, true);
  server->applyDisplayCadence("a", "heartbeat");

  // The further displays' targets stop while the server still exists, and the server goes before
  // the capture object it was built on.
  server->stopSecondaryTargets("a");
  server.reset();
}

}  // namespace
}  // namespace quendix::host
