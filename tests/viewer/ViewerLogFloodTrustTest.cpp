// What a hostile host can make the viewer log: malformed control messages, any control message
// over and over, and repair holds driven by its datagrams. Each flood writes a bounded number of
// lines a second, and the first line after it says how many were held back.
#include <gtest/gtest.h>

#include <string>

#include "net/CongCtrlConfig.h"
#include "platform/Env.h"
#include "receiver/ReceiverTestSupport.h"
#include "viewer/ControlTestSupport.h"
#include "viewer/ReceiverDiagnostics.h"

namespace quendix::viewer {
namespace {

// The handler's budget of lines a second a host's messages can cause.
constexpr size_t kHostLinesPerSecond = 20;

class ViewerControlFlood : public testing::ControlFixture {
 protected:
  size_t countStarting(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : logs) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(ViewerControlFlood, ControlMessageFloodsLogABoundedNumberOfLines) {
  struct Case {
    const char* name;
    std::string message;
    std::string line;  // how each of its lines starts
  };
  const Case cases[] = {
      {"malformed", R"({"type":"screen-info","width":"1920","height":1080})",
       "Control message dropped: "},
      {"malformed endpoint", R"({"type":"udp-endpoint","localAddress":5,"port":6000})",
       "Control message dropped: "},
      {"well-formed, logged each time", R"({"type":"audio-stopped"})", "Audio stopped by host"},
      {"screen announced again and again",
       R"({"type":"use-encoded-video","width":1920,"height":1080,"codec":"h264"})",
       "Same resolution re-announce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh handler
    clock.advanceMs(5000);
    clearRecords();
    for (int i = 0; i < 10000; ++i) send(c.message);
    EXPECT_GT(countStarting(c.line), 0u);
    EXPECT_LE(logs.size(), kHostLinesPerSecond) << logs.back();
    // A second later: the next line says how many were held back.
    clock.advanceMs(1000);
    const size_t before = logs.size();
    send(c.message);
    ASSERT_GT(logs.size(), before);
    EXPECT_NE(logs[before].find(" suppressed="), std::string::npos) << logs[before];
  }
}

TEST(ViewerRepairHoldFlood, RepairHoldLinesAreBounded) {
  platform::FakeEnv env;
  const net::CongCtrlConfig config = net::CongCtrlConfig::fromEnv(env);
  BreakCounters breaks;
  ReceiverDiagnostics diag(config, breaks, {[] { return 0u; }, [] { return 0.0; }});
  testing::LogCapture log;
  constexpr int kEvents = 20000;
  for (int i = 0; i < kEvents; ++i) {
    diag.onRepairHold(i % 2 == 0 ? RepairHoldEvent::kEntered : RepairHoldEvent::kExpiredTtl,
                      static_cast<uint16_t>(i));
  }
  const int lines = log.countContaining("REPAIR-HOLD ");
  EXPECT_GT(lines, 0);
  // A few lines a second: the flood takes far less than a second here.
  EXPECT_LE(lines, 30) << "of " << kEvents << " events";
  // Every event is still counted for the diagnostics line.
  const DiagSample sample = diag.take();
  EXPECT_EQ(sample.holdEntered + sample.holdExpiredTtl, static_cast<uint32_t>(kEvents));
}

}  // namespace
}  // namespace quendix::viewer
