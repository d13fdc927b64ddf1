// The host user's way back after the input-block escape chord: the service's word shows or
// hides the Dashboard's "Allow input block again", and pressing it sends the service the one
// message that lets viewers block input again. A scripted service on a real socket in a
// private runtime folder; the real renderer drawn with the real fonts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "app/HostControls.h"
#include "app/ServiceBridge.h"
#include "net/ServiceMessages.h"
#include "platform/ServiceSocket.h"
#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "platform/fake/FakeClock.h"
#include "ui/FakeWindowHost.h"
#include "ui/HitIds.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ServiceSocket;
using Bytes = std::vector<uint8_t>;

Bytes readBytes(ServiceSocket& socket, size_t n) {
  Bytes got;
  while (got.size() < n) {
    if (socket.waitAndRead(got, n - got.size()) != ServiceSocket::ReadResult::kData) break;
  }
  return got;
}

class InputBlockEscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    const fs::path root = temp_.path();
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine", "run"}) {
      fs::create_directories(root / sub);
    }
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (root / "machine").c_str(), 1);
    fonts_ = platform::draw::FontSystem::create();
    ASSERT_NE(fonts_, nullptr);
    ui_ = std::make_unique<ui::UIRenderer>(host_, clock_, fonts_.get());
    ui_->init(1000, 800);

    ServiceBridge::Options options;
    options.post = [this](platform::gui::Task task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      return true;
    };
    options.ui = [this] { return ui_.get(); };
    options.attemptPause = std::chrono::milliseconds(1);
    options.retryPeriod = std::chrono::hours(1);
    options.onMessage = [this](json&& m) {
      if (controls_) controls_->handleServiceMessage(m);
    };
    options.onLost = [this] {
      if (controls_) controls_->onBridgeLost();
    };
    bridge_ = std::make_unique<ServiceBridge>(std::move(options));
    controls_ = std::make_unique<HostControls>(
        *bridge_, [this] { return ui_.get(); }, host_);
    controls_->connectSlots(*ui_);
  }
  void TearDown() override {
    controls_.reset();
    bridge_.reset();
    ui_.reset();
  }

  // Runs the bridge's posts on this thread (the GUI thread here) until `done` or a deadline.
  template <class Pred>
  bool pumpUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::deque<platform::gui::Task> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) task();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The service's end of the GUI's connection, after the GUI's registration and config frames.
  std::unique_ptr<ServiceSocket> connect(ServiceSocket& listener) {
    const size_t hello =
        net::encodeServiceFrame(net::makeGuiRegister(::getpid())).size() +
        net::encodeServiceFrame(net::makeServiceMessage(net::service_type::kUpdateSharedConfig))
            .size();
    std::unique_ptr<ServiceSocket> server;
    std::thread accepter([&] {
      for (;;) {
        server = listener.accept();
        if (!server || readBytes(*server, hello).size() == hello) return;
      }
    });
    bridge_->connect();
    accepter.join();
    return server;
  }

  // Draws the Dashboard; the button's rectangle when it was drawn.
  std::optional<ui::RectF> drawnButton() {
    platform::draw::CairoCanvas canvas(fonts_.get(), 1000, 800);
    ui_->render(canvas);
    for (const ui::HitRect& hit : ui_->hitRects()) {
      if (hit.id == ui::hit::kAllowInputBlock) return hit.rect;
    }
    return std::nullopt;
  }

  quendix::test::TempDir temp_{"qx-escape"};
  platform::FakeClock clock_;
  testing::FakeWindowHost host_;
  std::unique_ptr<platform::draw::FontSystem> fonts_;
  std::unique_ptr<ui::UIRenderer> ui_;
  std::mutex mutex_;
  std::deque<platform::gui::Task> tasks_;
  std::unique_ptr<ServiceBridge> bridge_;
  std::unique_ptr<HostControls> controls_;
};

TEST_F(InputBlockEscapeTest, TheEscapeShowsTheButtonThatAllowsBlockingAgain) {
  auto listener = ServiceSocket::listen(platform::serviceSocketPath());
  ASSERT_TRUE(listener);
  auto server = connect(*listener);
  ASSERT_TRUE(server);
  auto tell = [&](bool escaped) {
    const Bytes frame = net::encodeServiceFrame(net::makeInputBlockEscape(escaped));
    ASSERT_TRUE(server->writeFrame(frame));
    ASSERT_TRUE(pumpUntil([&] { return ui_->inputBlockEscaped == escaped; }));
  };

  EXPECT_FALSE(drawnButton()) << "no button before the chord";
  tell(true);
  for (int english : {1, 0}) {
    ui_->setEnglish(english);
    const auto button = drawnButton();
    ASSERT_TRUE(button) << "english=" << english;
    // Pressing the button sends exactly the allow message.
    const int x = static_cast<int>((button->left + button->right) / 2);
    const int y = static_cast<int>((button->top + button->bottom) / 2);
    ui_->onMouseDown(x, y);
    ui_->onMouseUp(x, y);
    const Bytes expected = net::encodeServiceFrame(net::makeAllowInputBlock());
    EXPECT_EQ(readBytes(*server, expected.size()), expected);
    // The button stays until the service says blocking is allowed again.
    EXPECT_TRUE(drawnButton());
  }
  EXPECT_STREQ(ui::tx(ui::Text::AllowInputBlockAgain, 1), "Allow input block again");
  EXPECT_STREQ(ui::tx(ui::Text::AllowInputBlockAgain, 0), "Giriş engellemeye yeniden izin ver");

  tell(false);
  EXPECT_FALSE(drawnButton());
  // A malformed word is "not escaped": nothing to allow.
  tell(true);
  json odd = net::makeInputBlockEscape(true);
  odd["escaped"] = "yes";
  const Bytes frame = net::encodeServiceFrame(odd);
  ASSERT_TRUE(server->writeFrame(frame));
  ASSERT_TRUE(pumpUntil([&] { return !ui_->inputBlockEscaped; }));

  // The bridge's loss hides it: the service tells its state again when the GUI registers.
  tell(true);
  server.reset();
  ASSERT_TRUE(pumpUntil([&] { return !ui_->inputBlockEscaped; }));
  EXPECT_FALSE(drawnButton());
}

}  // namespace
}  // namespace quendix::app
