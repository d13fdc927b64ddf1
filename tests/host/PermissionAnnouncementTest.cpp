// The host's start messages read by the viewer's own dispatcher: the permission gates the
// viewer enforces must end up as the host granted them, so the two ends agree on the shape of
// the announcement and on which answers follow it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/fake/FakeClock.h"
#include "platform/Env.h"
#include "viewer/ControlTestSupport.h"

namespace quendix::host {
namespace {

using nlohmann::json;

class PermissionAnnouncementTest : public viewer::testing::ControlFixture {
 protected:
  std::vector<json> startMessages(const ViewerPermissions& rights) {
    testing::FakeCapture capture;
    capture.displays = {{0, 1920, 1080, 0, 0, true, ""}};
    testing::FakeDiscovery discovery;
    platform::FakeClock hostClock;
    platform::FakeEnv env;
    HostServerOptions o;
    o.clock = &hostClock;
    o.env = &env;
    o.discovery = &discovery;
    o.sleeper = [&hostClock](int64_t ms) {
      hostClock.advanceMs(ms);
      return true;
    };
    o.spinUntil = [&hostClock](int64_t untilUs) {
      const int64_t now = hostClock.steadyUs();
      if (untilUs > now) hostClock.advanceUs(untilUs - now);
    };
    auto server = std::make_unique<HostServer>(capture, std::move(o));
    auto peer = std::make_shared<testing::FakePeer>();
    EXPECT_TRUE(server->createSession("s1", peer, rights, "viewer-s1"));
    server->startStreaming("s1", false);
    std::vector<json> sent = peer->sent();
    server.reset();
    return sent;
  }
};

TEST_F(PermissionAnnouncementTest, TheViewersGatesFollowWhatTheHostGranted) {
  for (const bool input : {true, false}) {
    for (const bool files : {true, false}) {
      ViewerPermissions rights;
      rights.allowInput = input;
      rights.allowFileTransfer = files;
      handler = std::make_unique<viewer::ControlMessageHandler>(slots, recordingHooks(), clock);
      for (const json& m : startMessages(rights)) send(m);
      EXPECT_TRUE(handler->initialPermissionBurst()) << "input=" << input << " files=" << files;
      EXPECT_EQ(handler->canSendRemoteInput(), input) << "files=" << files;
      EXPECT_EQ(handler->isFileTransferAllowed(), files) << "input=" << input;
    }
  }
}

}  // namespace
}  // namespace quendix::host
