// quendix-service against a stranger repeating join and leave on one signaling connection while
// the host's GUI is registered: the service's request lines stay behind the log limit, the GUI
// is asked to show at most one new approval dialog a second, and a request whose viewer left
// before its turn is never shown. A viewer that stays is still shown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/ServiceBridge.h"
#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "net/ServiceMessages.h"
#include "net/SignalingClient.h"
#include "net/support/SignalProcess.h"

namespace quendix::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::countIn;
using test::eventually;
using test::kStopWithLeakScan;
using test::LoopbackStun;
using test::serviceEnv;
using test::serviceLog;

constexpr std::chrono::milliseconds kWait = test::kEventCeiling;
constexpr int kRounds = 30;

// Joins the room, leaves as soon as it is in, and again, `rounds` times on one connection.
class JoinLeaveLoop {
 public:
  JoinLeaveLoop(const std::string& url, const std::string& code, int rounds) : client_(url) {
    client_.on("open", [this, code](const json&) { join(code); });
    client_.on("room-joined", [this, code, rounds](const json& m) {
      client_.send(json{{"type", "leave-room"}, {"sessionId", m.value("sessionId", "")}});
      if (++done_ < rounds) join(code);
    });
    client_.connect();
  }
  ~JoinLeaveLoop() { client_.disconnect(); }
  int done() const { return done_.load(); }

 private:
  void join(const std::string& code) { client_.joinRoom(code, "Stranger", false, "", "", ""); }
  net::SignalingClient client_;
  std::atomic<int> done_{0};
};

TEST(ServiceJoinFloodTrustTest, AStrangersJoinsAndLeavesRaiseAtMostOneDialogASecond) {
  test::HighXvfb xvfb{640, 480};
  if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  quendix::test::SignalProcess signal;
  ASSERT_TRUE(signal.ok());
  LoopbackStun stun;
  test::TempDir home;
  const std::string runtime = home.path() + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  std::vector<std::string> env = serviceEnv();
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  test::ServiceProcess service(
      QX_SERVICE,
      {"--signal", signal.url(), "--display", xvfb.name(), "--stun",
       "127.0.0.1:" + std::to_string(stun.port()), "--local-address", "127.0.0.1"},
      home.path(), xvfb.name(), env);
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);

  test::GuiQueue gui;
  std::vector<std::chrono::steady_clock::time_point> shown;
  std::vector<std::string> shownNames;
  bool registered = false;
  app::ServiceBridge::Options options;
  options.post = gui.poster();
  options.socketPath = runtime + "/quendix/QuendixViewer.Broker.Gui.v1";
  options.onMessage = [&](json&& m) {
    const std::string type = net::serviceMessageType(m);
    if (type == "state") registered = true;
    if (type == net::service_type::kApprovalRequest) {
      shown.push_back(std::chrono::steady_clock::now());
      shownNames.push_back(m.value("viewerName", ""));
    }
  };
  app::ServiceBridge bridge(std::move(options));
  bridge.connect();
  ASSERT_TRUE(bridge.bridgeMode());
  ASSERT_TRUE(gui.pumpUntil([&] { return registered; }, kWait));

  const size_t linesBefore = countIn(serviceLog(), "Connection request");
  const auto floodStart = std::chrono::steady_clock::now();
  {
    JoinLeaveLoop stranger(signal.url(), code, kRounds);
    ASSERT_TRUE(gui.pumpUntil([&] { return stranger.done() == kRounds; }, kWait));
  }
  // Then a viewer who stays: its dialog comes, after the stranger's turn.
  net::SignalingClient stays(signal.url());
  stays.on("open", [&](const json&) { stays.joinRoom(code, "Ann", false, "", "", ""); });
  stays.connect();
  ASSERT_TRUE(
      gui.pumpUntil([&] { return !shownNames.empty() && shownNames.back() == "Ann"; }, kWait))
      << shownNames.size() << " dialogs";
  const double seconds = std::chrono::duration<double>(shown.back() - floodStart).count();
  EXPECT_LE(static_cast<double>(shown.size()), seconds + 1.0)
      << shown.size() << " dialogs in " << seconds << " s";
  for (size_t i = 1; i < shown.size(); ++i) {
    SCOPED_TRACE(i);
    // The service spaces them a second apart; the local socket may bunch two a little.
    EXPECT_GE(shown[i] - shown[i - 1], 900ms);
  }
  const size_t lines = countIn(serviceLog(), "Connection request") - linesBefore;
  EXPECT_LT(lines, static_cast<size_t>(kRounds)) << "every request of the flood was logged";

  stays.disconnect();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0)
      << "after " << elapsed.count() << " ms";
}

}  // namespace
}  // namespace quendix::service
