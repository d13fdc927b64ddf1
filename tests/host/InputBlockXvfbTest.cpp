// The host's input block and blank screen on a private Xvfb: the server's own (physical)
// pointer and keyboard are switched off while XTest input still moves the pointer; every path
// that ends a session or a request switches them back on; a process that dies blocked leaves a
// record the next start recovers from; Xvfb has no DPMS, so a blank is refused once in the log
// and each time to the viewer; a viewer without input rights changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/InputBlock.h"
#include "platform/Paths.h"

namespace quendix::host {
namespace {

using testing::FakeCapture;
using testing::FakePeer;
using testing::LogCapture;

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Moves the pointer by XTest and reads where it is.
bool xtestMoves(const std::string& display, int x, int y) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 0);
  xcb_flush(c);
  bool at = false;
  for (int i = 0; i < 50 && !at; ++i) {
    xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    at = p && p->root_x == x && p->root_y == y;
    std::free(p);
    if (!at) ::usleep(10000);
  }
  xcb_disconnect(c);
  return at;
}

// One private server for the suite; every test leaves its devices on.
class InputBlockXvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new quendix::testing::PrivateXvfb(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb did not start";
    devices = platform::physicalInputDevices(xvfb.name());
    ASSERT_FALSE(devices.empty()) << "no physical slave devices on " << xvfb.name();
    ASSERT_TRUE(allEnabled(true)) << "an earlier test left a device off";
    record = platform::joinPath(platform::privateTempDirectory(),
                                "input-block-" + std::to_string(::getpid()) + ".json");
    std::remove(record.c_str());
    server = makeServer();
  }
  void TearDown() override {
    server.reset();
    std::remove(record.c_str());
  }

  std::unique_ptr<HostServer> makeServer() {
    auto s = std::make_unique<HostServer>(capture);
    s->lifecycleOptions.startWorkers = false;
    s->controlsDisplay = xvfb.name();
    s->inputBlockRecordPath = record;
    s->controlsRefreshMs = 50;
    return s;
  }

  std::shared_ptr<FakePeer> join(const std::string& sid, bool allowInput = true) {
    auto peer = std::make_shared<FakePeer>();
    ViewerPermissions rights;
    rights.allowInput = allowInput;
    EXPECT_TRUE(server->createSession(sid, peer, rights, sid));
    return peer;
  }

  // Every physical device reads `on`.
  ::testing::AssertionResult allEnabled(bool on) {
    for (const auto& d : devices) {
      const auto enabled = platform::inputDeviceEnabled(xvfb.name(), d.id);
      if (!enabled || *enabled != on) {
        return ::testing::AssertionFailure() << "device " << d.id << " \"" << d.name << "\" is "
                                             << (enabled ? (*enabled ? "on" : "off") : "unknown");
      }
    }
    return ::testing::AssertionSuccess();
  }

  static inline quendix::testing::PrivateXvfb* server_ = nullptr;
  quendix::testing::PrivateXvfb& xvfb = *server_;
  FakeCapture capture;
  std::vector<platform::InputDeviceRecord> devices;
  std::string record;
  std::unique_ptr<HostServer> server;
};

// The block switches the server's own pointer and keyboard off and lists them in the record;
// XTest still moves the pointer. The viewer's "enable" false puts everything back.
TEST_F(InputBlockXvfbTest, BlockSwitchesOffPhysicalDevicesButNotXTest) {
  LogCapture log;
  join("v1");
  ASSERT_TRUE(allEnabled(true));

  server->blockInput("v1", true);
  EXPECT_TRUE(server->hostInputBlocked);
  EXPECT_TRUE(allEnabled(false));
  EXPECT_TRUE(log.has("Host physical input blocked"));
  EXPECT_TRUE(xtestMoves(xvfb.name(), 321, 123)) << "injected input must still arrive";
  EXPECT_TRUE(xtestMoves(xvfb.name(), 40, 50));
  ASSERT_TRUE(fileExists(record));
  {
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    const auto parsed = parseInputBlockRecord(text, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->display, xvfb.name());
    EXPECT_EQ(parsed->devices.size(), devices.size());
  }

  server->blockInput("v1", false);
  EXPECT_FALSE(server->hostInputBlocked);
  EXPECT_TRUE(allEnabled(true));
  EXPECT_FALSE(fileExists(record));
  EXPECT_EQ(log.count("Host physical input unblocked"), 1);
}

// A device switched on behind the block's back (another client, a device plugged in) goes off
// again within the refresh period, and comes back on with the rest at the unblock.
TEST_F(InputBlockXvfbTest, ADeviceSwitchedOnDuringTheBlockGoesOffAgain) {
  join("v1");
  server->blockInput("v1", true);
  ASSERT_TRUE(allEnabled(false));
  std::string error;
  ASSERT_EQ(platform::enableInputDevices(xvfb.name(), {devices.front()}, error), 1) << error;
  bool offAgain = false;
  for (int i = 0; i < 100 && !offAgain; ++i) {
    offAgain = platform::inputDeviceEnabled(xvfb.name(), devices.front().id) == false;
    if (!offAgain) ::usleep(20000);
  }
  EXPECT_TRUE(offAgain);
  server->blockInput("v1", false);
  EXPECT_TRUE(allEnabled(true));
}

// Every way a block ends switches the devices back on and deletes the record; a block two
// viewers asked for lasts until neither holds it.
TEST_F(InputBlockXvfbTest, EveryEndOfTheRequestUnblocks) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"enable false", [this] { server->blockInput("v1", false); }},
      {"input revoked", [this] { server->toggleInputControl("v1"); }},
      {"viewer lost", [this] { server->handleSessionDisconnect("v1"); }},
      {"all sessions stopped", [this] { server->stopAllSessions(); }},
      {"server stopped", [this] { server.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!server) server = makeServer();
    join("v1");
    server->blockInput("v1", true);
    ASSERT_TRUE(allEnabled(false));
    c.end();
    EXPECT_TRUE(allEnabled(true));
    EXPECT_FALSE(fileExists(record));
    if (server) server->stopAllSessions();
  }

  if (!server) server = makeServer();
  join("v1");
  join("v2");
  server->blockInput("v1", true);
  server->blockInput("v2", true);
  server->handleSessionDisconnect("v1");
  EXPECT_TRUE(allEnabled(false)) << "v2 still holds the block";
  server->blockInput("v2", false);
  EXPECT_TRUE(allEnabled(true));
}

// A viewer that may not control input neither blocks nor blanks; once granted it may, and a
// revoke ends the block without a later grant bringing it back.
TEST_F(InputBlockXvfbTest, GatedByInputAllowed) {
  LogCapture log;
  auto peer = join("v1", false);
  server->blockInput("v1", true);
  server->blankScreen("v1", true);
  EXPECT_FALSE(server->hostInputBlocked);
  EXPECT_TRUE(allEnabled(true));
  EXPECT_FALSE(fileExists(record));
  EXPECT_TRUE(log.has("block-input [v1] refused: input not allowed"));
  EXPECT_TRUE(log.has("blank-screen [v1] refused: input not allowed"));
  EXPECT_TRUE(peer->ofType("blank-screen").empty());

  server->toggleInputControl("v1");  // granted
  server->blockInput("v1", true);
  EXPECT_TRUE(allEnabled(false));
  server->toggleInputControl("v1");  // revoked
  EXPECT_TRUE(allEnabled(true));
  server->toggleInputControl("v1");  // granted again: the old request is gone
  EXPECT_TRUE(allEnabled(true));
  EXPECT_FALSE(server->hostInputBlocked);
}

// Xvfb has no DPMS: the blank is refused, logged once, and each request is answered with the
// screen's state; nothing is drawn and nothing is left running.
TEST_F(InputBlockXvfbTest, BlankScreenWithoutDpmsLogsOnceAndReplies) {
  LogCapture log;
  auto peer = join("v1");
  server->blankScreen("v1", true);
  server->blankScreen("v1", true);
  EXPECT_FALSE(server->blankScreenOn);
  EXPECT_EQ(log.count("Blank screen unavailable: the display cannot be blanked"), 1);
  const auto replies = peer->ofType("blank-screen");
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) {
    EXPECT_EQ(r.value("enable", true), false);
    EXPECT_FALSE(r.value("error", "").empty());
  }
  bool requested = true;
  server->withSession("v1", [&](HostSession& s) { requested = s.blankScreenRequested; });
  EXPECT_FALSE(requested);
  server->blankScreen("v1", false);
  EXPECT_FALSE(log.has("Blank screen disabled"));
}

// A viewer flipping the switches as fast as it can gets a bounded number of starts (and so of
// log lines, record writes and replies); its last word decides.
TEST_F(InputBlockXvfbTest, AFloodOfRequestsIsBounded) {
  LogCapture log;
  auto peer = join("v1");
  for (int i = 0; i < 60; ++i) {
    server->blockInput("v1", true);
    server->blockInput("v1", false);
    server->blankScreen("v1", true);
  }
  EXPECT_LE(log.count("Host physical input blocked"), 10);
  EXPECT_LE(peer->ofType("blank-screen").size(), 10u);
  EXPECT_FALSE(server->hostInputBlocked);
  EXPECT_TRUE(allEnabled(true));
  EXPECT_FALSE(fileExists(record));
}

// A process that dies while blocking leaves the devices off and the record behind; the next
// start's recovery switches them on and deletes the record.
TEST_F(InputBlockXvfbTest, RecoveryAfterACrashSwitchesTheDevicesBackOn) {
  server.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FakeCapture childCapture;
    auto s = new HostServer(childCapture);  // never destroyed: the process dies blocked
    s->controlsDisplay = xvfb.name();
    s->inputBlockRecordPath = record;
    auto peer = std::make_shared<FakePeer>();
    s->createSession("crash", peer, ViewerPermissions{}, "crash");
    s->blockInput("crash", true);
    ::_exit(s->hostInputBlocked ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(allEnabled(false)) << "the dead process left the devices off";
  ASSERT_TRUE(fileExists(record));

  LogCapture log;
  EXPECT_EQ(recoverHostInputBlock(xvfb.name(), record), static_cast<int>(devices.size()));
  EXPECT_TRUE(allEnabled(true));
  EXPECT_FALSE(fileExists(record));
  EXPECT_TRUE(log.has("Host physical input re-enabled after an unclean stop"));
  EXPECT_TRUE(xtestMoves(xvfb.name(), 77, 88));
}

}  // namespace
}  // namespace quendix::host
