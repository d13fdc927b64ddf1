// The program as a user meets it, on an X server of the test's own: the main window opens, an ID
// typed into the connect box and Enter start a viewer session through the built quendix-signal
// with a scripted host that approves it, the Connecting dialog follows the session's progress,
// and closing the main window ends the program with exit code 0.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "ProgramLink.h"
#include "TempDir.h"
#include "net/SignalingClient.h"
#include "net/support/EventRecorder.h"
#include "net/support/SignalProcess.h"
#include "platform/draw/RecordingCanvas.h"
#include "platform/fake/FakeClock.h"
#include "ui/FakeWindowHost.h"
#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/UIRenderer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPartner = "418027365";
// Generous: a sanitizer build under a loaded machine starts slowly.
constexpr auto kDeadline = 60s;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string textOf(const json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// The window's pixels as the X server holds them, kept as a PNG.
class Screenshot {
 public:
  bool take(const std::string& display, uint32_t window, const fs::path& png) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0) {
      xcb_disconnect(c);
      return false;
    }
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    bool ok = false;
    if (geometry != nullptr) {
      width_ = geometry->width;
      height_ = geometry->height;
      auto* image = xcb_get_image_reply(c,
                                        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                                      geometry->width, geometry->height, ~0u),
                                        nullptr);
      if (image != nullptr && image->depth == 24) {
        const uint8_t* data = xcb_get_image_data(image);
        const int length = xcb_get_image_data_length(image);
        if (length >= width_ * height_ * 4) {
          pixels_.assign(data, data + static_cast<size_t>(width_) * height_ * 4);
          ok = true;
        }
      }
      free(image);
      free(geometry);
    }
    xcb_disconnect(c);
    if (!ok) return false;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        pixels_.data(), CAIRO_FORMAT_RGB24, width_, height_, width_ * 4);
    const bool written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
  }
  Rgb at(int x, int y) const {
    const uint8_t* p = pixels_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
    return {p[2], p[1], p[0]};
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
};

class MainWindowUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(signal_.ok()) << "quendix-signal did not start";
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine", "bin", "run"}) {
      fs::create_directories(root_ / sub);
    }
    program_ = root_ / "bin" / "quendix";
    const std::error_code error = quendix::test::linkProgram(QX_QUENDIX, program_);
    ASSERT_FALSE(error) << error.message();
    artefacts_ = fs::path(std::getenv("QUENDIX_BINARY_DIR")) / "test-artefacts" / "app";
    fs::create_directories(artefacts_);
  }

  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    host_.reset();
  }

  std::map<std::string, std::string> userEnv() const {
    return {{"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_STATE_HOME", (root_ / "state").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"QUENDIX_MACHINE_DATA_DIR", (root_ / "machine").string()}};
  }

  void writeSettings() {
    fs::create_directories(root_ / "config/QuendixViewer");
    json settings = {{"loggingLevel", 2},
                     {"serverHost", "127.0.0.1"},
                     {"serverPort", std::to_string(signal_.wsPort())},
                     {"nickname", "Tester"},
                     {"displayNameMode", 1},
                     {"language", "en"}};
    std::ofstream(root_ / "config/QuendixViewer/settings.json") << settings.dump(2);
  }

  void start() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      size_t eq = text.find('=');
      if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : userEnv()) env[name] = value;
    env["DISPLAY"] = xvfb_.name();
    env["QUENDIX_LOG_ASYNC"] = "0";
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string path = program_.string();
    char* argv[] = {path.data(), nullptr};
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      if (::chdir(root_.c_str()) != 0) ::_exit(120);
      ::execve(argv[0], argv, envp.data());
      ::_exit(121);
    }
  }

  // A command of the test's own making against the private display.
  std::string run(const std::string& command) const {
    std::string output;
    FILE* pipe = ::popen(("DISPLAY=" + xvfb_.name() + " " + command).c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
    return output;
  }

  std::string findMainWindow() {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      // --all: by default a window matching either the pid or the name would do, and another
      // test's "Quendix Viewer" on the shared display is one.
      std::istringstream ids(run("xdotool search --all --onlyvisible --pid " +
                                 std::to_string(child_) +
                                 " --name '^Quendix Viewer$' 2>/dev/null"));
      std::string first;
      if (ids >> first) return first;
      std::this_thread::sleep_for(50ms);  // polling an outside process, not a timing rule
    }
    return "";
  }

  fs::path logFile() const { return root_ / "bin/logs/quendix.log"; }

  // Waits until the log holds `text`.
  bool waitForLog(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (readFile(logFile()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);  // polling an outside process, not a timing rule
    }
    return false;
  }

  int waitForExit() {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int status = 0;
    while (::waitpid(child_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1000;
      std::this_thread::sleep_for(20ms);  // polling an outside process, not a timing rule
    }
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  // The centre of the Dashboard's partner-ID field, from the renderer's own hit rectangles for
  // the same settings at the window's size.
  std::pair<int, int> partnerFieldCentre() {
    for (const auto& [name, value] : userEnv()) ::setenv(name.c_str(), value.c_str(), 1);
    quendix::platform::FakeClock clock;
    quendix::testing::FakeWindowHost host;
    quendix::ui::UIRenderer renderer(host, clock);
    renderer.init(1000, 800);
    quendix::platform::draw::RecordingCanvas canvas(1000, 800);
    renderer.render(canvas);
    for (const auto& rect : renderer.hitRects()) {
      if (rect.id == quendix::ui::hit::kPartnerIdField) {
        return {static_cast<int>((rect.rect.left + rect.rect.right) / 2),
                static_cast<int>((rect.rect.top + rect.rect.bottom) / 2)};
      }
    }
    ADD_FAILURE() << "no partner-ID field on the Dashboard";
    return {0, 0};
  }

  quendix::testing::PrivateXvfb xvfb_;
  quendix::test::SignalProcess signal_;
  std::unique_ptr<quendix::net::SignalingClient> host_;
  quendix::test::EventRecorder hostEvents_;
  quendix::test::TempDir temp_{"qx-mainwin"};
  fs::path root_, program_, artefacts_;
  pid_t child_ = -1;
};

TEST_F(MainWindowUserTest, ConnectsFromTheDashboardAndExitsZeroWhenClosed) {
  writeSettings();
  // The scripted host: its room is registered before the viewer asks for it.
  host_ = std::make_unique<quendix::net::SignalingClient>(signal_.url());
  hostEvents_.attach(*host_, {"open", "room-created", "connection-request", "viewer-joined"});
  host_->connect();
  ASSERT_NE(hostEvents_.waitFor("open").type, "absent");
  host_->createRoom(kPartner, "Desk", "", std::string(64, '5'));
  ASSERT_EQ(textOf(hostEvents_.waitFor("room-created").payload, "code"), kPartner);

  start();
  const std::string window = findMainWindow();
  ASSERT_FALSE(window.empty()) << "no visible \"Quendix Viewer\" window";
  const std::string geometry = run("xdotool getwindowgeometry " + window);
  EXPECT_NE(geometry.find("Geometry: 1000x800"), std::string::npos) << geometry;
  ASSERT_TRUE(waitForLog("Render #1")) << readFile(logFile());

  // The first frames may be drawn before the window is mapped; the expose that follows draws
  // it again.
  namespace pal = quendix::ui::palette;
  Screenshot dashboard;
  const auto shotDeadline = std::chrono::steady_clock::now() + 20s;
  do {
    std::this_thread::sleep_for(200ms);  // polling an outside process, not a timing rule
    ASSERT_TRUE(dashboard.take(xvfb_.name(), static_cast<uint32_t>(std::stoul(window)),
                               artefacts_ / "dashboard-screenshot.png"));
    ASSERT_EQ(dashboard.width(), 1000);
    ASSERT_EQ(dashboard.height(), 800);
  } while (dashboard.at(500, 10).b != pal::kSidebar.blue &&
           std::chrono::steady_clock::now() < shotDeadline);
  const struct {
    const char* what;
    int x, y;
    quendix::platform::draw::Colour colour;
  } samples[] = {{"title bar", 500, 10, pal::kSidebar},
                 {"sidebar", 100, 700, pal::kSidebar},
                 {"page", 600, 760, pal::kContent}};
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.what);
    const Rgb pixel = dashboard.at(sample.x, sample.y);
    EXPECT_EQ(pixel.r, sample.colour.red);
    EXPECT_EQ(pixel.g, sample.colour.green);
    EXPECT_EQ(pixel.b, sample.colour.blue);
  }

  const auto [fieldX, fieldY] = partnerFieldCentre();
  run("xdotool mousemove --window " + window + " " + std::to_string(fieldX) + " " +
      std::to_string(fieldY) + " click 1");
  run("xdotool type --delay 30 " + std::string(kPartner));
  run("xdotool key Return");

  // The host sees the viewer under its nickname, approves, and the viewer joins the room.
  const auto request = hostEvents_.waitFor("connection-request", 1, 30s);
  ASSERT_NE(request.type, "absent") << readFile(logFile());
  EXPECT_EQ(textOf(request.payload, "viewerName"), "Tester");
  host_->approveConnection(textOf(request.payload, "requestId"));
  ASSERT_NE(hostEvents_.waitFor("viewer-joined", 1, 30s).type, "absent") << readFile(logFile());

  // The Connecting dialog's progress texts, in the order the session went through them.
  const char* const progress[] = {"Connecting dialog: Joining room...",
                                  "Connecting dialog: Waiting for approval...",
                                  "Connecting dialog: Approved — joining..."};
  for (const char* text : progress) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(waitForLog(text));
  }
  const std::string log = readFile(logFile());
  EXPECT_LT(log.find(progress[0]), log.find(progress[1]));
  EXPECT_LT(log.find(progress[1]), log.find(progress[2]));
  // Started sessions are in the history at once, with duration 0 until they end.
  std::string history;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.path().filename() == "connections.json") history = readFile(entry.path());
  }
  EXPECT_NE(history.find(std::string("\"") + kPartner + "\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"outgoing\""), std::string::npos) << history;

  Screenshot connecting;
  EXPECT_TRUE(connecting.take(xvfb_.name(), static_cast<uint32_t>(std::stoul(window)),
                              artefacts_ / "connecting-screenshot.png"));

  ASSERT_EQ(std::system(("DISPLAY=" + xvfb_.name() + " " + QX_CLOSE_WINDOW + " " + window).c_str()),
            0);
  EXPECT_EQ(waitForExit(), 0) << readFile(logFile());
}

}  // namespace
