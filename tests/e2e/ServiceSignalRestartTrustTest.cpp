// quendix-service against a signaling server that goes away and comes back without its rooms:
// the service registers its room again by itself, the GUI is told the truth meanwhile, and a
// viewer finds the host again by its code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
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

// A viewer's signaling alone: joins the room and reports what the server and the host said.
class ScriptedViewer {
 public:
  ScriptedViewer(const std::string& url, const std::string& code) : client_(url) {
    client_.on("open",
               [this, code](const json&) { client_.joinRoom(code, "Ann", false, "", "", ""); });
    for (const char* type : {"connection-approved", "error", "waiting-approval"}) {
      client_.on(type, [this, type](const json& m) {
        std::lock_guard lock(mutex_);
        heard_.push_back(std::string(type) + " " + m.value("reason", ""));
      });
    }
    client_.connect();
  }
  ~ScriptedViewer() { client_.disconnect(); }
  bool heard(const std::string& what) {
    std::lock_guard lock(mutex_);
    for (const auto& h : heard_) {
      if (h.rfind(what, 0) == 0) return true;
    }
    return false;
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& h : heard_) out += h + "; ";
    return out;
  }

 private:
  net::SignalingClient client_;
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

class ServiceSignalRestartTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(signal->ok()) << "quendix-signal did not start";
    ASSERT_NE(stun.port(), 0);
  }

  test::HighXvfb xvfb{640, 480};
  std::unique_ptr<quendix::test::SignalProcess> signal =
      std::make_unique<quendix::test::SignalProcess>();
  LoopbackStun stun;
  test::TempDir home;
};

TEST_F(ServiceSignalRestartTrustTest, TheRoomIsRegisteredAgainAfterTheServerRestartsWithoutIt) {
  const std::string runtime = home.path() + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  std::vector<std::string> env = serviceEnv();
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  const uint16_t port = signal->wsPort();
  test::ServiceProcess service(QX_SERVICE,
                               {"--signal", signal->url(), "--display", xvfb.name(), "--stun",
                                "127.0.0.1:" + std::to_string(stun.port()), "--local-address",
                                "127.0.0.1", "--auto-approve"},
                               home.path(), xvfb.name(), env);
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);
  const std::string registered = "Room " + code + " registered";

  // The GUI's end of the bridge: the host statuses the service sends.
  test::GuiQueue gui;
  std::vector<std::string> statuses;
  app::ServiceBridge::Options options;
  options.post = gui.poster();
  options.socketPath = runtime + "/quendix/QuendixViewer.Broker.Gui.v1";
  options.onMessage = [&](json&& m) {
    if (net::serviceMessageType(m) == "state") statuses.push_back(m.value("hostStatus", ""));
  };
  app::ServiceBridge bridge(std::move(options));
  bridge.connect();
  ASSERT_TRUE(bridge.bridgeMode());
  ASSERT_TRUE(
      gui.pumpUntil([&] { return !statuses.empty() && statuses.back() == "ready"; }, kWait));

  // The server goes away: the GUI no longer says the host is ready.
  signal.reset();
  EXPECT_TRUE(gui.pumpUntil([&] { return statuses.back() != "ready"; }, kWait))
      << "the GUI still shows the host ready with its server gone";
  const std::string whileAway = statuses.back();
  EXPECT_TRUE(whileAway == "reconnecting-session" || whileAway == "offline") << whileAway;

  // It comes back on the same port with no rooms: the resume is refused, and the room is
  // created again.
  ASSERT_TRUE(eventually([&] { return countIn(serviceLog(), "Reconnecting in") >= 1; }, kWait));
  signal = std::make_unique<quendix::test::SignalProcess>(
      std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(signal->ok()) << "quendix-signal did not start again on port " << port;
  ASSERT_TRUE(eventually([&] { return countIn(serviceLog(), registered) >= 2; }, kWait))
      << serviceLog();
  EXPECT_TRUE(gui.pumpUntil([&] { return statuses.back() == "ready"; }, kWait));

  // A viewer finds the host by its code and the host answers it.
  ScriptedViewer viewer(signal->url(), code);
  EXPECT_TRUE(eventually([&] { return viewer.heard("connection-approved"); }, kWait))
      << viewer.all();
  EXPECT_FALSE(viewer.heard("error room-not-found")) << viewer.all();

  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0)
      << "after " << elapsed.count() << " ms";
}

// A server that is not there when the service starts: the service keeps trying and registers
// once it comes.
TEST_F(ServiceSignalRestartTrustTest, TheRoomIsRegisteredOnceAServerAbsentAtStartComes) {
  const uint16_t port = signal->wsPort();
  const std::string url = signal->url();
  signal.reset();
  test::ServiceProcess service(QX_SERVICE,
                               {"--signal", url, "--display", xvfb.name(), "--stun",
                                "127.0.0.1:" + std::to_string(stun.port()), "--local-address",
                                "127.0.0.1", "--auto-approve"},
                               home.path(), xvfb.name(), serviceEnv());
  ASSERT_TRUE(eventually(
      [&] { return countIn(serviceLog(), "Connecting to the signaling server again") >= 2; },
      kWait))
      << serviceLog();
  signal = std::make_unique<quendix::test::SignalProcess>(
      std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(signal->ok());
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u) << serviceLog();
  ScriptedViewer viewer(signal->url(), code);
  EXPECT_TRUE(eventually([&] { return viewer.heard("connection-approved"); }, kWait))
      << viewer.all();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(kStopWithLeakScan, elapsed), 0)
      << "after " << elapsed.count() << " ms";
}

}  // namespace
}  // namespace quendix::service
