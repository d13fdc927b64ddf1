#pragma once
// A live session for the file-transfer tests: the built quendix-service on an Xvfb of its own,
// rooted (through HOME) at a temporary folder, quendix-signal and a STUN responder on loopback,
// and in this process a ViewerController over the production WebRTC link, admitted by the
// service's automatic approval. The test process is the viewer: its HOME, cache and display are
// its own temporary ones, so received files and the documents folder stay inside the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "channels/FileChannel.h"
#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "e2e/SessionStartLock.h"
#include "net/WebRtcPeer.h"
#include "net/support/SignalProcess.h"
#include "platform/NetworkAdapters.h"
#include "viewer/ViewerController.h"
#include "viewer/ViewerPeerLink.h"

namespace quendix::service::test {

// The production link with a tap on its "file-transfer" channel: the channel it hands the
// session, for sends of the test's own, and every text message the host sends on it.
class FileTapLink final : public viewer::ViewerPeerLink {
 public:
  explicit FileTapLink(std::unique_ptr<viewer::ViewerPeerLink> inner) : inner_(std::move(inner)) {}

  void setEvents(viewer::ViewerPeerEvents events) override {
    events.onFileMessage = [this, next = std::move(events.onFileMessage)](const nlohmann::json& m) {
      {
        std::lock_guard lock(mutex_);
        received_.push_back(m);
      }
      if (next) next(m);
    };
    inner_->setEvents(std::move(events));
  }
  bool createPeerConnection() override { return inner_->createPeerConnection(); }
  void handleOffer(const std::string& sdp) override { inner_->handleOffer(sdp); }
  void addRemoteCandidate(const std::string& candidate, const std::string& mid) override {
    inner_->addRemoteCandidate(candidate, mid);
  }
  void sendInput(const nlohmann::json& message) override { inner_->sendInput(message); }
  void sendControl(const nlohmann::json& message) override { inner_->sendControl(message); }
  bool sendClipboard(const nlohmann::json& message) override {
    return inner_->sendClipboard(message);
  }
  std::shared_ptr<channels::FileChannel> makeFileChannel() override {
    auto channel = inner_->makeFileChannel();
    std::lock_guard lock(mutex_);
    channel_ = channel;
    return channel;
  }
  void close() override { inner_->close(); }

  std::shared_ptr<channels::FileChannel> channel() {
    std::lock_guard lock(mutex_);
    return channel_;
  }
  // The host's messages of `type` so far.
  std::vector<nlohmann::json> received(const std::string& type) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& m : received_) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

 private:
  std::unique_ptr<viewer::ViewerPeerLink> inner_;
  std::mutex mutex_;
  std::shared_ptr<channels::FileChannel> channel_;
  std::vector<nlohmann::json> received_;
};

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

inline void writeBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The upload temporaries the host keeps in `folder` (the host's own naming).
inline std::vector<std::string> partFiles(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

class LiveFileSession : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kWait = kEventCeiling;

  void SetUp() override {
    if (hostDisplay_.name().empty() || viewerDisplay_.name().empty()) {
      GTEST_SKIP() << "Xvfb could not be started";
    }
    ASSERT_TRUE(signal_.ok()) << "quendix-signal did not start";
    ASSERT_NE(stun_.port(), 0);
    hostHome = hostDir_.path();
    viewerHome = viewerDir_.path();
    ASSERT_FALSE(hostHome.empty());
    ASSERT_FALSE(viewerHome.empty());
    std::filesystem::create_directories(viewerHome / "Documents");
    ::setenv("HOME", viewerHome.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (viewerHome / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (viewerHome / ".cache").c_str(), 1);
    const std::string registry = e2e::sharedGstRegistryEnv();
    ::setenv("GST_REGISTRY", registry.substr(registry.find('=') + 1).c_str(), 1);
    ::setenv("DISPLAY", viewerDisplay_.name().c_str(), 1);
  }

  void TearDown() override {
    if (controller) controller->disconnect();
    controller.reset();
    if (service) {
      std::chrono::milliseconds elapsed{};
      EXPECT_EQ(service->terminate(std::chrono::seconds(10), elapsed), 0)
          << "after " << elapsed.count() << " ms";
      service.reset();
    }
    EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(kWait));
  }

  // Starts the service and connects the viewer; `tap` (optional) receives the link's tap. No
  // other session of this build starts meanwhile (see SessionStartLock).
  void connect(FileTapLink** tap = nullptr) {
    e2e::SessionStartLock startLock;
    std::vector<std::string> env = serviceEnv();
    service = std::make_unique<ServiceProcess>(
        QX_SERVICE,
        std::vector<std::string>{"--signal", signal_.url(), "--display", hostDisplay_.name(),
                                 "--stun", "127.0.0.1:" + std::to_string(stun_.port()),
                                 "--local-address", "127.0.0.1", "--auto-approve"},
        hostHome.string(), hostDisplay_.name(), env);
    ASSERT_TRUE(service->started());
    const std::string code = service->waitRoom(kWait);
    ASSERT_EQ(code.size(), 9u) << "the service registered no room";

    viewer::ViewerControllerDeps deps;
    deps.makePeer = [tap]() -> std::unique_ptr<viewer::ViewerPeerLink> {
      net::WebRtcPeerConfig config;
      config.stunServers = {};
      config.localAddresses = {"127.0.0.1"};
      auto link = viewer::createWebRtcPeerLink(config);
      if (tap == nullptr) return link;
      auto tapped = std::make_unique<FileTapLink>(std::move(link));
      *tap = tapped.get();
      return tapped;
    };
    deps.adapters = &adapters_;
    deps.udpConfig.stunHost = "127.0.0.1";
    deps.udpConfig.stunPort = stun_.port();
    deps.screenSize = [] { return viewer::ScreenSize{640, 480}; };
    controller = std::make_unique<viewer::ViewerController>(std::move(deps));
    controller->slots.onStatus = [this](const std::string& s) { statuses_.add(s); };
    controller->connect(signal_.url(), code, "Ann", SettingsData{}, "", "");
    ASSERT_TRUE(statuses_.waitFor("Connected", kWait)) << statuses_.all();
    ASSERT_TRUE(eventually([&] { return controller->fileTransfer().fileChannelOpen(); }, kWait))
        << "the file channel did not open";
  }

  const std::string& viewerDisplayName() const { return viewerDisplay_.name(); }

  std::filesystem::path hostHome;
  std::filesystem::path viewerHome;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<viewer::ViewerController> controller;

 private:
  HighXvfb hostDisplay_{640, 480};
  quendix::testing::PrivateXvfb viewerDisplay_;
  quendix::test::SignalProcess signal_{{"--resume-grace-ms", "1000"}};
  LoopbackStun stun_;
  TempDir hostDir_;
  TempDir viewerDir_;
  platform::FakeNetworkAdapters adapters_;
  Statuses statuses_;
};

}  // namespace quendix::service::test
