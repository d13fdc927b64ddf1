// quendix-service's recording follows the shared settings while a viewer streams: the GUI saves
// "autoRecordSessions" and sends "update-shared-config", and the running session is recorded;
// switching it off the same way finalises a file that plays. The built service on a private
// Xvfb, quendix-signal and a STUN responder on loopback, a ViewerController admitted by the
// service's automatic approval, and the GUI's own bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "RootAnimator.h"
#include "app/ServiceBridge.h"
#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "net/ServiceMessages.h"
#include "net/WebRtcPeer.h"
#include "net/support/SignalProcess.h"
#include "platform/NetworkAdapters.h"
#include "viewer/ViewerController.h"

namespace quendix::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LoopbackStun;
using test::Statuses;
using test::countIn;
using test::eventually;
using test::serviceEnv;
using test::serviceLog;

constexpr std::chrono::milliseconds kWait = test::kEventCeiling;
constexpr int kWidth = 640;
constexpr int kHeight = 480;


// Returns only what the command writes to stdout; stderr is captured only if the command redirects
// it. The exit status is dropped, so callers judge success by the text, and the "popen failed"
// text matches neither result expected below.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

using Animator = quendix::testing::RootAnimator;

// The error_code overload turns a directory that cannot be opened into an empty list instead of an
// exception. The order of the entries is unspecified, so callers check that there is exactly one
// file before they take it.
std::vector<fs::path> mp4Files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".mp4") out.push_back(e.path());
  }
  return out;
}

TEST(ServiceRecordingTest, TheGuisSavedSettingsStartAndFinaliseTheRecordingOfARunningSession) {
  test::HighXvfb xvfb{kWidth, kHeight};
  if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  quendix::test::SignalProcess signal{{"--resume-grace-ms", "1000"}};
  ASSERT_TRUE(signal.ok()) << "quendix-signal did not start";
  LoopbackStun stun;
  ASSERT_NE(stun.port(), 0);
  test::TempDir home;
  ASSERT_FALSE(home.path().empty());
  platform::FakeNetworkAdapters adapters;
  Animator animator(xvfb.name());

  const fs::path recordings = fs::path(home.path()) / "recordings";
  fs::create_directories(recordings);
  const fs::path settingsDir = fs::path(home.path()) / "config" / "QuendixViewer";
  fs::create_directories(settingsDir);
  // The temporary stream is closed at the end of the statement, so the whole file is written
  // before the lambda returns. Each call replaces the file with just these two keys.
  const auto saveSettings = [&](bool record) {
    std::ofstream(settingsDir / "settings.json")
        << json{{"autoRecordSessions", record}, {"recordingSavePath", recordings.string()}}.dump();
  };
  // Saved before the service starts, so that its first session begins with recording off.
  saveSettings(false);

  const std::string runtime = home.path() + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  std::vector<std::string> env = serviceEnv();
  // The bridge's socketPath below is built from this same directory; the two must agree for the
  // GUI side to find the service's socket.
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  test::ServiceProcess service(QX_SERVICE,
                               {"--signal", signal.url(), "--display", xvfb.name(), "--stun",
                                "127.0.0.1:" + std::to_string(stun.port()), "--local-address",
                                "127.0.0.1", "--auto-approve"},
                               home.path(), xvfb.name(), env);
  const std::string code = service.waitRoom(kWait);
  ASSERT_EQ(code.size(), 9u);

  // The GUI's bridge; the service answers each "update-shared-config" with "config-updated".
  test::GuiQueue gui;
  std::atomic<int> configUpdated{0};
  app::ServiceBridge::Options options;
  options.post = gui.poster();
  options.socketPath = runtime + "/quendix/QuendixViewer.Broker.Gui.v1";
  options.onMessage = [&](json&& m) {
    if (net::serviceMessageType(m) == "config-updated") ++configUpdated;
  };
  app::ServiceBridge bridge(std::move(options));
  bridge.connect();
  ASSERT_TRUE(bridge.bridgeMode());
  // One "config-updated" arrives without a request from this test. It is consumed here, or the
  // first sendSettings would take it for its own answer.
  ASSERT_TRUE(gui.pumpUntil([&] { return configUpdated >= 1; }, kWait));
  // The file is saved before the message goes out, since the message carries no settings itself.
  // The count is taken before sending: with 1 seen so far, the wait ends at 2. Returns false if no
  // answer comes within kWait.
  const auto sendSettings = [&](bool record) {
    saveSettings(record);
    const int before = configUpdated;
    // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a lambda that
    // returns a bool.
    EXPECT_TRUE(bridge.send(net::makeServiceMessage(net::service_type::kUpdateSharedConfig)));
    return gui.pumpUntil([&] { return configUpdated > before; }, kWait);
  };

  Statuses statuses;
  viewer::ViewerControllerDeps deps;
  deps.makePeer = [] {
    net::WebRtcPeerConfig config;
    config.stunServers = {};
    config.localAddresses = {"127.0.0.1"};
    return viewer::createWebRtcPeerLink(config);
  };
  deps.adapters = &adapters;
  deps.udpConfig.stunHost = "127.0.0.1";
  deps.udpConfig.stunPort = stun.port();
  deps.screenSize = [] { return viewer::ScreenSize{kWidth, kHeight}; };
  auto controller = std::make_unique<viewer::ViewerController>(std::move(deps));
  controller->slots.onStatus = [&statuses](const std::string& s) { statuses.add(s); };
  controller->connect(signal.url(), code, "Ann", SettingsData{}, "", "");
  ASSERT_TRUE(statuses.waitFor("Connected")) << statuses.all();
  // Waits for the host's side of the stream as well. Without a running capture, the check for no
  // recordings would pass without proving anything.
  ASSERT_TRUE(eventually([&] { return countIn(serviceLog(), "Viewer joined shared capture") > 0; },
                         kWait));
  EXPECT_TRUE(mp4Files(recordings).empty()) << "recorded although switched off";

  // Switched on while the session streams: its capture records at once.
  const size_t started = countIn(serviceLog(), "after a settings change");
  // The answer to the message does not show that recording began, so the log is awaited too. It is
  // compared with a count taken before the switch, so an earlier line cannot satisfy it.
  ASSERT_TRUE(sendSettings(true));
  ASSERT_TRUE(eventually([&] { return countIn(serviceLog(), "after a settings change") > started; },
                         60s))
      << serviceLog();
  ASSERT_EQ(mp4Files(recordings).size(), 1u);
  // Pictures in the file before it is switched off: the muxer writes them a fragment at a time.
  const fs::path recording = mp4Files(recordings).front();
  // "moof" is the type of the box that opens each fragment of a fragmented MP4. The file is still
  // growing, so each poll opens it again and reads it from the start.
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(recording, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        return bytes.find("moof") != std::string::npos;
      },
      60s))
      << recording << " has no fragment";

  // Switched off: the file is finalised while the session goes on.
  const size_t stopped = countIn(serviceLog(), "Recording switched off");
  ASSERT_TRUE(sendSettings(false));
  ASSERT_TRUE(eventually([&] { return countIn(serviceLog(), "Recording switched off") > stopped; },
                         60s));
  // Listed again to show that switching off left the one recording and did not begin a second
  // file.
  const std::vector<fs::path> files = mp4Files(recordings);
  ASSERT_EQ(files.size(), 1u);
  // ffprobe prints one codec name per video stream, so this exact text also means there is a
  // single video stream.
  EXPECT_EQ(run("ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 '" +
                files[0].string() + "'"),
            "h264\n");
  // Decodes the whole file and discards the pictures. With only errors logged and stderr joined to
  // stdout, empty output means that ffmpeg reported no error.
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + files[0].string() +
                "' -vsync passthrough -enc_time_base -1 -f null - 2>&1"),
            "");
  EXPECT_EQ(statuses.all().find("error:"), std::string::npos);

  // The controller's callback and dependencies point to statuses and adapters, so it is destroyed
  // while both still exist.
  controller->disconnect();
  controller.reset();
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(service.terminate(test::kStopWithLeakScan, elapsed), 0)
      << "after " << elapsed.count() << " ms";
}

}  // namespace
}  // namespace quendix::service
