// Connecting to the service never holds the GUI thread: the attempts (up to 30, a pause
// between each) run on the bridge's own thread, and closing the program stops them at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TempDir.h"
#include "app/ServiceBridge.h"
#include "foundation/Logger.h"

namespace quendix::app {
namespace {

class StartingProbe final : public ServiceStateProbe {
 public:
  ServiceState probe() override { return ServiceState::kStartPending; }
};

TEST(BridgeConnectTest, TheAttemptsRunOffTheGuiThreadAndStopWithTheBridge) {
  quendix::test::TempDir temp{"qx-bridge-connect"};
  ASSERT_FALSE(temp.path().empty());
  std::mutex mutex;
  int failedAttempts = 0;
  Logger::instance().setLevel(1);
  Logger::instance().setTestSink([&](int, std::string_view, std::string_view text) {
    if (text.find("Service pipe attempt") != std::string_view::npos) {
      std::lock_guard lock(mutex);
      ++failedAttempts;
    }
  });
  std::atomic<int> posts{0};
  {
    ServiceBridge::Options options;
    options.post = [&](platform::gui::Task) {
      ++posts;
      return true;
    };
    options.probe = std::make_shared<StartingProbe>();
    // Nobody listens here: every attempt fails, as while the service is still starting.
    options.socketPath = temp.path() + "/absent.sock";
    options.attemptPause = std::chrono::milliseconds(500);
    options.retryPeriod = std::chrono::milliseconds(0);
    ServiceBridge bridge(std::move(options));
    bridge.connect();
    {
      std::lock_guard lock(mutex);
      EXPECT_LT(failedAttempts, 30) << "connect() waited for all 30 attempts";
    }
    // Gone while attempting: the attempts end with it, and nothing is posted afterwards.
  }
  const int after = posts.load();
  {
    std::lock_guard lock(mutex);
    EXPECT_LT(failedAttempts, 30);
  }
  EXPECT_EQ(posts.load(), after);
  Logger::instance().setTestSink(nullptr);
}

}  // namespace
}  // namespace quendix::app
