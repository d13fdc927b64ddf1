// The main window's pages as a user drives them: the built program under a private Xvfb,
// xdotool clicks and typing, and an ffmpeg screenshot of every page in both languages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "ProgramLink.h"
#include "TempDir.h"
#include "platform/draw/RecordingCanvas.h"
#include "platform/fake/FakeClock.h"
#include "ui/FakeWindowHost.h"
#include "ui/HitIds.h"
#include "ui/UIRenderer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace hit = quendix::ui::hit;

constexpr auto kDeadline = 30s;
// Sidebar items: x 110, rows for pages 0-6, 8 and 9 (the item's top + 20).
constexpr int kSidebarY[] = {136, 180, 224, 268, 312, 356, 412, 0, 456, 500};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PagesUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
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
    fs::create_directories(root_ / "config/QuendixViewer");
    std::ofstream(root_ / "config/QuendixViewer/settings.json")
        << R"({"loggingLevel": 2, "language": "en", "serverHost": "127.0.0.1", "serverPort": "9"})";
  }

  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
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

  // Waits until the file named `name` somewhere under the test's root holds `text`.
  bool waitForFile(const std::string& name, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ignored;
      for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
        if (entry.path().filename() == name &&
            readFile(entry.path()).find(text) != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(100ms);  // polling an outside process, not a timing rule
    }
    return false;
  }

  void clickAt(int x, int y) {
    run("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " +
        std::to_string(y) + " click 1");
    // Let the program take the click and draw before the next step reads the screen.
    std::this_thread::sleep_for(300ms);  // pacing a user, not a timing rule
  }

  // The centre of `id` as the renderer lays out `page` (English, scrolled by `offset`).
  std::pair<int, int> centreOf(int page, int id, float settingsOffset = 0) {
    for (const auto& [name, value] : userEnv()) ::setenv(name.c_str(), value.c_str(), 1);
    quendix::platform::FakeClock clock;
    quendix::testing::FakeWindowHost host;
    quendix::ui::UIRenderer renderer(host, clock);
    renderer.init(1000, 800);
    renderer.currentPage = page;
    renderer.settingsScroll.offset = settingsOffset;
    renderer.deviceDialogShown =
        page == 3 && id >= hit::kDeviceLabelField && id <= hit::kDeviceDelete;
    quendix::platform::draw::RecordingCanvas canvas(1000, 800);
    renderer.render(canvas);
    for (const auto& rect : renderer.hitRects()) {
      if (rect.id == id) {
        return {static_cast<int>((rect.rect.left + rect.rect.right) / 2),
                static_cast<int>((rect.rect.top + rect.rect.bottom) / 2)};
      }
    }
    ADD_FAILURE() << "no rectangle " << id << " on page " << page;
    return {0, 0};
  }

  void screenshot(const std::string& name) {
    const fs::path png = artefacts_ / name;
    fs::remove(png);
    run("ffmpeg -loglevel error -y -f x11grab -video_size 1000x800 -i " + xvfb_.name() +
        " -frames:v 1 " + png.string() + " 2>&1");
    EXPECT_TRUE(fs::exists(png)) << name;
  }

  quendix::testing::PrivateXvfb xvfb_;
  quendix::test::TempDir temp_{"qx-pages"};
  fs::path root_, program_, artefacts_;
  std::string window_;
  pid_t child_ = -1;
};

TEST_F(PagesUserTest, VisitsEveryPageFlipsASwitchSwitchesLanguageAndAddsADevice) {
  start();
  window_ = findMainWindow();
  ASSERT_FALSE(window_.empty()) << "no visible \"Quendix Viewer\" window";
  run("xdotool windowmove " + window_ + " 0 0");
  // Clicks are placed from the window's position: wait until the move has landed.
  const auto moved = std::chrono::steady_clock::now() + kDeadline;
  while (run("xdotool getwindowgeometry " + window_).find("Position: 0,0") == std::string::npos &&
         std::chrono::steady_clock::now() < moved) {
    std::this_thread::sleep_for(50ms);  // polling an outside process, not a timing rule
  }

  for (const char* language : {"en", "tr"}) {
    for (int page = 0; page <= 9; ++page) {
      if (page == 7) continue;
      clickAt(110, kSidebarY[page]);
      screenshot("page-" + std::to_string(page) + "-" + language + ".png");
    }
    if (std::string(language) == "tr") break;

    // Settings: flip "Show Remote Cursor"; the file follows at once.
    clickAt(110, kSidebarY[5]);
    auto [sx, sy] = centreOf(5, hit::kShowRemoteCursor);
    clickAt(sx, sy);
    EXPECT_TRUE(waitForFile("settings.json", "\"showRemoteCursor\": true"));
    // Three wheel steps down (186 each), then the Language list to Turkish.
    for (int i = 0; i < 3; ++i) {
      run("xdotool mousemove --window " + window_ + " 600 400 click 5");
    }
    std::this_thread::sleep_for(300ms);  // pacing a user, not a timing rule
    auto [lx, ly] = centreOf(5, hit::kLanguageDropdown, 558);
    clickAt(lx, ly);
    screenshot("settings-language-list.png");
    // The list opens below its field at 558 (the field ends at 631; two items fit above 766).
    clickAt(lx, ly + 17 + 4 + 2 + 18);
    EXPECT_TRUE(waitForFile("settings.json", "\"language\": \"tr\""));
    screenshot("settings-turkish.png");

    // Address Book: Add Device, type a name and an ID, Save.
    clickAt(110, kSidebarY[3]);
    auto [ax, ay] = centreOf(3, hit::kAddDevice);
    clickAt(ax, ay);
    auto [nx, ny] = centreOf(3, hit::kDeviceLabelField);
    clickAt(nx, ny);
    run("xdotool type --delay 30 Lab-PC");
    auto [ix, iy] = centreOf(3, hit::kDeviceIdField);
    clickAt(ix, iy);
    run("xdotool type --delay 30 123456789");
    screenshot("device-dialog.png");
    auto [vx, vy] = centreOf(3, hit::kDeviceSave);
    clickAt(vx, vy);
    EXPECT_TRUE(waitForFile("addressbook.json", "Lab-PC"));
    EXPECT_TRUE(waitForFile("addressbook.json", "123456789"));
  }
  ::kill(child_, SIGTERM);
}

}  // namespace
