// The host's input block and blank screen on a private Xvfb: the server's own (physical)
// pointer and keyboard are detached while XTest input still moves the pointer; every path
// that ends a session or a request puts them back; a process that dies blocked leaves a
// record the next start recovers from; Xvfb has no DPMS, so a blank is refused once in the log
// and each time to the viewer; a viewer without input rights changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <chrono>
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
#include "host/InputBlockGuard.h"
#include "platform/InputBlock.h"
#include "platform/Paths.h"
#include "platform/ProcessGuardian.h"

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

// Presses (true) and releases (false) X key codes on one slave device by XTest, as the device
// itself would: the events come from that device, not from the XTest keyboard.
bool keysOnDevice(const std::string& display, int32_t device,
                  const std::vector<std::pair<uint8_t, bool>>& keys) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool ok = xcb_connection_has_error(c) == 0;
  const xcb_query_extension_reply_t* ext = ok ? xcb_get_extension_data(c, &xcb_input_id) : nullptr;
  ok = ok && ext && ext->present;
  if (ok) {
    // An XInput 1 device event names the device; the device must be opened first.
    std::free(xcb_input_open_device_reply(c, xcb_input_open_device(c, static_cast<uint8_t>(device)),
                                          nullptr));
    for (const auto& [code, down] : keys) {
      const uint8_t type = static_cast<uint8_t>(ext->first_event + (down ? 1 : 2));
      xcb_generic_error_t* e = xcb_request_check(
          c, xcb_test_fake_input_checked(c, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                                         static_cast<uint8_t>(device)));
      ok = ok && e == nullptr;
      std::free(e);
    }
  }
  xcb_disconnect(c);
  return ok;
}

// Waits for `done`; the minute's ceiling only ends a wait for what never comes.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(10000);
  }
  return true;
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
  int32_t keyboard() const {
    for (const auto& d : devices) {
      if (d.name.find("keyboard") != std::string::npos) return d.id;
    }
    return -1;
  }

  ::testing::AssertionResult allEnabled(bool on) {
    for (const auto& d : devices) {
      const auto enabled = platform::inputDeviceActive(xvfb.name(), d.id);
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
  ASSERT_EQ(platform::restoreInputDevices(xvfb.name(), {devices.front()}, error), 1) << error;
  bool offAgain = false;
  for (int i = 0; i < 100 && !offAgain; ++i) {
    offAgain = platform::inputDeviceActive(xvfb.name(), devices.front().id) == false;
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

// A viewer that may not control input neither blocks nor blanks and is told so; once granted it
// may, and a revoke ends the block without a later grant bringing it back.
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
  // Each refusal is answered, so that the viewer does not show either as on.
  for (const char* type : {"block-input", "blank-screen"}) {
    const auto replies = peer->ofType(type);
    ASSERT_EQ(replies.size(), 1u) << type;
    EXPECT_EQ(replies[0].value("enable", true), false) << type;
    EXPECT_EQ(replies[0].value("error", ""), "input not allowed") << type;
  }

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
// log lines, record writes and replies) in each second of the flood; its last word decides. The
// budget allows 10 starts a window, a window opening at the first start a second after the one
// before: however slow the machine makes the flood, it holds at most 10 per second it lasted
// and one more window. The flood goes on until it asked for three times that, so that a
// missing budget shows; a very slow machine stops it at a fixed count.
TEST_F(InputBlockXvfbTest, AFloodOfRequestsIsBounded) {
  LogCapture log;
  auto peer = join("v1");
  const auto begin = std::chrono::steady_clock::now();
  const auto allowedWithin = [](std::chrono::steady_clock::duration elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return 10 * (static_cast<int>(seconds) + 1);
  };
  int asked = 0;
  while (asked < 60 ||
         (asked < 3 * allowedWithin(std::chrono::steady_clock::now() - begin) && asked < 600)) {
    server->blockInput("v1", true);
    server->blockInput("v1", false);
    server->blankScreen("v1", true);
    ++asked;
  }
  const int allowed = allowedWithin(std::chrono::steady_clock::now() - begin);
  SCOPED_TRACE("asked " + std::to_string(asked) + " times, " + std::to_string(allowed) +
               " starts allowed in the time it took");
  EXPECT_LE(log.count("Host physical input blocked"), allowed);
  EXPECT_LE(peer->ofType("blank-screen").size(), static_cast<size_t>(allowed));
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

// The chord recogniser: Ctrl and Alt of either side held while End goes down, in any order of
// the two modifiers; anything short of that, or a release in between, is no escape.
TEST(EscapeChordTest, RecognisesOnlyTheWholeChord) {
  using C = platform::EscapeChord;
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, bool>> keys;  // the last one decides
    bool escape;
  };
  const std::vector<Case> cases = {
      {"left ctrl, left alt, end",
       {{C::kControlLeft, true}, {C::kAltLeft, true}, {C::kEnd, true}},
       true},
      {"alt first", {{C::kAltRight, true}, {C::kControlRight, true}, {C::kEnd, true}}, true},
      {"no alt", {{C::kControlLeft, true}, {C::kEnd, true}}, false},
      {"no ctrl", {{C::kAltLeft, true}, {C::kEnd, true}}, false},
      {"end first", {{C::kEnd, true}, {C::kControlLeft, true}, {C::kAltLeft, true}}, false},
      {"alt released",
       {{C::kControlLeft, true}, {C::kAltLeft, true}, {C::kAltLeft, false}, {C::kEnd, true}},
       false},
      {"delete, not end", {{C::kControlLeft, true}, {C::kAltLeft, true}, {119, true}}, false},
      {"end released", {{C::kControlLeft, true}, {C::kAltLeft, true}, {C::kEnd, false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    C chord;
    bool last = false;
    for (const auto& [code, down] : c.keys) last = chord.onKey(code, down);
    EXPECT_EQ(last, c.escape);
  }
}

// The person at the host ends the block with Ctrl+Alt+End on the host's own keyboard: the
// devices come back, the record goes, the viewer that asked is told the host's local user holds
// the input and its request is dropped (a later refresh does not block again).
TEST_F(InputBlockXvfbTest, CtrlAltEndOnTheHostsKeyboardEndsTheBlock) {
  LogCapture log;
  auto peer = join("v1");
  server->blockInput("v1", true);
  ASSERT_TRUE(allEnabled(false));
  const int32_t kbd = keyboard();
  ASSERT_GT(kbd, 0);
  using C = platform::EscapeChord;
  ASSERT_TRUE(keysOnDevice(xvfb.name(), kbd,
                           {{C::kControlLeft, true},
                            {C::kAltLeft, true},
                            {C::kEnd, true},
                            {C::kEnd, false},
                            {C::kAltLeft, false},
                            {C::kControlLeft, false}}));
  EXPECT_TRUE(eventually([&] { return !server->hostInputBlocked && allEnabled(true); }));
  EXPECT_TRUE(allEnabled(true));
  EXPECT_TRUE(eventually([&] { return log.has("Host physical input unblocked"); }));
  EXPECT_TRUE(log.has("Input block ended at the host: Ctrl+Alt+End"));
  EXPECT_TRUE(eventually([&] { return !peer->ofType("host-local-input-override").empty(); }));
  const auto told = peer->ofType("host-local-input-override");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front().value("active", false), true);
  // The viewer holds its remote input for a moment, so the person at the host has it first.
  EXPECT_GT(told.front().value("holdMs", 0), 0);
  bool requested = true;
  server->withSession("v1", [&](HostSession& s) { requested = s.inputBlockRequested; });
  EXPECT_FALSE(requested);
  EXPECT_FALSE(fileExists(record));

  // Asking again, from this viewer or another, blocks nothing until the host's user allows it:
  // each asker is told why.
  auto other = join("v2");
  for (const char* sid : {"v1", "v2"}) {
    SCOPED_TRACE(sid);
    server->blockInput(sid, true);
    server->blankScreen(sid, true);
    EXPECT_FALSE(server->hostInputBlocked);
    EXPECT_TRUE(allEnabled(true));
  }
  for (const auto& p : {peer, other}) {
    const auto refused = p->ofType("block-input");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().value("enable", true), false);
    EXPECT_EQ(refused.back().value("error", ""), "the host's user took the input back");
    ASSERT_FALSE(p->ofType("blank-screen").empty());
  }
  ::usleep(200000);  // several refresh periods: still free
  EXPECT_TRUE(allEnabled(true));

  // The host's user allows it again: the viewers' hold is lifted and the block works as before.
  server->allowInputBlockAgain();
  const auto lifted = peer->ofType("host-local-input-override");
  ASSERT_GE(lifted.size(), 2u);
  EXPECT_EQ(lifted.back().value("active", true), false);
  server->blockInput("v1", true);
  EXPECT_TRUE(allEnabled(false));
  server->blockInput("v1", false);
  EXPECT_TRUE(allEnabled(true));
  EXPECT_EQ(log.count("Host physical input unblocked"), 2);
}

// The viewer that asked for the block vanishes without a word: within a few seconds of its
// silence the host's own keyboard and mouse come back, without waiting for its session to end.
TEST_F(InputBlockXvfbTest, AVanishedViewersBlockEndsWithinSeconds) {
  LogCapture log;
  server->blockViewerSilenceMs = 400;
  auto peer = join("v1");
  server->blockInput("v1", true);
  ASSERT_TRUE(allEnabled(false));
  // While it speaks the block holds.
  const auto speakUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (std::chrono::steady_clock::now() < speakUntil) {
    server->noteViewerHeard("v1");
    ::usleep(50000);
  }
  EXPECT_TRUE(server->hostInputBlocked);
  EXPECT_TRUE(allEnabled(false));
  const auto silentSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !server->hostInputBlocked && allEnabled(true); }));
  EXPECT_LT(std::chrono::steady_clock::now() - silentSince, std::chrono::seconds(5));
  EXPECT_TRUE(log.has("Input block ended: the viewer that asked for it stopped answering"));
  EXPECT_FALSE(fileExists(record));
  bool requested = true;
  server->withSession("v1", [&](HostSession& s) { requested = s.inputBlockRequested; });
  EXPECT_FALSE(requested);
}

// The process that blocked is killed outright: its guardian puts the devices back and deletes
// the record at once, with no new start needed.
TEST_F(InputBlockXvfbTest, AGuardianPutsTheDevicesBackWhenTheBlockingProcessIsKilled) {
  server.reset();
  const std::string runtime =
      platform::joinPath(platform::privateTempDirectory(), "guard-" + std::to_string(::getpid()));
  ::mkdir(runtime.c_str(), 0700);
  const std::string guarded = platform::joinPath(runtime, "quendix/input-block.json");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::string error;
    auto guardian = startInputBlockGuardian(xvfb.name(), {}, error);
    if (!guardian) ::_exit(3);
    FakeCapture childCapture;
    auto s = new HostServer(childCapture);  // never destroyed: the process is killed blocked
    s->controlsDisplay = xvfb.name();
    auto peer = std::make_shared<FakePeer>();
    s->createSession("kill", peer, ViewerPermissions{}, "kill");
    s->blockInput("kill", true);
    const char byte = s->hostInputBlocked ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 1);
  EXPECT_TRUE(allEnabled(false));
  EXPECT_TRUE(fileExists(guarded));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(eventually([&] { return allEnabled(true) && !fileExists(guarded); }))
      << allEnabled(true);
  std::remove(guarded.c_str());
  std::remove(platform::joinPath(runtime, "quendix/input-block.lock").c_str());
  ::rmdir(platform::joinPath(runtime, "quendix").c_str());
  ::rmdir(runtime.c_str());
}

// A record that is no regular file (a FIFO or a link planted in the runtime folder) is refused
// at once and removed; a link's target is left alone.
TEST_F(InputBlockXvfbTest, ARecordThatIsNoRegularFileIsRefusedWithoutHanging) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::string target = record + ".target";
  { std::ofstream(target) << formatInputBlockRecord({xvfb.name(), devices, std::nullopt}); }
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
      {"symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), record.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record.c_str());
    c.plant();
    // In a child: a recovery that blocks is a failure here, not a hung test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(recoverHostInputBlock(xvfb.name(), record) == 0 ? 0 : 4);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the recovery hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st {};
    EXPECT_NE(::lstat(record.c_str(), &st), 0) << "removed";
    EXPECT_TRUE(fileExists(target));
  }
  std::remove(target.c_str());
}

}  // namespace
}  // namespace quendix::host
