// The recording settings read again while sessions stream (what the service does on
// "update-shared-config"): switching recording on starts it on the capture of the chosen display,
// choosing another display ends the file and starts one there, an index that is not attached
// records the primary display, and switching off finalises a playable file. Two RandR monitors
// of a private Xvfb, painted red (left, display 0) and blue (right, display 1), tell which
// display a file shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/TwoMonitorXvfb.h"
#include "host_capture/CaptureInterface.h"
#include "host_capture/RecordingFixture.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"

namespace quendix::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// Repaints both monitors about 30 times a second in two shades each, so both captures keep
// delivering new images.
class Animator {
 public:
  explicit Animator(const std::string& display) {
    thread_ = std::thread([this, display] {
      quendix::testing::MonitorPainter painter(display);
      ok_ = painter.ok();
      for (uint32_t n = 0; ok_ && !stop_; ++n) {
        painter.paint(n % 2 ? 0xff0000 : 0xd00000, n % 2 ? 0x0000ff : 0x0000d0);
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  ~Animator() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{true};
  std::thread thread_;
};

std::vector<fs::path> mp4Files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".mp4") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The file decoded whole: "" when it decodes cleanly and every picture is mostly red ('r') or
// every one mostly blue ('b'); else what went wrong.
// The recording's samples may lie a millisecond apart (two captures in one tick on a busy
// machine): the raw output keeps the file's millisecond times.
std::string decodeAndColour(const fs::path& file, char& colour) {
  const fs::path errors = file.string() + ".err";
  const std::string rgb = test::runCapture("ffmpeg -nostdin -v error -i '" + file.string() +
                                           "' -vsync passthrough -enc_time_base 1:1000 "
                                           "-vf scale=1:1 -f rawvideo "
                                           "-pix_fmt rgb24 - 2>'" +
                                           errors.string() + "'");
  std::ifstream in(errors);
  std::string err;
  for (std::string line; std::getline(in, line);) {
    // About ffmpeg's own raw output when two samples share its output tick, not the file.
    if (line.find("non monotonically increasing dts to muxer") != std::string::npos) continue;
    err += line + "\n";
  }
  if (!err.empty()) return err;
  if (rgb.empty() || rgb.size() % 3 != 0) return "no pictures";
  colour = '?';
  for (size_t i = 0; i < rgb.size(); i += 3) {
    const auto r = static_cast<uint8_t>(rgb[i]);
    const auto b = static_cast<uint8_t>(rgb[i + 2]);
    const char c = r > 100 && b < 60 ? 'r' : (b > 100 && r < 60 ? 'b' : '?');
    if (i == 0) colour = c;
    if (c != colour) return "picture " + std::to_string(i / 3) + " shows another display";
  }
  return "";
}

class RecordingSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ready()) << "two RandR monitors could not be set up";
    setenv("DISPLAY", xvfb_.name().c_str(), 1);
    root_ = fs::temp_directory_path() / ("qx-recsettings-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "rec");
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    animator_ = std::make_unique<Animator>(xvfb_.name());
    api_ = createFlatCaptureApi();
  }
  void TearDown() override {
    server_.reset();
    api_.reset();
    animator_.reset();
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }

  // Writes the shared settings file and has the server read it again.
  void applySettings(bool record, int32_t displayIndex) {
    const fs::path dir = root_ / "config" / "QuendixViewer";
    fs::create_directories(dir);
    std::ofstream(dir / "settings.json")
        << nlohmann::json{{"autoRecordSessions", record},
                          {"recordingSavePath", (root_ / "rec").string()},
                          {"recordingDisplayIndex", displayIndex}}
               .dump();
    server_->loadRecordingSettings();
  }

  // A streaming session on `display`; returns its capture id.
  int32_t streamOn(const std::string& sid, int32_t display) {
    EXPECT_TRUE(server_->createSession(sid, std::make_shared<testing::FakePeer>(), {}, sid));
    server_->withSession(sid, [&](HostSession& s) { s.displayIndex = display; });
    server_->startStreaming(sid, false);
    int32_t id = -1;
    server_->withSession(sid, [&](HostSession& s) { id = s.primaryCaptureId; });
    return id;
  }

  static bool recorded(int32_t captureId, uint32_t videoSamples) {
    return eventually(
        [&] { return CaptureGetRecordingStatus(captureId).videoSamples >= videoSamples; }, 20s);
  }

  fs::path recDir() const { return root_ / "rec"; }

  quendix::testing::TwoMonitorXvfb xvfb_;
  fs::path root_;
  std::unique_ptr<Animator> animator_;
  std::unique_ptr<CaptureApi> api_;
  testing::FakeDiscovery discovery_;
  std::unique_ptr<HostServer> server_;
};

TEST_F(RecordingSettingsTest, SettingsReadAgainStartMoveAndFinaliseTheRecording) {
  const std::vector<DisplayInfo> displays = api_->CaptureListDisplays();
  ASSERT_EQ(displays.size(), 2U);
  ASSERT_TRUE(displays[0].isPrimary);

  HostServerOptions o;
  o.discovery = &discovery_;
  o.timings.endpointResends = 0;
  server_ = std::make_unique<HostServer>(*api_, std::move(o));
  server_->lifecycleOptions.startWorkers = false;

  applySettings(false, -1);
  const int32_t left = streamOn("a", 0);
  const int32_t right = streamOn("b", 1);
  ASSERT_GE(left, 0);
  ASSERT_GE(right, 0);
  ASSERT_NE(left, right);
  EXPECT_EQ(server_->recordingCaptureId(), -1);

  // On, display 1: the right monitor's capture records at once.
  {
    testing::LogCapture log;
    applySettings(true, 1);
    EXPECT_TRUE(log.has("Recording started (display 1, capture="));
  }
  EXPECT_EQ(server_->recordingCaptureId(), right);
  EXPECT_TRUE(CaptureIsRecording(right));
  EXPECT_FALSE(CaptureIsRecording(left));
  ASSERT_TRUE(recorded(right, 8));

  // Display 0 chosen: the first file ends and the left monitor gets a file of its own (named
  // "_2" within the same second, which sorts after the first).
  applySettings(true, 0);
  EXPECT_FALSE(CaptureIsRecording(right));
  EXPECT_EQ(server_->recordingCaptureId(), left);
  ASSERT_TRUE(recorded(left, 8));

  // Read again unchanged, or with an index no display has (the primary, display 0, is
  // recorded): the running recording goes on in the same file.
  const uint32_t before = CaptureGetRecordingStatus(left).videoSamples;
  {
    testing::LogCapture log;
    applySettings(true, 0);
    applySettings(true, 7);
    EXPECT_TRUE(log.has("Recording display 7 is not attached — recording the primary display 0"));
    EXPECT_EQ(log.count("Recording started"), 0);
  }
  EXPECT_EQ(server_->recordingCaptureId(), left);
  EXPECT_GE(CaptureGetRecordingStatus(left).videoSamples, before);

  // Off: the file is finalised while both sessions stream on.
  {
    testing::LogCapture log;
    applySettings(false, 7);
    EXPECT_TRUE(log.has("Recording stopped on capture"));
  }
  EXPECT_FALSE(CaptureIsRecording(left));
  EXPECT_EQ(server_->recordingCaptureId(), -1);
  EXPECT_TRUE(server_->withSession("a", [](HostSession&) {}));

  const std::vector<fs::path> files = mp4Files(recDir());
  ASSERT_EQ(files.size(), 2U);
  char first = 0;
  char second = 0;
  EXPECT_EQ(decodeAndColour(files[0], first), "") << files[0];
  EXPECT_EQ(decodeAndColour(files[1], second), "") << files[1];
  EXPECT_EQ(first, 'b') << "the file of display 1 shows the right monitor";
  EXPECT_EQ(second, 'r') << "the file of display 0 shows the left monitor";

  // On again for display 1 after its viewer left: nothing to record until a capture shows it.
  server_->handleSessionDisconnect("b");
  {
    testing::LogCapture log;
    applySettings(true, 1);
    EXPECT_TRUE(log.has("Recording waits for a capture of display 1"));
  }
  EXPECT_EQ(server_->recordingCaptureId(), -1);
  EXPECT_FALSE(CaptureIsRecording(left));
}

// Switched on before anyone connects: the first session's start records the display the
// settings chose, not the primary one.
TEST_F(RecordingSettingsTest, TheFirstStartRecordsTheChosenDisplay) {
  ASSERT_EQ(api_->CaptureListDisplays().size(), 2U);
  HostServerOptions o;
  o.discovery = &discovery_;
  o.timings.endpointResends = 0;
  server_ = std::make_unique<HostServer>(*api_, std::move(o));
  server_->lifecycleOptions.startWorkers = false;

  applySettings(true, 1);
  const int32_t right = streamOn("b", 1);
  ASSERT_GE(right, 0);
  EXPECT_EQ(server_->recordingCaptureId(), right);
  ASSERT_TRUE(recorded(right, 8));
  applySettings(false, 1);
  const std::vector<fs::path> files = mp4Files(recDir());
  ASSERT_EQ(files.size(), 1U);
  char colour = 0;
  EXPECT_EQ(decodeAndColour(files[0], colour), "") << files[0];
  EXPECT_EQ(colour, 'b') << "the file shows the right monitor";
}

}  // namespace
}  // namespace quendix::host
