// What the input block reports and records when the display does not go along: a block that
// detached no device is a failed block (logged, refused to the viewer, nothing recorded), and a
// device that arrives during the block is detached only once the record the guardian restores
// from names it. The display stands in here: a real server neither refuses a detach nor plugs
// a device on request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TempDir.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/InputBlock.h"

namespace quendix::host {
namespace {

using platform::InputBlock;
using platform::InputDeviceRecord;
using testing::FakeCapture;
using testing::FakePeer;
using testing::LogCapture;

// The devices of a display, shared by the test and the block's thread.
struct Display {
  std::mutex mutex;
  std::vector<InputDeviceRecord> attached;
  std::vector<InputDeviceRecord> floating;
  bool refuseDetach = false;
  std::atomic<bool> changed{false};

  void plug(InputDeviceRecord device) {
    std::lock_guard lock(mutex);
    attached.push_back(std::move(device));
    changed = true;
  }
  std::vector<InputDeviceRecord> floatingNow() {
    std::lock_guard lock(mutex);
    return floating;
  }
};

class StandInBlock final : public InputBlock {
 public:
  explicit StandInBlock(Display& display) : display_(display) {}
  std::vector<InputDeviceRecord> activePhysical() override {
    std::lock_guard lock(display_.mutex);
    return display_.attached;
  }
  bool detachPhysical(std::string& error) override {
    std::lock_guard lock(display_.mutex);
    if (display_.refuseDetach) {
      if (!display_.attached.empty()) error = "device refused to be detached";
      return display_.attached.empty();
    }
    for (auto& d : display_.attached) {
      detached_.push_back(d);
      display_.floating.push_back(d);
    }
    display_.attached.clear();
    return true;
  }
  void reattachAll() override {
    std::lock_guard lock(display_.mutex);
    for (const auto& d : detached_) display_.attached.push_back(d);
    display_.floating.clear();
    detached_.clear();
  }
  const std::vector<InputDeviceRecord>& detached() const override { return detached_; }
  Wait waitForEscape(int timeoutMs) override {
    std::unique_lock lock(wakeMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [this] { return interrupted_ || display_.changed.load(); });
    if (interrupted_) return Wait::kInterrupted;
    return display_.changed.exchange(false) ? Wait::kChanged : Wait::kTimeout;
  }
  void interrupt() override {
    std::lock_guard lock(wakeMutex_);
    interrupted_ = true;
    wake_.notify_all();
  }

 private:
  Display& display_;
  std::vector<InputDeviceRecord> detached_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool interrupted_ = false;
};

class InputBlockReport : public ::testing::Test {
 protected:
  void SetUp() override {
    display.attached = {{6, "host keyboard", 3}, {7, "host mouse", 2}};
    record = (dir / "input-block.json").string();
    server = std::make_unique<HostServer>(capture);
    server->lifecycleOptions.startWorkers = false;
    server->controlsDisplay = ":stand-in";
    server->inputBlockRecordPath = record;
    server->controlsRefreshMs = 20;
    server->openInputBlock = [this](const std::string&, std::string&) {
      return std::make_unique<StandInBlock>(display);
    };
    peer = std::make_shared<FakePeer>();
    ViewerPermissions rights;
    rights.allowInput = true;
    ASSERT_TRUE(server->createSession("v1", peer, rights, "v1"));
  }
  void TearDown() override { server.reset(); }

  std::vector<InputDeviceRecord> recorded() {
    std::string text;
    std::ifstream in(record);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string error;
    auto parsed = parseInputBlockRecord(text, error);
    return parsed ? parsed->devices : std::vector<InputDeviceRecord>{};
  }

  quendix::test::TempDir dir;
  Display display;
  std::string record;
  FakeCapture capture;
  std::unique_ptr<HostServer> server;
  std::shared_ptr<FakePeer> peer;
};

// Every device refused: the host's input is as free as before, so the block failed. The
// viewer is told, the log says so, no record is left behind and no "blocked" is claimed.
TEST_F(InputBlockReport, ABlockThatDetachedNothingIsAFailure) {
  display.refuseDetach = true;
  LogCapture log;
  server->blockInput("v1", true);
  EXPECT_FALSE(server->hostInputBlocked);
  EXPECT_FALSE(log.has("Host physical input blocked")) << log.matching("Host");
  EXPECT_TRUE(log.has("Host input block failed [v1]: no device could be detached"));
  const auto answers = peer->ofType("block-input");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value("enable", true), false);
  EXPECT_EQ(answers[0].value("error", ""), "the input cannot be blocked");
  EXPECT_FALSE(std::filesystem::exists(record));
  server->blockInput("v1", false);
}

// A device plugged in during the block is detached only after the record names it; while the
// record cannot be written it stays attached (a crash would leave it detached with no way
// back), and once the record can be written again it is detached and recorded.
TEST_F(InputBlockReport, APluggedDeviceIsDetachedOnlyOnceTheRecordNamesIt) {
  LogCapture log;
  server->blockInput("v1", true);
  ASSERT_TRUE(server->hostInputBlocked);
  ASSERT_EQ(recorded().size(), 2u);

  // The record cannot be replaced: a folder stands where it goes.
  ASSERT_TRUE(std::filesystem::remove(record));
  ASSERT_TRUE(std::filesystem::create_directory(record));
  const InputDeviceRecord plugged{9, "plugged keyboard", 3};
  display.plug(plugged);
  ASSERT_TRUE(testing::eventually([&] {
    return log.has("Host input block left 1 new device(s) attached");
  })) << log.matching("Host input block");
  for (const auto& d : display.floatingNow()) EXPECT_FALSE(d == plugged) << "detached unrecorded";

  std::filesystem::remove(record);
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& d : display.floatingNow()) {
      if (d == plugged) return true;
    }
    return false;
  }));
  const auto devices = recorded();
  EXPECT_EQ(devices.size(), 3u);
  EXPECT_NE(std::find(devices.begin(), devices.end(), plugged), devices.end());
  server->blockInput("v1", false);
  EXPECT_TRUE(display.floatingNow().empty());
}

}  // namespace
}  // namespace quendix::host
