// The GUI socket against same-user connections that never register: they time out, and the
// real GUI gets in and stays registered however many idle ones are opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "GuiBridge.h"
#include "Within.h"
#include "TempDir.h"
#include "net/ServiceMessages.h"
#include "platform/ServiceSocket.h"

namespace quendix::service {
namespace {

namespace fs = std::filesystem;
using platform::ServiceSocket;
using namespace std::chrono_literals;

using quendix::testing::within;

class GuiBridgeTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    path_ = (root_ / "QuendixViewer.Broker.Gui.v1").string();
  }
  void TearDown() override { bridge_.reset(); }
  void startBridge(std::chrono::milliseconds registerTimeout) {
    GuiBridge::Actions actions;
    actions.onRegistered = [this](int64_t) { ++registrations_; };
    bridge_ = std::make_unique<GuiBridge>(std::move(actions), path_, registerTimeout);
    std::string error;
    ASSERT_TRUE(bridge_->start(error)) << error;
  }
  std::unique_ptr<ServiceSocket> connect() {
    int err = 0;
    return ServiceSocket::connect(path_, err, platform::PeerRule::kSameUserOrRoot);
  }
  // How long a test waits for what the bridge does: returned from as soon as it happens.
  static constexpr std::chrono::milliseconds kEventWait{60'000};
  // True when the bridge closed `socket` (its reader sees the loss) within `limit`.
  static bool closedWithin(ServiceSocket& socket, std::chrono::milliseconds limit) {
    std::vector<uint8_t> chunk;
    std::atomic<bool> closed{false};
    std::thread reader([&] {
      closed = socket.waitAndRead(chunk) == ServiceSocket::ReadResult::kLost;
    });
    const bool done = within(limit, [&] { return closed.load(); });
    socket.stop();
    reader.join();
    return done || closed.load();
  }
  // Registers a GUI on a new connection; null when the bridge did not take it.
  std::unique_ptr<ServiceSocket> registerGui(int64_t pid) {
    auto gui = connect();
    if (!gui) return nullptr;
    const int before = registrations_.load();
    if (!gui->writeFrame(net::encodeServiceFrame(net::makeGuiRegister(pid)))) return nullptr;
    if (!within(kEventWait, [&] { return registrations_.load() > before; })) return nullptr;
    return gui;
  }

  quendix::test::TempDir temp_{"qx-guitrust"};
  fs::path root_;
  std::string path_;
  std::atomic<int> registrations_{0};
  std::unique_ptr<GuiBridge> bridge_;
};

TEST_F(GuiBridgeTrustTest, IdleConnectionsTimeOutAndTheGuiGetsIn) {
  startBridge(300ms);
  std::vector<std::unique_ptr<ServiceSocket>> idle;
  for (size_t i = 0; i < GuiBridge::kMaxPendingConnections + 1; ++i) {
    idle.push_back(connect());
    ASSERT_TRUE(idle.back());
  }
  // Each idle connection is dropped once its time to register has passed.
  for (auto& socket : idle) EXPECT_TRUE(closedWithin(*socket, kEventWait));
  auto gui = registerGui(4242);
  ASSERT_TRUE(gui) << "the GUI was locked out by idle connections";
  EXPECT_TRUE(bridge_->guiRegistered());
}

TEST_F(GuiBridgeTrustTest, TheRegisteredGuiKeepsItsSlotAndStaysPastTheTimeout) {
  startBridge(300ms);
  auto gui = registerGui(1);
  ASSERT_TRUE(gui);
  // A full set of idle connections while the GUI is registered: the GUI is not counted
  // against them and is never timed out.
  std::vector<std::unique_ptr<ServiceSocket>> idle;
  for (size_t i = 0; i < GuiBridge::kMaxPendingConnections; ++i) idle.push_back(connect());
  // Past the time-out, however long a busy machine takes: each idle one has been dropped.
  for (auto& socket : idle) EXPECT_TRUE(socket && closedWithin(*socket, kEventWait));
  EXPECT_TRUE(bridge_->guiRegistered());
  ASSERT_TRUE(bridge_->sendToGui(net::makeServiceMessage("config-updated")));
  net::ServiceFrameCutter cutter;
  nlohmann::json got;
  std::vector<uint8_t> chunk;
  while (cutter.take(got) != net::ServiceFrameCutter::Result::kTaken) {
    chunk.clear();
    ASSERT_EQ(gui->waitAndRead(chunk), ServiceSocket::ReadResult::kData);
    cutter.append(chunk.data(), chunk.size());
  }
  EXPECT_EQ(net::serviceMessageType(got), "config-updated");
  // A replacement GUI still gets in, with the idle ones dropped or not.
  idle.clear();
  auto second = registerGui(2);
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace quendix::service
