// A viewer let in by the unattended password asked the host's user nothing, so its picture
// comes with its join: the host's session list shows it, not the viewer's initial. A picture
// too large for the GUI's reader is left out and the viewer still shows. The built service on
// a private Xvfb, a scripted signaling server and the GUI's own bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/ServiceBridge.h"
#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "net/ServiceMessages.h"
#include "net/support/ScriptServer.h"

namespace quendix::service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::milliseconds kWait = test::kEventCeiling;
using test::kStopWithLeakScan;

class ServiceJoinAvatarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(server.ok()) << "the scripted server did not start";
    ASSERT_FALSE(home.path().empty());
    const fs::path settings = fs::path(home.path()) / "config" / "QuendixViewer";
    fs::create_directories(settings);
    std::ofstream(settings / "settings.json")
        << json{{"unattendedEnabled", true}, {"unattendedPassword", "Lq7#vR2!mZp9xT4k"}}.dump();
    runtime = home.path() + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // The server registers the host's room as it asks.
    server.setResponder(
        [](quendix::test::ScriptServer& s, signal::ConnectionId id, const std::string& text) {
          const json m = json::parse(text, nullptr, false);
          if (m.is_object() && m.value("type", "") == "create-room") {
            s.send(id, json{{"type", "room-created"},
                            {"sessionId", "host-session-1"},
                            {"code", m.value("code", "")}}
                           .dump());
          }
        });
    std::vector<std::string> env = test::serviceEnv();
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    service = std::make_unique<test::ServiceProcess>(
        QX_SERVICE,
        std::vector<std::string>{"--signal", server.url(), "--display", xvfb.name(), "--stun",
                                 "none", "--local-address", "127.0.0.1"},
        home.path(), xvfb.name(), env);
    ASSERT_EQ(service->waitRoom(kWait).size(), 9u) << "the service registered no room";
    hostConnection = server.waitOpen(1, kWait);
    ASSERT_TRUE(hostConnection.has_value());

    app::ServiceBridge::Options options;
    options.post = gui.poster();
    options.socketPath = runtime + "/quendix/QuendixViewer.Broker.Gui.v1";
    options.onMessage = [this](json&& m) {
      const std::string type = net::serviceMessageType(m);
      if (type == net::service_type::kState) ++states;
      if (type == net::service_type::kViewerConnected)
        joined.push_back(net::readViewerConnected(m));
    };
    bridge = std::make_unique<app::ServiceBridge>(std::move(options));
    bridge->connect();
    ASSERT_TRUE(bridge->bridgeMode());
    ASSERT_TRUE(gui.pumpUntil([&] { return states >= 1; }, kWait));
  }

  void TearDown() override {
    bridge.reset();
    if (service && service->started()) {
      std::chrono::milliseconds elapsed{0};
      EXPECT_EQ(service->terminate(kStopWithLeakScan, elapsed), 0) << service->logPath();
    }
  }

  // The GUI's record of the viewer `id`, once the service has told it; null when it never did.
  const net::ViewerConnectedMessage* joinedAs(const std::string& id) {
    const auto find = [&]() -> const net::ViewerConnectedMessage* {
      for (const auto& v : joined) {
        if (v.sessionId == id) return &v;
      }
      return nullptr;
    };
    return gui.pumpUntil([&] { return find() != nullptr; }, kWait) ? find() : nullptr;
  }

  test::HighXvfb xvfb{320, 240};
  quendix::test::ScriptServer server;
  test::TempDir home;
  std::string runtime;
  std::unique_ptr<test::ServiceProcess> service;
  std::optional<signal::ConnectionId> hostConnection;
  test::GuiQueue gui;
  int states = 0;
  std::vector<net::ViewerConnectedMessage> joined;
  std::unique_ptr<app::ServiceBridge> bridge;
};

TEST_F(ServiceJoinAvatarTest, APasswordJoinBringsItsPictureToTheHostsSessionList) {
  // A 1x1 PNG as base64 text.
  const std::string kPicture =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPgPAAEDAQAIicLsAAAAAElFTkSuQmC"
      "C";
  const struct {
    const char* name;
    const char* id;
    std::string avatar;  // as the server relays it; empty: none
    std::string shown;   // what the GUI gets
  } cases[] = {
      {"with a picture", "viewer-avatar-1", kPicture, kPicture},
      {"without one", "viewer-avatar-2", "", ""},
      {"too large for the GUI's reader", "viewer-avatar-3",
       std::string(net::kMaxServiceBody + 1, 'A'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json message{{"type", "viewer-joined"},
                 {"viewerId", c.id},
                 {"viewerName", "Ada"},
                 {"viewerCode", "418027365"}};
    if (!c.avatar.empty()) message["viewerAvatar"] = c.avatar;
    server.send(*hostConnection, message.dump());
    const net::ViewerConnectedMessage* v = joinedAs(c.id);
    ASSERT_NE(v, nullptr) << "the GUI was not told of the viewer";
    EXPECT_EQ(v->viewerName, "Ada");
    EXPECT_EQ(v->viewerAvatar, c.shown);
  }
}

}  // namespace
}  // namespace quendix::service
