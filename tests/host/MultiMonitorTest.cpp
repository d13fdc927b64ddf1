// Further displays, the cadence policy's server side and the recovery keyframe transactions,
// against a fake capture registry and peer on a fake clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "host/RecoveryIdrTxn.h"
#include "host_send/UdpSender.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::FakeCapture;
using testing::FakePeer;
using testing::LogCapture;

// Fails the start of chosen displays.
class PickyCapture : public FakeCapture {
 public:
  // Matched against request.display on each start. The fixture's capture outlives a single server,
  // so a test that builds several servers clears this list between them.
  std::vector<int32_t> failDisplays;
  int32_t CaptureStart(const CaptureStartRequest& request) override {
    for (int32_t d : failDisplays) {
      // Returns before the base class is reached, so a refused start is not passed on to
      // FakeCapture::CaptureStart.
      if (d == request.display) return -1;
    }
    return FakeCapture::CaptureStart(request);
  }
};

// Builds one inventory entry. The offset is index * 1920 whatever the width, so display 1 starts
// at 1920 even when it is 1280 wide, and index 0 alone gets the true flag.
DisplayInfo display(int32_t index, int32_t width = 1920, int32_t height = 1080) {
  return {index, width, height, index * 1920, 0, index == 0, "M" + std::to_string(index)};
}

// Holds one HostServer over a fake clock, environment and capture registry. A test sets
// environment variables and displays, calls make(), opens viewers with stream(), then checks sent
// messages, log lines, capture records and the cadence list.
class MultiMonitorTest : public ::testing::Test {
 protected:
  // The two displays differ in size so that a mix-up between them would show in the viewer
  // message.
  MultiMonitorTest() { capture.displays = {display(0), display(1, 1280, 1024)}; }
  // The server holds pointers to the clock and environment, and its callbacks capture this
  // fixture, so it goes before any of them is destroyed.
  ~MultiMonitorTest() override { server.reset(); }

  // Assigning here builds the new server before the old one is destroyed. Tests that loop
  // therefore call server.reset() at the end of each round, so two servers never share the capture
  // registry.
  HostServer& make() {
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    // Waiting moves the fake clock forward instead of blocking, so timed steps finish at once and
    // with exact ages.
    o.sleeper = [this](int64_t ms) {
      clock.advanceMs(ms);
      return true;
    };
    server = std::make_unique<HostServer>(capture, std::move(o));
    // Records each limit instead of applying it, as capture id, target id and frames per second,
    // where 0 means no limit.
    server->setTargetCadence = [this](int32_t id, const std::string& target, uint32_t fps) {
      cadence.emplace_back(id, target, fps);
    };
    return *server;
  }

  // A streaming viewer whose primary target knows the viewer's address.
  std::shared_ptr<FakePeer> stream(const std::string& sid, int32_t pinned = -1) {
    auto peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(server->createSession(sid, peer, {}, sid));
    // The pin has to be set before startStreaming, which picks the display to capture. The default
    // of -1 leaves the server's own choice in place.
    if (pinned >= 0) server->withSession(sid, [&](HostSession& s) { s.displayIndex = pinned; });
    server->startStreaming(sid, false);
    int32_t captureId = -1;
    server->withSession(sid, [&](HostSession& s) { captureId = s.primaryCaptureId; });
    // A primary target is registered under the session id itself, while a further display uses the
    // session id plus a suffix such as "_d1".
    auto sender = capture.CaptureGetTargetSender(captureId, sid);
    EXPECT_TRUE(sender);
    // EXPECT_TRUE does not end the function, so the null check keeps a failed lookup from crashing
    // the whole run.
    if (sender) sender->setPeer(*platform::SocketAddress::parse("127.0.0.1", 40000));
    return peer;
  }

  // Copies the compared fields out while the session is accessible, so tests can look at them
  // after withSession has returned. The remaining fields keep their defaults. An unknown session
  // gives an empty list.
  std::vector<SecondaryDisplayTarget> further(const std::string& sid) {
    std::vector<SecondaryDisplayTarget> out;
    server->withSession(sid, [&](HostSession& s) {
      for (const auto& t : s.secondaryTargets) {
        SecondaryDisplayTarget copy;
        copy.captureId = t.captureId;
        copy.displayIndex = t.displayIndex;
        copy.logicalId = t.logicalId;
        copy.registryCounted = t.registryCounted;
        copy.targetId = t.targetId;
        out.push_back(copy);
      }
    });
    return out;
  }

  platform::FakeClock clock;
  platform::FakeEnv env;
  PickyCapture capture;
  // Entries stay in call order, with the main display ahead of the further one. Tests clear the
  // list before the call they want to measure.
  std::vector<std::tuple<int32_t, std::string, uint32_t>> cadence;
  std::unique_ptr<HostServer> server;
};

TEST_F(MultiMonitorTest, TwoDisplaysShareThePrimarySocket) {
  LogCapture log;
  HostServer& s = make();
  auto peer = stream("a");
  // Drops what session setup and streaming sent, so the later count covers startMultiMonitor
  // alone.
  peer->clear();
  s.startMultiMonitor("a");

  const auto targets = further("a");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].displayIndex, 1);
  EXPECT_EQ(targets[0].logicalId, 1);
  EXPECT_EQ(targets[0].targetId, "a_d1");
  // The multi-monitor start opened this capture itself, so it holds no reference in the registry.
  EXPECT_FALSE(targets[0].registryCounted);
  // Entry 0 is the main display's start from stream(), and entry 1 is the further display's.
  ASSERT_EQ(capture.starts.size(), 2u);
  EXPECT_EQ(capture.starts[1].display, 1);
  EXPECT_EQ(capture.starts[1].bitrateBps, 15000000u);
  EXPECT_EQ(capture.starts[1].fps, 30);
  EXPECT_FALSE(capture.starts[1].onKeyframeSent);

  const auto messages = peer->ofType("multimonitor-active");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(
      messages[0].dump(),
      R"({"displays":[{"displayIndex":0,"height":1080,"logicalId":0,"name":"M0","width":1920},)"
      R"({"displayIndex":1,"height":1024,"logicalId":1,"name":"M1","width":1280}],)"
      R"("mainDisplayIndex":0,"type":"multimonitor-active"})");

  auto primary = capture.CaptureGetTargetSender(1, "a");
  auto second = capture.CaptureGetTargetSender(targets[0].captureId, "a_d1");
  ASSERT_TRUE(primary && second);
  // Both senders must hold the very same socket object, not merely an equal address. The display
  // slot is what differs between them.
  EXPECT_EQ(second->socket(), primary->socket());
  EXPECT_EQ(second->displaySlot(), 1);
  EXPECT_EQ(second->peer(), primary->peer());
  // The new target is asked for exactly one keyframe, so a repeated request during start would
  // fail here.
  EXPECT_EQ(capture.target(targets[0].captureId, "a_d1")->keyframes, 1);
  EXPECT_TRUE(log.has("[DISPLAY-CADENCE sid=a] STARTUP-WARM displays=2 primary=0 warmMs=1500"));
  EXPECT_TRUE(log.has("Multi-monitor: 1 secondary captures started [a]"));

  // Cancelling releases the fresh capture and tells the viewer; the primary socket stays open.
  s.stopSecondaryTargets("a");
  EXPECT_TRUE(further("a").empty());
  EXPECT_EQ(
      peer->ofType("display-feed-state").back().dump(),
      R"({"displayIndex":1,"reason":"session-stopped","state":"paused","type":"display-feed-state"})");
  EXPECT_TRUE(log.has("Multi-monitor: stopped secondary capture display 1 (instance 2) [a]"));
  EXPECT_TRUE(primary->socket()->isOpen());
}

// The main display is always logical id 0, and the others are numbered from 1 in inventory order.
// A display that fails to start uses up no number, so ids stay without gaps.
TEST_F(MultiMonitorTest, LogicalIdsFollowTheInventory) {
  struct Row {
    const char* name;
    int32_t displays;
    int32_t main;
    std::vector<int32_t> failing;
    std::vector<std::pair<int32_t, int32_t>> expected;  // display, logical id
  };
  const Row rows[] = {
      {"six displays: above index 3 skipped", 6, 0, {}, {{1, 1}, {2, 2}, {3, 3}}},
      {"main display 2, display 1 fails", 4, 2, {1}, {{0, 1}, {3, 2}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    capture.displays.clear();
    for (int32_t i = 0; i < r.displays; ++i) capture.displays.push_back(display(i));
    capture.failDisplays = r.failing;
    HostServer& s = make();
    auto peer = stream("a", r.main);
    s.startMultiMonitor("a");
    const auto targets = further("a");
    // Ends the test on a wrong count, since the loop below indexes the expected list by target
    // position.
    ASSERT_EQ(targets.size(), r.expected.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(targets[i].displayIndex, r.expected[i].first);
      EXPECT_EQ(targets[i].logicalId, r.expected[i].second);
    }
    const json active = peer->ofType("multimonitor-active").at(0);
    EXPECT_EQ(active["mainDisplayIndex"], r.main);
    // The message lists the main display as well as the further ones, hence the extra entry.
    EXPECT_EQ(active["displays"].size(), r.expected.size() + 1);
    EXPECT_FALSE(log.has("skipping display 4"));
    for (int32_t f : r.failing) {
      EXPECT_TRUE(
          log.has("Multi-monitor: failed to start capture for display " + std::to_string(f)));
    }
    server.reset();
    capture.failDisplays.clear();
  }
}

// A further capture has two forms of ownership. One opened for further displays is shared between
// sessions and stops with its last user; one borrowed from the registry adds a reference there and
// gives it back.
TEST_F(MultiMonitorTest, SharedAndBorrowedCapturesOutliveTheFirstUser) {
  LogCapture log;
  HostServer& s = make();
  stream("a");
  stream("b");
  s.startMultiMonitor("a");
  s.startMultiMonitor("b");
  const int32_t shared = further("a").at(0).captureId;
  EXPECT_EQ(further("b").at(0).captureId, shared);
  EXPECT_TRUE(log.has("reusing existing shared-secondary capture for display 1 (instance " +
                      std::to_string(shared) + ") [b]"));
  s.stopSecondaryTargets("a");
  EXPECT_TRUE(log.has("kept secondary capture display 1 (instance " + std::to_string(shared) +
                      ", still in use) [a]"));
  // Viewer b still uses the capture, so a's stop must leave it running. It may stop once b has
  // left too.
  EXPECT_TRUE(std::find(capture.stopped.begin(), capture.stopped.end(), shared) ==
              capture.stopped.end());
  s.stopSecondaryTargets("b");
  EXPECT_TRUE(std::find(capture.stopped.begin(), capture.stopped.end(), shared) !=
              capture.stopped.end());

  // Viewer c streams display 1 as its main display: a's further display borrows that capture.
  stream("c", 1);
  const RegistryLookup before = s.registryLookup(1);
  ASSERT_TRUE(before.found);
  s.startMultiMonitor("a");
  const auto borrowed = further("a").at(0);
  // The flag records that this target took a registry reference, which is why the count below
  // rises by one and returns to its former value after the stop.
  EXPECT_TRUE(borrowed.registryCounted);
  EXPECT_EQ(borrowed.captureId, before.entry.captureId);
  EXPECT_EQ(s.registryLookup(1).entry.refCount, before.entry.refCount + 1);
  s.stopSecondaryTargets("a");
  EXPECT_EQ(s.registryLookup(1).entry.refCount, before.entry.refCount);
  EXPECT_TRUE(std::find(capture.stopped.begin(), capture.stopped.end(), borrowed.captureId) ==
              capture.stopped.end());
}

TEST_F(MultiMonitorTest, ACaptureTheRegistryAdoptedIsNotStoppedByItsFurtherDisplay) {
  LogCapture log;
  HostServer& s = make();
  stream("a");
  s.startMultiMonitor("a");
  const int32_t shared = further("a").at(0).captureId;
  stream("c", 1);  // display 1 becomes c's main display: the registry adopts the capture
  // Confirms the adoption first. Without it the later check could pass for an unrelated reason.
  ASSERT_EQ(s.registryLookup(1).entry.captureId, shared);
  s.stopSecondaryTargets("a");
  EXPECT_TRUE(std::find(capture.stopped.begin(), capture.stopped.end(), shared) ==
              capture.stopped.end());
  EXPECT_TRUE(log.has("kept secondary capture display 1"));
}

TEST_F(MultiMonitorTest, NoPrimarySocketAndTheStartGuard) {
  LogCapture log;
  HostServer& s = make();
  auto peer = stream("a");
  // A start in flight refuses a second one.
  s.withSession("a", [](HostSession& session) { session.multiMonitorStartInFlight = true; });
  s.startMultiMonitor("a");
  EXPECT_TRUE(log.has("Multi-monitor: start already in flight [a] — skipping concurrent call"));
  // The flag was set by hand with no real start behind it, so it has to be cleared before the next
  // calls can get past the guard.
  s.clearMultiMonitorStartInFlight("a");

  capture.CaptureGetTargetSender(1, "a")->setSocket(nullptr);
  s.startMultiMonitor("a");
  // The second call must fail with the same socket message. If the first failure had left the
  // in-flight flag set, this call would be skipped and the count would be 1.
  s.startMultiMonitor("a");
  EXPECT_EQ(log.count("Multi-monitor: primary socket not available [a]"), 2);
  EXPECT_TRUE(peer->ofType("multimonitor-active").empty());
  // Starts as true so that the check fails if the session is missing and the callback does not
  // run.
  bool inFlight = true;
  s.withSession("a", [&](HostSession& session) { inFlight = session.multiMonitorStartInFlight; });
  EXPECT_FALSE(inFlight);

  // The primary sender still has no socket here, so the single-display exit must be reached
  // without one.
  capture.displays = {display(0)};
  s.startMultiMonitor("a");
  EXPECT_TRUE(log.has("Multi-monitor: only 1 display(s), nothing to do"));
}

TEST_F(MultiMonitorTest, CadenceReachesEveryTargetOnlyWithAGrant) {
  LogCapture log;
  HostServer& s = make();
  stream("a");
  s.applyDisplayCadence("a", "heartbeat");
  EXPECT_TRUE(cadence.empty());  // no grant yet

  ApplyDecision grant;
  grant.fps = 60;
  grant.bitrateBps = 8'000'000;
  s.noteSessionGrant("a", grant, true);
  s.applyDisplayCadence("a", "heartbeat");
  ASSERT_EQ(cadence.size(), 1u);
  EXPECT_EQ(cadence[0], std::make_tuple(1, std::string("a"), 0u));  // policy off: no limit
  EXPECT_TRUE(log.has("mode=disabled"));

  // A viewer cap holds until its expiry.
  s.withSession("a", [&](HostSession& session) {
    session.viewerFpsCap = 20;
    session.viewerFpsCapUntilMs = clock.steadyMs() + 1000;
  });
  s.applyDisplayCadence("a", "heartbeat");
  EXPECT_EQ(std::get<2>(cadence.back()), 20u);
  EXPECT_TRUE(log.has("mode=disabled-cap"));
  // Lands exactly on the expiry time, which pins the boundary: a cap is already over when the
  // clock equals viewerFpsCapUntilMs.
  clock.advanceMs(1000);
  s.applyDisplayCadence("a", "heartbeat");
  EXPECT_EQ(std::get<2>(cadence.back()), 0u);

  // A presentation cap for the further display reaches only its target.
  s.startMultiMonitor("a");
  // Starting the further display may report limits of its own, so they are dropped before the
  // measured call.
  cadence.clear();
  // The first entry is valid. The second has a text index, and the third has no index and a
  // negative rate; both must be ignored, leaving the main display unlimited.
  s.notePresentationCaps("a", json::parse(R"({"displayPresentation":[
      {"displayIndex":1,"suggestedMaxFps":12},{"displayIndex":"x","suggestedMaxFps":5},
      {"suggestedMaxFps":-3}]})"));
  s.applyDisplayCadence("a", "heartbeat");
  ASSERT_EQ(cadence.size(), 2u);
  EXPECT_EQ(std::get<2>(cadence[0]), 0u);
  EXPECT_EQ(cadence[1], std::make_tuple(2, std::string("a_d1"), 12u));
  // A policy rate of 0 means no limit, so it must not win as the smaller number: 0 combined with a
  // cap of 12 gives 12.
  EXPECT_TRUE(
      log.has("DISPLAY-CADENCE-APPLY sid=a display=1 policyFps=0 viewerCap=12 emittedFps=12"));
  EXPECT_TRUE(log.has("[QUALITY-CLONE-CHECK sid=a] displays=2"));
}

TEST_F(MultiMonitorTest, CadencePolicyFollowsActivity) {
  env.set("QUENDIX_MM_CADENCE_POLICY", "1");
  env.set("QUENDIX_DYNAMIC_FPS_POLICY", "0");
  HostServer& s = make();
  stream("a");
  ApplyDecision grant;
  grant.fps = 60;
  // The false argument makes this a WAN grant, which the inactive rate of 15 below depends on.
  s.noteSessionGrant("a", grant, false);
  s.startMultiMonitor("a");  // the warm start: both displays active
  ASSERT_EQ(cadence.size(), 2u);
  EXPECT_EQ(std::get<2>(cadence[1]), 60u);
  // Equals the 1500 ms warm period, so the start no longer keeps both displays active and recent
  // input decides.
  clock.advanceMs(1500);
  s.noteDisplayActivity("a", 1, true);  // the viewer works on the further display
  cadence.clear();
  s.applyDisplayCadence("a", "heartbeat");
  ASSERT_EQ(cadence.size(), 2u);
  EXPECT_EQ(std::get<2>(cadence[0]), 15u);  // the main display is inactive on a WAN grant
  EXPECT_EQ(std::get<2>(cadence[1]), 60u);

  // Keys follow the display of the last pointer event.
  clock.advanceMs(1500);
  // A display of -1 names none, so the server has to use the one it remembers. Had it fallen back
  // to the main display, the two rates below would be swapped.
  s.noteDisplayActivity("a", -1, false);
  cadence.clear();
  s.applyDisplayCadence("a", "heartbeat");
  ASSERT_EQ(cadence.size(), 2u);
  EXPECT_EQ(std::get<2>(cadence[0]), 15u);
  EXPECT_EQ(std::get<2>(cadence[1]), 60u);
}

// A recovery keyframe opens a transaction per target. Repairs are counted against the cached
// keyframe bound to it, and a structural keyframe such as "startup" closes it with a summary.
TEST_F(MultiMonitorTest, RecoveryTransactions) {
  LogCapture log;
  HostServer& s = make();
  stream("a");
  s.startMultiMonitor("a");
  HostServer::RecoveryCacheInfo cached{7, 0};
  // Reads cached by reference, so later assignments in the test change what the server sees on its
  // next lookup.
  s.recoveryCacheInfo = [&](int32_t, const std::string&) {
    return std::optional<HostServer::RecoveryCacheInfo>(cached);
  };
  cached.lastRecoveryIdrMs = clock.steadyMs();
  s.onIdrConfirmed("a", 5000, "fec");
  clock.advanceMs(100);
  // A second recovery keyframe does not replace the open transaction. After 100 ms of the 2500 ms
  // lifetime 2400 are left, and the exit still reports 150 ms, counted from the first one.
  s.onIdrConfirmed("a", 4000, "akf-retry");
  s.onRepairServed("a", 7, true);  // binds and counts
  s.onRepairServed("a", 7, false);
  s.onRepairServed("a", 8, false);  // another frame: not counted
  clock.advanceMs(50);
  s.onIdrConfirmed("a", 3000, "startup");
  // Compares all matching lines at once, so an extra, missing or reordered line fails. The repairs
  // pair 1/1 counts the true and false calls for frame 7 separately.
  EXPECT_EQ(log.matching("RECOVERY-IDR-TXN"),
            "RECOVERY-IDR-TXN enter sid=a target=primary display=0 reason=fec ttlMs=2500 "
            "bytes=5000\n"
            "RECOVERY-IDR-TXN duplicate-fire-bypass sid=a target=primary display=0 "
            "reason=akf-retry activeSeq=0 ageMs=100 ttlLeftMs=2400 bytes=4000 suppress=0\n"
            "RECOVERY-IDR-TXN exit sid=a target=primary display=0 reason=structural-reset "
            "ageMs=150 suppress=0 repairs=1/1\n");
  EXPECT_TRUE(log.has("IDR confirmed [a] display=0: 3000 bytes reason=startup"));

  // A further display's target has its own transaction.
  s.onIdrConfirmed("a_d1", 900, "viewer-idr-fired");
  EXPECT_TRUE(
      log.has("RECOVERY-IDR-TXN enter sid=a target=secondary display=1 "
              "reason=viewer-idr-fired ttlMs=2500 bytes=900"));
  // This reason also closes an open transaction as a structural reset. The 0/0 shows that repairs
  // served to the primary target were not counted here.
  s.onIdrConfirmed("a_d1", 900, "bounded-integrity-refresh");
  EXPECT_TRUE(log.has("INTEGRITY-REFRESH-FIRED sid=a target=secondary display=1 bytes=900"));
  EXPECT_TRUE(
      log.has("RECOVERY-IDR-TXN exit sid=a target=secondary display=1 "
              "reason=structural-reset ageMs=0 suppress=0 repairs=0/0"));

  // Not recovery reasons; unknown targets are ignored.
  s.onIdrConfirmed("a", 10, "FEC");
  s.onIdrConfirmed("a", 10, "");
  s.onIdrConfirmed("nobody", 10, "fec");
  EXPECT_EQ(log.count("RECOVERY-IDR-TXN enter"), 2);

  // A keyframe cached before the transaction opened does not bind it; sequence 0 binds.
  cached = {0, clock.steadyMs() - 1};
  // Opens at the current time while the cached keyframe is 1 ms older, so the next repair is not
  // counted. Once the cached time equals the opening time, the keyframe binds and the result is
  // 1/0.
  s.onIdrConfirmed("a", 10, "fec");
  s.onRepairServed("a", 0, false);
  cached = {0, clock.steadyMs()};
  s.onRepairServed("a", 0, true);
  s.onIdrConfirmed("a", 10, "startup");
  EXPECT_TRUE(log.has("reason=structural-reset ageMs=0 suppress=0 repairs=1/0"));
}

// The two switches read their values differently: "off" disables the transactions but leaves the
// storm guard on, where "0" is the one value tried that turns it off.
TEST_F(MultiMonitorTest, RecoverySwitches) {
  struct Row {
    const char* value;
    bool transactions;
  };
  for (const Row& r :
       {Row{"off", false}, Row{"no", true}, Row{"0", false}, Row{"false", false}, Row{"", true}}) {
    SCOPED_TRACE(r.value);
    LogCapture log;
    env.set("QUENDIX_RECOVERY_IDR_SINGLE_FLIGHT", r.value);
    HostServer& s = make();
    stream("a");
    s.onIdrConfirmed("a", 100, "fec");
    // The plain confirmation line appears whether or not transactions are enabled.
    EXPECT_TRUE(log.has("IDR confirmed [a] display=0: 100 bytes reason=fec"));
    EXPECT_EQ(log.has("RECOVERY-IDR-TXN enter"), r.transactions);
    server.reset();
  }
  for (const auto& [value, on] :
       {std::pair{"00", true}, std::pair{"0", false}, std::pair{"off", true}}) {
    platform::FakeEnv e;
    e.set("QUENDIX_RECOVERY_STORM_GUARD", value);
    EXPECT_EQ(recoveryStormGuardEnabled(e), on) << value;
  }
  EXPECT_TRUE(recoveryStormGuardEnabled(platform::FakeEnv{}));
}

TEST(RecoveryIdrTxnTest, ReasonIsCutTo31Characters) {
  // Exercises the transaction without a server, passing the time in directly.
  RecoveryIdrTxn txn;
  const std::string forty(40, 'r');
  (void)txn.enter("s", "primary", 0, forty, 1, 0);
  EXPECT_EQ(std::string(txn.reason.data()), forty.substr(0, 31));
  EXPECT_TRUE(isRecoveryIdrReason("recovery-tail-clean-idr"));
  // A trailing space is enough to reject a reason, so matching is exact and does no trimming.
  EXPECT_FALSE(isRecoveryIdrReason("fec "));
  // A null reason is printed as "unknown". The transaction was entered at time 0 and left at 5,
  // which gives the age of 5.
  EXPECT_EQ(txn.exit("s", "primary", 0, nullptr, 5),
            "RECOVERY-IDR-TXN exit sid=s target=primary display=0 reason=unknown ageMs=5 "
            "suppress=0 repairs=0/0");
  EXPECT_FALSE(txn.active);
  EXPECT_EQ(txn.exit("s", "primary", 0, "x", 5), "");
}

}  // namespace
}  // namespace quendix::host
