// quendix-service against a viewer that sends what no viewer should: messages nested far past
// any real one. They are dropped before any handler sees them, and the session goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServiceSupport.h"
#include "net/WebRtcPeer.h"
#include "net/support/SignalProcess.h"
#include "platform/NetworkAdapters.h"
#include "platform/UdpSocket.h"
#include "viewer/ViewerController.h"

namespace quendix::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::chrono::milliseconds kWait = 30s;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Answers STUN Binding requests on loopback with the sender's own address, as a public STUN
// server does for a host without NAT.
class LoopbackStun {
 public:
  LoopbackStun() : socket_(platform::UdpSocket::open()) {
    if (!socket_ || !socket_->bind(*platform::SocketAddress::parse("127.0.0.1", 0))) return;
    port_ = socket_->localAddress()->port;
    thread_ = std::jthread([this](std::stop_token stop) {
      std::array<uint8_t, 1500> in{};
      while (!stop.stop_requested()) {
        if (!socket_->waitReadable(20ms)) continue;
        const auto got = socket_->recvFrom(in);
        if (got.status != platform::UdpSocket::RecvStatus::kOk || got.size < 20 || in[0] != 0 ||
            in[1] != 1) {
          continue;
        }
        std::array<uint8_t, 32> out{};
        out[0] = 0x01;
        out[1] = 0x01;
        out[3] = 12;  // one attribute of 4 + 8 bytes
        std::copy(in.begin() + 4, in.begin() + 20, out.begin() + 4);  // cookie, transaction
        out[20] = 0x00;
        out[21] = 0x20;  // XOR-MAPPED-ADDRESS
        out[23] = 8;
        out[25] = 0x01;  // IPv4
        const uint16_t port = got.from.port ^ 0x2112;
        const uint32_t ip = got.from.ip ^ 0x2112A442u;
        out[26] = static_cast<uint8_t>(port >> 8);
        out[27] = static_cast<uint8_t>(port);
        for (int i = 0; i < 4; ++i) out[28 + i] = static_cast<uint8_t>(ip >> (24 - 8 * i));
        (void)socket_->sendTo(got.from, out);
      }
    });
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
  uint16_t port_ = 0;
  std::jthread thread_;
};

class Statuses {
 public:
  void add(const std::string& s) {
    std::lock_guard lock(mutex_);
    texts_.push_back(s);
    changed_.notify_all();
  }
  bool waitFor(const std::string& s, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, timeout, [&] { return std::find(texts_.begin(), texts_.end(), s) != texts_.end(); });
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& t : texts_) out += "[" + t + "] ";
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

net::WebRtcPeerConfig loopbackPeerConfig() {
  net::WebRtcPeerConfig config;
  config.stunServers = {};
  config.localAddresses = {"127.0.0.1"};
  return config;
}

std::string serviceLog() {
  std::ifstream file(std::filesystem::path(QX_SERVICE).parent_path().string() +
                     "/logs/quendix-service/quendix.log");
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

size_t countIn(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

template <typename Fn>
bool eventually(Fn fn, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fn()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return fn();
}

json nested(int depth) {
  json value = 1;
  for (int i = 0; i < depth; ++i) value = json::array({std::move(value)});
  return value;
}

class ServiceTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(signal.ok()) << "quendix-signal did not start";
    ASSERT_NE(stun.port(), 0);
  }
  std::unique_ptr<viewer::ViewerController> makeViewer(Statuses& statuses) {
    viewer::ViewerControllerDeps deps;
    deps.makePeer = [] { return viewer::createWebRtcPeerLink(loopbackPeerConfig()); };
    deps.adapters = &adapters;
    deps.udpConfig.stunHost = "127.0.0.1";
    deps.udpConfig.stunPort = stun.port();
    deps.screenSize = [] { return viewer::ScreenSize{kWidth, kHeight}; };
    auto controller = std::make_unique<viewer::ViewerController>(std::move(deps));
    controller->slots.onStatus = [&statuses](const std::string& s) { statuses.add(s); };
    return controller;
  }

  test::HighXvfb xvfb{kWidth, kHeight};
  quendix::test::SignalProcess signal{{"--resume-grace-ms", "1000"}};
  LoopbackStun stun;
  test::TempDir home;
  platform::FakeNetworkAdapters adapters;
};

TEST_F(ServiceTrustTest, DeepMessagesAreDroppedBeforeAnyHandlerAndTheSessionGoesOn) {
  test::ServiceProcess service(
      QX_SERVICE,
      {"--signal", signal.url(), "--display", xvfb.name(), "--stun",
       "127.0.0.1:" + std::to_string(stun.port()), "--local-address", "127.0.0.1",
       "--auto-approve"},
      home.path(), xvfb.name(), {"ASAN_OPTIONS=detect_leaks=0"});
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);
  Statuses statuses;
  auto controller = makeViewer(statuses);
  controller->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
  ASSERT_TRUE(statuses.waitFor("Connected")) << statuses.all();

  const std::string before = serviceLog();
  const size_t deepBefore = countIn(before, "nested over 64 levels");
  // Deep on the input channel: as a mouse move, and as a whole text that is only nesting.
  controller->sendJson(json{{"type", "mousemove"}, {"normalX", nested(300)}, {"normalY", 0.5}});
  controller->sendJson(nested(600));
  EXPECT_TRUE(eventually(
      [&] { return countIn(serviceLog(), "nested over 64 levels") >= deepBefore + 1; }, 10s))
      << "a deep message reached the host's handlers";

  // The session goes on: a keyframe request is still served. Its line comes once a second at
  // most and the viewer asks for keyframes itself (more often on a loaded machine), so the
  // request is repeated past the line's limit until one shows.
  const size_t keyframes = countIn(serviceLog(), "Keyframe requested by");
  auto lastAsked = std::chrono::steady_clock::now() - 2s;
  EXPECT_TRUE(eventually(
      [&] {
        if (std::chrono::steady_clock::now() - lastAsked > 1100ms) {
          controller->sendJson(json{{"type", "request-keyframe"}, {"reason", "trust-test"}});
          lastAsked = std::chrono::steady_clock::now();
        }
        return countIn(serviceLog(), "Keyframe requested by") > keyframes;
      },
      15s));
  controller->disconnect();
  controller.reset();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(6s, elapsed), 0) << "after " << elapsed.count() << " ms";
  EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(kWait));
}

}  // namespace
}  // namespace quendix::service
