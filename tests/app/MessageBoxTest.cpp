// Message boxes as windows of the loop, on a private Xvfb driven with xdotool: while a box is up
// the loop goes on (a posted task, a timer, another window's clicks), its owner's clicks are
// dropped for good, Return / Escape / Tab and Space / a click choose their buttons, a quit or the
// close box give the failure value, and the box carries its sign. The main window shows the
// result box of every problem report, the second and third too.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MainWindowFixture.h"
#include "PrivateXvfb.h"
#include "app/DiagnosticPrompt.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/MessageBox.h"
#include "platform/gui/Window.h"
#include "ui/UIRenderer.h"

namespace quendix::app::test {
namespace {

using namespace std::chrono_literals;
namespace gui = platform::gui;

struct Rgb {
  int r = -1, g = -1, b = -1;
};

// What the X server shows at one screen pixel (no compositor).
Rgb screenPixel(int x, int y) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_get_image_reply_t* reply =
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(x),
                                        static_cast<int16_t>(y), 1, 1, ~0u),
                          nullptr);
  Rgb out;
  if (reply != nullptr) {
    const uint8_t* d = xcb_get_image_data(reply);
    out = {d[2], d[1], d[0]};
    free(reply);
  }
  xcb_disconnect(c);
  return out;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int run(const std::string& display, const std::string& command) {
  return std::system(("DISPLAY=" + display + " timeout 60 " + command).c_str());
}

// Gives the keyboard to the window titled `title` and types `keys` ("key Return") there. Two
// runs: keys typed with the window on xdotool's stack are sent to that window, and the release
// of a key that closed it would fail and leave the key held in the server.
int typeInto(const std::string& display, const std::string& title, const std::string& keys) {
  const int found = run(display, "xdotool search --sync --onlyvisible --name '^" + title +
                                     "$' windowfocus --sync %1");
  if (found != 0) return found;
  return run(display, "xdotool " + keys);
}

// Watches the GUI thread through a timer of its loop. When the loop stops turning for 20 s (a
// box that blocks the thread), it presses Return in the windows titled `title`, so that such a
// test ends and fails instead of hanging.
class Unblocker {
 public:
  Unblocker(gui::EventLoop& loop, std::string display, std::string title)
      : loop_(loop), display_(std::move(display)), title_(std::move(title)) {
    loop_.setTimer(kBeatTimer, 20ms, [this] { ++beats_; });
    thread_ = std::thread([this] {
      int seen = beats_.load();
      auto since = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        std::this_thread::sleep_for(50ms);
        if (beats_.load() != seen) {
          seen = beats_.load();
          since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > 20s) {
          blocked_ = true;
          (void)typeInto(display_, title_, "key Return");
          since = std::chrono::steady_clock::now();
        }
      }
    });
  }
  ~Unblocker() {
    stop_ = true;
    thread_.join();
    loop_.killTimer(kBeatTimer);
  }
  [[nodiscard]] bool blocked() const { return blocked_.load(); }

 private:
  static constexpr gui::EventLoop::TimerId kBeatTimer = 0x7E57B001;
  gui::EventLoop& loop_;
  std::string display_;
  std::string title_;
  std::atomic<int> beats_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> blocked_{false};
  std::thread thread_;
};

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    for (const char* library :
         {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    }
    loop_ = gui::EventLoop::create();
    ASSERT_NE(loop_, nullptr);
    owner_ = makeWindow("Box Owner", 0, 0, 640, 520, ownerClicks_);
    bystander_ = makeWindow("Box Bystander", 1200, 100, 300, 300, bystanderClicks_);
    ASSERT_TRUE(owner_ && bystander_);
    // Both on screen before anything is clicked.
    ASSERT_EQ(runWhilePumping("xdotool search --sync --onlyvisible --name '^Box Owner$' "
                              "search --sync --onlyvisible --name '^Box Bystander$'"),
              0);
  }
  void TearDown() override {
    owner_.reset();
    bystander_.reset();
    loop_.reset();
  }

  std::unique_ptr<gui::Window> makeWindow(const std::string& title, int x, int y, int width,
                                          int height, std::atomic<int>& presses) {
    gui::WindowSpec spec;
    spec.title = title;
    spec.x = x;
    spec.y = y;
    spec.width = width;
    spec.height = height;
    spec.background = gui::Colour{90, 90, 90};
    gui::WindowHandlers handlers;
    handlers.onButton = [&presses](gui::Window&, int, bool down, int, int, int) {
      if (down) ++presses;
    };
    std::unique_ptr<gui::Window> window = gui::Window::create(*loop_, spec, std::move(handlers));
    if (window) window->show();
    return window;
  }

  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    loop_->setTimer(kPumpTimer, 5ms, [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop_->quit(0);
    });
    loop_->run();
    loop_->killTimer(kPumpTimer);
    return done();
  }
  int runWhilePumping(const std::string& command) {
    std::atomic<bool> finished{false};
    std::atomic<int> status{-1};
    std::thread runner([&] {
      status = run(xvfb_.name(), command);
      finished = true;
    });
    (void)pumpUntil([&] { return finished.load(); }, 90s);
    runner.join();
    return status.load();
  }
  // Shows `spec` over the owner while `driver` runs on a thread of its own.
  int showWhile(const gui::MessageBoxSpec& spec, const std::function<void()>& driver,
                int failed = -1) {
    auto unblocker = std::make_unique<Unblocker>(*loop_, xvfb_.name(), spec.title);
    std::thread thread(driver);
    const int answer = gui::showMessageBox(*loop_, owner_.get(), spec, failed);
    returned_ = true;
    // The loop stands still from here on: the watch ends before the driver is waited for.
    const bool blocked = unblocker->blocked();
    unblocker.reset();
    thread.join();
    EXPECT_FALSE(blocked) << "the box held the GUI thread";
    return answer;
  }
  // Runs `body` on the GUI thread once the box is up (from a timer of the nested loop).
  void whenBoxUp(const std::function<void(const gui::OpenMessageBox&)>& body) {
    loop_->setTimer(kBoxTimer, 10ms, [this, body] {
      if (std::optional<gui::OpenMessageBox> box = gui::openMessageBox()) {
        loop_->killTimer(kBoxTimer);
        body(*box);
      }
    });
  }

  static gui::MessageBoxSpec threeButtons(const std::string& title) {
    gui::MessageBoxSpec spec;
    spec.title = title;
    spec.message = "Save the changes before closing?";
    spec.buttons = {
        {10, "Yes", true, false}, {20, "No", false, false}, {30, "Cancel", false, true}};
    return spec;
  }

  static constexpr gui::EventLoop::TimerId kPumpTimer = 0x7E57B002;
  static constexpr gui::EventLoop::TimerId kBoxTimer = 0x7E57B003;
  static constexpr gui::EventLoop::TimerId kTickTimer = 0x7E57B004;
  quendix::testing::PrivateXvfb xvfb_;
  std::unique_ptr<gui::EventLoop> loop_;
  std::unique_ptr<gui::Window> owner_;
  std::unique_ptr<gui::Window> bystander_;
  std::atomic<int> ownerClicks_{0};
  std::atomic<int> bystanderClicks_{0};
  std::atomic<bool> returned_{false};
};

TEST_F(MessageBoxTest, TheLoopGoesOnAndTheOwnersClicksAreDroppedForGood) {
  std::atomic<int> tasks{0};
  std::atomic<int> ticks{0};
  ASSERT_TRUE(loop_->post([&] { ++tasks; }));
  loop_->setTimer(kTickTimer, 20ms, [&] { ++ticks; });
  std::atomic<bool> sawLoopRunning{false};
  std::atomic<bool> bystanderWorked{false};
  const gui::MessageBoxSpec spec = threeButtons("Loop Box");
  const int answer = showWhile(spec, [&] {
    const std::string display = xvfb_.name();
    ASSERT_EQ(run(display, "xdotool search --sync --onlyvisible --name '^Loop Box$'"), 0);
    sawLoopRunning = waitFor([&] { return tasks.load() >= 1 && ticks.load() >= 3; }, 20s);
    // A click on the owner, then one on the other window: once that one has arrived, the
    // owner's has been dealt with.
    (void)run(display,
              "xdotool search --sync --onlyvisible --name '^Box Owner$' "
              "mousemove --window %1 --sync 20 20 click 1");
    (void)run(display,
              "xdotool search --sync --onlyvisible --name '^Box Bystander$' "
              "mousemove --window %1 --sync 50 50 click 1");
    bystanderWorked = waitFor([&] { return bystanderClicks_.load() >= 1; }, 20s);
    (void)typeInto(display, "Loop Box", "key Return");
  });
  loop_->killTimer(kTickTimer);
  EXPECT_EQ(answer, 10);
  EXPECT_TRUE(sawLoopRunning) << "tasks=" << tasks << " ticks=" << ticks;
  EXPECT_TRUE(bystanderWorked) << "the other window took no click while the box was up";
  // After the box: one more click on the other window; everything before it has been handled,
  // and the owner's click made under the box never arrives.
  ASSERT_EQ(runWhilePumping("xdotool search --sync --onlyvisible --name '^Box Bystander$' "
                            "mousemove --window %1 --sync 60 60 click 1"),
            0);
  ASSERT_TRUE(pumpUntil([&] { return bystanderClicks_.load() >= 2; }));
  EXPECT_EQ(ownerClicks_.load(), 0);
  // The owner takes clicks again.
  ASSERT_EQ(runWhilePumping("xdotool search --sync --onlyvisible --name '^Box Owner$' "
                            "mousemove --window %1 --sync 30 30 click 1"),
            0);
  EXPECT_TRUE(pumpUntil([&] { return ownerClicks_.load() == 1; }));
}

TEST_F(MessageBoxTest, ReturnEscapeTabSpaceAndClicksChooseTheirButtons) {
  // Five boxes one after another: on two busy cores a request of the program could still name
  // the window of a box just closed, and the X error that answered it ended the program.
  struct Case {
    const char* what;
    std::string keys;  // xdotool keys, or empty to click
    int clickButton;   // index of the button clicked
    int expected;
  };
  const Case cases[] = {
      {"Return: the default button", "key Return", -1, 10},
      {"Escape: the cancel button", "key Escape", -1, 30},
      {"Tab then Space: the button after the default", "key Tab key space", -1, 20},
      {"a click on the middle button", "", 1, 20},
      {"a click on the last button", "", 2, 30},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A title of each box's own: the last case's window may still be listed while it goes.
    const std::string title = "Choice Box " + std::to_string(++n);
    std::atomic<int> clickX{-1}, clickY{-1};
    std::atomic<bool> up{false};
    whenBoxUp([&](const gui::OpenMessageBox& box) {
      up = true;
      ASSERT_EQ(box.buttons.size(), 3u);
      if (c.clickButton < 0) return;
      const gui::Window::Rect g = box.window->geometry();
      const gui::Window::Rect& b = box.buttons[static_cast<size_t>(c.clickButton)];
      clickX = g.x + b.x + b.width / 2;
      clickY = g.y + b.y + b.height / 2;
    });
    returned_ = false;
    const int answer = showWhile(threeButtons(title), [&] {
      const std::string display = xvfb_.name();
      ASSERT_TRUE(waitFor([&] { return up.load() || returned_.load(); }));
      if (returned_.load()) return;
      if (!c.keys.empty()) {
        (void)typeInto(display, title, c.keys);
        return;
      }
      if (!waitFor([&] { return clickX.load() >= 0; }, 20s)) return;
      (void)run(display, "xdotool mousemove --sync 1900 1000 mousemove --sync " +
                             std::to_string(clickX.load()) + " " + std::to_string(clickY.load()) +
                             " click 1");
    });
    loop_->killTimer(kBoxTimer);
    EXPECT_EQ(answer, c.expected);
  }
}

TEST_F(MessageBoxTest, AQuitOrTheCloseBoxGivesTheFailureValue) {
  // A quit asked for while the box is up ends it; the quit stays for the loop below.
  whenBoxUp([this](const gui::OpenMessageBox&) { loop_->quit(7); });
  EXPECT_EQ(showWhile(
                threeButtons("Quit Box"), [] {}, -5),
            -5);
  loop_->killTimer(kBoxTimer);
  EXPECT_EQ(loop_->run(), 7);

  // The close box answers nothing.
  whenBoxUp([](const gui::OpenMessageBox& box) { box.window->requestClose(); });
  EXPECT_EQ(showWhile(
                threeButtons("Closed Box"), [] {}, -6),
            -6);
  loop_->killTimer(kBoxTimer);
  EXPECT_FALSE(gui::openMessageBox().has_value());

  // A second box while one is up is refused at once; the first one goes on.
  std::atomic<int> second{0};
  whenBoxUp([&](const gui::OpenMessageBox& box) {
    second = gui::showMessageBox(*loop_, owner_.get(), threeButtons("Second Box"), -8);
    box.window->requestClose();
  });
  EXPECT_EQ(showWhile(
                threeButtons("First Box"), [] {}, -6),
            -6);
  loop_->killTimer(kBoxTimer);
  EXPECT_EQ(second.load(), -8);
}

// Over another modal window (the file picker asking before it replaces a file) the box takes
// every window's input: the modal window's own clicks are dropped too.
TEST_F(MessageBoxTest, OverAModalWindowTheBoxTakesEveryWindowsInput) {
  loop_->setModalWindow(bystander_.get());
  std::atomic<bool> up{false};
  whenBoxUp([&](const gui::OpenMessageBox&) { up = true; });
  const int answer = showWhile(threeButtons("Modal Box"), [&] {
    const std::string display = xvfb_.name();
    ASSERT_TRUE(waitFor([&] { return up.load() || returned_.load(); }));
    (void)run(display,
              "xdotool search --sync --onlyvisible --name '^Box Bystander$' "
              "mousemove --window %1 --sync 50 50 click 1");
    (void)typeInto(display, "Modal Box", "key Escape");
  });
  loop_->killTimer(kBoxTimer);
  EXPECT_EQ(loop_->modalWindow(), bystander_.get()) << "the modal window before the box is back";
  loop_->setModalWindow(nullptr);
  EXPECT_EQ(answer, 30);
  // A click after the box: everything before it has been handled.
  ASSERT_EQ(runWhilePumping("xdotool search --sync --onlyvisible --name '^Box Bystander$' "
                            "mousemove --window %1 --sync 60 60 click 1"),
            0);
  ASSERT_TRUE(pumpUntil([&] { return bystanderClicks_.load() >= 1; }));
  EXPECT_EQ(bystanderClicks_.load(), 1) << "a click made under the box arrived";
}

TEST_F(MessageBoxTest, EachBoxCarriesItsSign) {
  struct Case {
    bool warning;
    int r, g, b;
  } const cases[] = {{true, 0xF1, 0xC4, 0x0F}, {false, 0x34, 0x98, 0xDB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning ? "warning" : "information");
    gui::MessageBoxSpec spec;
    spec.title = "Sign Box";
    spec.message = "Something happened.";
    spec.warning = c.warning;
    spec.buttons = {{0, "OK", true, true}};
    std::atomic<bool> drawn{false};
    Rgb seen;
    whenBoxUp([&](const gui::OpenMessageBox& box) {
      EXPECT_EQ(box.warningIcon, c.warning);
      // Left of the middle, low in the sign: inside the triangle and inside the disc.
      const gui::Window::Rect g = box.window->geometry();
      const int x = g.x + box.icon.x + box.icon.width / 4;
      const int y = g.y + box.icon.y + box.icon.height * 3 / 4;
      gui::Window* window = box.window;
      loop_->setTimer(kTickTimer, 20ms, [&, x, y, window] {
        seen = screenPixel(x, y);
        drawn = std::abs(seen.r - c.r) <= 8 && std::abs(seen.g - c.g) <= 8 &&
                std::abs(seen.b - c.b) <= 8;
        if (drawn) {
          loop_->killTimer(kTickTimer);
          window->requestClose();
        }
      });
    });
    const auto started = std::chrono::steady_clock::now();
    // Closed by the check once the sign is on screen; by the watchdog's Return otherwise.
    (void)showWhile(spec, [&] {
      (void)waitFor(
          [&] { return returned_.load() || std::chrono::steady_clock::now() - started > 30s; });
      if (!returned_.load()) {
        (void)typeInto(xvfb_.name(), "Sign Box", "key Return");
      }
    });
    returned_ = false;
    loop_->killTimer(kTickTimer);
    loop_->killTimer(kBoxTimer);
    EXPECT_TRUE(drawn.load()) << seen.r << "," << seen.g << "," << seen.b;
  }
}

// Run by the next test in a process of its own: a window and a box over it, up until killed.
TEST(MessageBoxHelper, ShowsABoxUntilKilled) {
  if (std::getenv("QUENDIX_TEST_BOX_HELPER") == nullptr) GTEST_SKIP() << "a helper process only";
  std::unique_ptr<gui::EventLoop> loop = gui::EventLoop::create();
  ASSERT_NE(loop, nullptr);
  gui::WindowSpec spec;
  spec.title = "Killed Owner";
  spec.width = 500;
  spec.height = 400;
  spec.background = gui::Colour{90, 90, 90};
  std::unique_ptr<gui::Window> owner = gui::Window::create(*loop, spec, {});
  ASSERT_NE(owner, nullptr);
  owner->show();
  gui::MessageBoxSpec box;
  box.title = "Killed Box";
  box.message = "Kill the program now.";
  box.buttons = {{0, "OK", true, true}};
  std::printf("asking\n");
  std::fflush(stdout);
  (void)gui::showMessageBox(*loop, owner.get(), box, -1);
}

// Killed with a box up, the program leaves no window behind: nothing else holds its display
// connection (the system's box was drawn by a forked copy that did).
TEST_F(MessageBoxTest, KillingTheProgramWithABoxUpLeavesNoWindow) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string filter = "--gtest_filter=MessageBoxHelper.ShowsABoxUntilKilled";
  const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
  std::vector<std::string> env = {"QUENDIX_TEST_BOX_HELPER=1", "DISPLAY=" + xvfb_.name()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);
  // The helper says when it asks; its own box is on screen soon after (the system's box never
  // shows here, so its wait is bounded).
  std::string said;
  char c = 0;
  while (said.find("asking") == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
  ::close(out[0]);
  ASSERT_NE(said.find("asking"), std::string::npos) << said;
  (void)run(xvfb_.name(), "timeout 15 xdotool search --sync --onlyvisible --name '^Killed Box$'");
  ASSERT_EQ(run(xvfb_.name(), "xdotool search --onlyvisible --name '^Killed Owner$'"), 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  // The server takes the windows of a closed connection away.
  EXPECT_TRUE(waitFor(
      [&] {
        return run(xvfb_.name(),
                   "xdotool search --onlyvisible --name '^Killed (Owner|Box)$' "
                   ">/dev/null") != 0;
      },
      20s))
      << "a window of the killed program stayed on screen";
}

// The main window of the program: every report ends in its result box, shown by the loop.
class ReportNoticeTest : public MainWindowFixture {};

TEST_F(ReportNoticeTest, TheSecondAndThirdReportShowTheirResultBoxToo) {
  // Nothing listens there: each report fails at once, on loopback.
  ::setenv("QUENDIX_DIAG_REPORT_ENDPOINT", "http://127.0.0.1:9/in", 1);
  std::vector<std::string> boxes;
  // Every box that comes up is read and closed from a timer of the nested loop.
  loop_->setTimer(0x7E57B005, 10ms, [&] {
    std::optional<gui::OpenMessageBox> box = gui::openMessageBox();
    if (!box || !box->window->isAlive()) return;
    boxes.push_back(box->window->title() + (box->warningIcon ? " (warning)" : ""));
    box->window->requestClose();
  });
  Unblocker unblocker(*loop_, xvfb_.name(), "Report Problem");
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(window_->ui()->onReportProblem);
    window_->ui()->onReportProblem();
    ASSERT_TRUE(pumpUntil([&] { return window_->promptOpen(); }));
    // The prompt's OK, clicked as the user clicks it once it is on screen; again should the
    // click have come before the prompt was there.
    const gui::Window::Rect prompt = window_->diagnosticPrompt()->window()->geometry();
    const std::string okAt = std::to_string(prompt.x + 266) + " " + std::to_string(prompt.y + 185);
    for (int attempt = 0; attempt < 3 && window_->promptOpen(); ++attempt) {
      std::thread answer([&] {
        (void)run(xvfb_.name(), "xdotool search --sync --onlyvisible --name '^Report Problem$'");
        (void)run(xvfb_.name(),
                  "xdotool mousemove --sync 1900 1000 mousemove --sync " + okAt + " click 1");
      });
      (void)pumpUntil([&] { return !window_->promptOpen() && !window_->noticeUp(); }, 20s);
      answer.join();
    }
    ASSERT_FALSE(window_->promptOpen()) << "the prompt took no click";
    const bool shown = pumpUntil(
        [&] { return static_cast<int>(boxes.size()) >= round && !window_->noticeUp(); }, 60s);
    ASSERT_TRUE(shown) << "no result box after report " << round << " (prompt open "
                       << window_->promptOpen() << ", box up " << window_->noticeUp()
                       << ", boxes shown " << window_->noticesShown() << ")";
  }
  loop_->killTimer(0x7E57B005);
  EXPECT_FALSE(unblocker.blocked()) << "a result box held the GUI thread";
  EXPECT_EQ(boxes, std::vector<std::string>(3, "Report Problem (warning)"));
  EXPECT_EQ(window_->noticesShown(), 3);
  ::unsetenv("QUENDIX_DIAG_REPORT_ENDPOINT");
}

}  // namespace
}  // namespace quendix::app::test
