// The host's status line follows the service's state: a host that is being viewed says so,
// whatever "ready" state the service sends while viewers come and go.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/HostControls.h"
#include "app/ServiceBridge.h"
#include "platform/fake/FakeClock.h"
#include "ui/FakeWindowHost.h"
#include "ui/UIRenderer.h"

namespace quendix::app {
namespace {

using nlohmann::json;

TEST(HostStatusLineTest, ActiveSessionsShowTheConnectedState) {
  platform::FakeClock clock;
  testing::FakeWindowHost host;
  ui::UIRenderer ui(host, clock);
  ui.init(1000, 800);
  ServiceBridge::Options options;
  options.post = [](platform::gui::Task) { return false; };
  options.ui = [&ui] { return &ui; };
  options.retryPeriod = std::chrono::milliseconds(0);
  ServiceBridge bridge(std::move(options));
  HostControls controls(
      bridge, [&ui] { return &ui; }, host);

  const struct {
    const char* state;
    const char* ownId;
    const char* english;
    const char* turkish;
  } rows[] = {
      // The state the service sends right after a viewer connects.
      {R"({"hostStatus":"ready","roomValid":true,"sessionActive":true,"roomCode":"123456789"})",
       "123456789", "Connected", "Bağlı"},
      {R"({"roomValid":true,"sessionActive":true,"roomCode":"123456789"})", "123456789",
       "Connected", "Bağlı"},
      // The last viewer gone: ready again.
      {R"({"hostStatus":"ready","roomValid":true,"sessionActive":false,"roomCode":"123456789"})",
       "123456789", "Ready for connection", "Bağlantı için hazır"},
      // A signaling loss is still told while viewers stay on.
      {R"({"hostStatus":"reconnecting-session","sessionActive":true,"roomCode":"1"})", "",
       "Reconnecting...", "Yeniden bağlanıyor..."},
      {R"({"hostStatus":"offline","sessionActive":true,"roomCode":"1"})", "", "Device is offline",
       "Cihaz çevrimdışı"},
  };
  for (const auto& row : rows) {
    for (int english : {1, 0}) {
      SCOPED_TRACE(std::string(row.state) + (english ? " en" : " tr"));
      ui.setEnglish(english);
      json m = json::parse(row.state);
      m["type"] = "state";
      controls.handleServiceMessage(m);
      EXPECT_EQ(ui.ownId, row.ownId);
      EXPECT_EQ(ui.statusText, english ? row.english : row.turkish);
    }
  }
}

}  // namespace
}  // namespace quendix::app
