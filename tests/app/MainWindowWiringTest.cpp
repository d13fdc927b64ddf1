// What the main window wires together: the report prompt as a modal window of its own (real
// keys and clicks through a private X server), the remote-audio state behind the Audio menu,
// and "Save Received File" as a session's default for received files.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "TempDir.h"
#include "app/DiagnosticPrompt.h"
#include "app/DiagnosticReport.h"
#include "app/DiagnosticUpload.h"
#include "app/MainWindow.h"
#include "app/Updater.h"
#include "app/ViewerSessions.h"
#include "foundation/Logger.h"
#include "platform/fake/FakeClock.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/Window.h"
#include "ui/FakeWindowHost.h"
#include "ui/UIRenderer.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Remote audio ----

std::vector<viewer::AudioDeviceInfo> devices(std::initializer_list<viewer::AudioDeviceInfo> list) {
  return list;
}

TEST(RemoteAudioTest, CallbackRulesMenuChoiceAndSessionEnd) {
  // The default device comes second on purpose: a result of "hdmi" then proves that the default
  // flag was read, since taking the first entry would give "spk".
  const auto twoWithDefault = devices({{"spk", "Speakers", false}, {"hdmi", "HDMI", true}});
  struct Case {
    const char* name;
    std::function<void(RemoteAudio&)> steps;
    std::string deviceId;
    bool active;
  };
  const Case cases[] = {
      {"devices while off choose nothing", [&](RemoteAudio& a) { a.onDevices(twoWithDefault); }, "",
       false},
      {"sound on takes the default",
       [&](RemoteAudio& a) {
         a.onDevices(twoWithDefault);
         a.onState(true);
       },
       "hdmi", true},
      {"the menu's device survives a repeated on and a new list",
       [&](RemoteAudio& a) {
         a.onDevices(twoWithDefault);
         // The menu's pick comes before the on signal and the second list. Both of those could
         // fall back to the default, so "spk" at the end shows that neither replaces a choice
         // already made.
         a.setChoice(true, "spk");
         a.onState(true);
         a.onDevices(twoWithDefault);
       },
       "spk", true},
      {"sound off forgets the menu's device",
       [&](RemoteAudio& a) {
         a.onDevices(twoWithDefault);
         a.setChoice(true, "spk");
         // Off and then on again: the "spk" picked above is dropped by the off, so the following
         // on starts afresh and lands on the default, "hdmi".
         a.onState(false);
         a.onState(true);
       },
       "hdmi", true},
      {"the menu's off entry",
       [&](RemoteAudio& a) {
         a.onDevices(twoWithDefault);
         a.onState(true);
         a.setChoice(false, "");
       },
       "", false},
      {"a session's end clears everything",
       [&](RemoteAudio& a) {
         a.onDevices(twoWithDefault);
         a.setChoice(true, "spk");
         a.clear();
       },
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rebuilds = 0;
    // Each case gets a fresh object, so no choice leaks from one row to the next. The counter is
    // declared first because the callback holds a reference to it.
    RemoteAudio audio([&] { ++rebuilds; });
    c.steps(audio);
    EXPECT_EQ(audio.deviceId(), c.deviceId);
    EXPECT_EQ(audio.active(), c.active);
  }
  // Every change rebuilds the menus, also after the state was cleared.
  int rebuilds = 0;
  RemoteAudio audio([&] { ++rebuilds; });
  audio.onDevices(twoWithDefault);
  audio.clear();
  audio.onState(true);
  // Three calls but two rebuilds: one of them must leave the callback alone, so a change that
  // makes all three notify fails here.
  EXPECT_EQ(rebuilds, 2);
  // Turning sound on after the clear does not bring the old list back; devices have to be
  // announced again.
  EXPECT_TRUE(audio.devices().empty());
}

// ---- Display fixtures ----

void keepGlDriverLoaded() {
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    // RTLD_NODELETE keeps a library mapped after its other users close it, which lets
    // LeakSanitizer still name the driver's allocations at exit. The handle is dropped on purpose,
    // and a library that is not installed just yields null and is passed over.
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

// Points the user folders at a temporary tree through the environment. The work is done in the
// constructor, so an object of this type has to exist before the code that looks those folders up
// runs.
class TempHome {
 public:
  TempHome() {
    if (temp_.path().empty()) return;
    root_ = temp_.path();
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine"}) {
      fs::create_directories(root_ / sub);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (root_ / "machine").c_str(), 1);
    // Loopback only: the updater and every session aim at a port that refuses.
    fs::create_directories(root_ / "config/QuendixViewer");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a window can be created that reads it.
    std::ofstream(root_ / "config/QuendixViewer/settings.json")
        << R"({"serverHost": "127.0.0.1", "serverPort": "1", "language": "en"})";
  }
  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  quendix::test::TempDir temp_{"qx-wiring"};
  fs::path root_;
};

// Base for tests that need a display. GoogleTest builds a new fixture for each test, so each gets
// its own X server and folders. Members are built in order, so the folders are in place before a
// derived SetUp calls startDisplay(), and loop_, declared last, is destroyed before the server it
// talks to.
class DisplayFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keepGlDriverLoaded(); }

  bool startDisplay() {
    // An empty name means the server did not start. The callers turn a false result into a skip,
    // so a machine without Xvfb does not report failures.
    if (xvfb_.name().empty()) return false;
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    std::string error;
    loop_ = platform::gui::EventLoop::create(&error, platform::systemClock());
    return loop_ != nullptr;
  }

  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is polled every 5 ms on the loop's own thread, between other events, so it may
    // look at GUI state without locks. It can run many times and once more at the end, so it has
    // to bear repetition. A condition that stays false simply runs the loop for the whole timeout.
    loop_->setTimer(kPumpTimer, 5ms, [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop_->quit(0);
    });
    loop_->run();
    // The timer's callback refers to the local deadline and to the caller's condition, so it must
    // be gone before this function returns.
    loop_->killTimer(kPumpTimer);
    return done();
  }

  static constexpr platform::gui::EventLoop::TimerId kPumpTimer = 0x7E570077;
  quendix::testing::PrivateXvfb xvfb_;
  TempHome home_;
  std::unique_ptr<platform::gui::EventLoop> loop_;
};

// ---- The report prompt ----

class ReportPromptTest : public DisplayFixture {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once, but GoogleTest still calls TearDown, which then resets pointers
    // that may be null; that does nothing.
    if (!startDisplay()) GTEST_SKIP() << "no private X server";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    window_ = MainWindow::create(*loop_, MainWindow::Options{});
    ASSERT_NE(window_, nullptr);
    window_->show();
    ASSERT_TRUE(pumpUntil([&] { return window_->renderCount() > 0; }));
  }
  void TearDown() override {
    // The window was created on a reference to the loop, so it goes first.
    window_.reset();
    loop_.reset();
  }

  static void xdotool(const std::string& arguments) {
    // This blocks the GUI thread until xdotool exits, so the loop handles nothing meanwhile. The
    // key and mouse events wait in the X connection and are handled by the next pumpUntil(). The
    // arguments pass through a shell, hence the single quotes around titles and typed text at the
    // call sites. A failed assertion leaves only this helper; the test itself goes on.
    ASSERT_EQ(std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()), 0) << arguments;
  }

  // Opens the prompt over the main window; the answer lands in `answers_`.
  void open(bool english) {
    DiagnosticPromptWindow* prompt = window_->diagnosticPrompt();
    ASSERT_NE(prompt, nullptr);
    prompt->show(&window_->window(), english,
                 [this](std::optional<std::string> text) { answers_.push_back(std::move(text)); });
    ASSERT_TRUE(prompt->isOpen());
    // One test may open the same prompt object several times and its frame count carries on, so it
    // is compared with the count noted at the last opening and not with zero.
    ASSERT_TRUE(pumpUntil([&] { return prompt->renderCount() > drawnBefore_; }));
    drawnBefore_ = prompt->renderCount();
    const std::string title = english ? "Report Problem" : "Hata Bildir";
    // Keys sent without a window id go to the window that has the X focus, so the prompt must hold
    // it before a test types. The anchored pattern keeps other titles that merely contain these
    // words from matching.
    xdotool("search --sync --name '^" + title + "$' windowfocus --sync");
  }

  // Waits for the prompt's one answer.
  std::optional<std::string> answer() {
    EXPECT_TRUE(pumpUntil([&] { return !answers_.empty(); })) << "no answer";
    // A timeout returns a marker text, not nullopt, because nullopt is the answer of a cancelled
    // prompt; a test that expects a cancel would otherwise take silence for one.
    if (answers_.empty()) return std::string("<none>");
    std::optional<std::string> text = answers_.front();
    answers_.erase(answers_.begin());
    // By the time the answer is delivered the prompt must already count as closed, so that a
    // caller may open the next one straight away.
    EXPECT_FALSE(window_->promptOpen());
    return text;
  }

  std::unique_ptr<MainWindow> window_;
  std::vector<std::optional<std::string>> answers_;
  int drawnBefore_ = 0;
};

TEST_F(ReportPromptTest, TypedLinesEnterAndCtrlEnterGiveTheTextWithCrLf) {
  open(true);
  const DiagnosticPromptWindow& prompt = *window_->diagnosticPrompt();
  EXPECT_EQ(prompt.window()->title(), "Report Problem");
  EXPECT_EQ(prompt.model()->label(), "Briefly describe the problem:");
  // Centred on the main window (integer halves).
  const auto owner = window_->window().geometry();
  const auto box = prompt.window()->geometry();
  EXPECT_EQ(box.width, DiagnosticPromptModel::kWidth);
  EXPECT_EQ(box.height, DiagnosticPromptModel::kHeight);
  EXPECT_NEAR(box.x, owner.x + (owner.width - box.width) / 2, 1);
  EXPECT_NEAR(box.y, owner.y + (owner.height - box.height) / 2, 1);

  xdotool("type --delay 20 'disk full'");
  // Ctrl+Enter adds a line break and plain Enter confirms, so the text gains one "\r\n" between
  // the two typed lines and none at its end.
  xdotool("key ctrl+Return");
  xdotool("type --delay 20 'second line'");
  xdotool("key Return");
  EXPECT_EQ(answer(), std::optional<std::string>("disk full\r\nsecond line"));
}

TEST_F(ReportPromptTest, EscapeAndTheCloseBoxGiveNothingAnEmptyOkGivesTheDefaultText) {
  open(true);
  xdotool("type --delay 20 'never sent'");
  xdotool("key Escape");
  EXPECT_EQ(answer(), std::nullopt);

  open(true);
  xdotool("type --delay 20 'never sent either'");
  // The close request below is a direct call and does not pass through the X server, so it could
  // overtake keys still queued there. Waiting for the text makes sure that typed text is really
  // being discarded. Escape above needs no such wait, as it follows the letters through the same
  // queue.
  ASSERT_TRUE(pumpUntil([&] {
    const DiagnosticPromptModel* m = window_->diagnosticPrompt()->model();
    return m != nullptr && m->text() == "never sent either";
  }));
  window_->diagnosticPrompt()->window()->requestClose();  // as the close box does
  EXPECT_EQ(answer(), std::nullopt);

  // A click on OK with the field empty.
  open(true);
  const auto box = window_->diagnosticPrompt()->window()->geometry();
  // Without a window id xdotool takes screen coordinates, so the prompt's origin is added. The
  // point on OK lies 266 right and 185 down from that corner, and must follow if the button is
  // moved.
  xdotool("mousemove --sync " + std::to_string(box.x + 222 + 44) + " " +
          std::to_string(box.y + 170 + 15) + " click 1");
  EXPECT_EQ(answer(), std::optional<std::string>("Manual diagnostic report"));
}

TEST_F(ReportPromptTest, TurkishTextsOnePromptAtATimeAndTheOwnerKeepsPaintingWithoutInput) {
  open(false);
  DiagnosticPromptWindow& prompt = *window_->diagnosticPrompt();
  EXPECT_EQ(prompt.window()->title(), "Hata Bildir");
  EXPECT_EQ(prompt.model()->label(), "Sorunu kısaca açıklayın:");

  // A second request raises the open prompt and gets nothing at once.
  std::vector<std::optional<std::string>> second;
  // English is asked for while the Turkish prompt is open. The title checked below must stay
  // Turkish, which shows that the second request did not rebuild the prompt.
  prompt.show(&window_->window(), true,
              [&](std::optional<std::string> text) { second.push_back(std::move(text)); });
  ASSERT_TRUE(pumpUntil([&] { return !second.empty(); }));
  EXPECT_EQ(second.front(), std::nullopt);
  EXPECT_TRUE(prompt.isOpen());
  EXPECT_EQ(prompt.window()->title(), "Hata Bildir");

  // The owner is still drawn while the prompt is open, and its input is the prompt's.
  EXPECT_TRUE(window_->promptOpen());
  const int before = window_->renderCount();
  window_->ui()->invalidate();
  EXPECT_TRUE(pumpUntil([&] { return window_->renderCount() > before; }));
  const std::string typedBefore = window_->ui()->remoteIdInput;
  const auto owner = window_->window().geometry();
  xdotool("mousemove --sync " + std::to_string(owner.x + 500) + " " +
          std::to_string(owner.y + 300) + " click 1");
  // The focus is forced onto the owner, so the digits really are sent to its window; it is the
  // application that has to drop them.
  xdotool("search --sync --name '^Quendix Viewer$' windowfocus --sync");
  xdotool("type --delay 20 '12'");
  // Something that must not happen cannot be waited for, so the loop gets a fixed 300 ms to work
  // through the queued click and keys before the check.
  pumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(window_->ui()->remoteIdInput, typedBefore);
  xdotool("search --sync --name '^Hata Bildir$' windowfocus --sync");
  xdotool("type --delay 20 'ab'");
  // An exact match on "ab" also shows that the "12" typed at the owner was not passed on to the
  // prompt.
  ASSERT_TRUE(
      pumpUntil([&] { return prompt.model() != nullptr && prompt.model()->text() == "ab"; }));
  EXPECT_EQ(window_->ui()->remoteIdInput, typedBefore);
  xdotool("key Escape");
  EXPECT_EQ(answer(), std::nullopt);
  // The main window's teardown closes an open prompt without an answer.
  open(true);
  // The prompt is reached through the window, so the reference taken above must not be used from
  // here on. The loop is still alive and runs once more, to let a wrongly posted answer show up.
  window_.reset();
  pumpUntil([] { return false; }, 200ms);
  EXPECT_TRUE(answers_.empty());
}

TEST_F(ReportPromptTest, UpdaterAndReportButtonsWorkInViewerOnlyMode) {
  ASSERT_NE(window_->updater(), nullptr);
  EXPECT_EQ(window_->updater()->state(), UpdaterState::Idle);
  ASSERT_NE(window_->backgroundTasks(), nullptr);
  EXPECT_EQ(window_->backgroundTasks()->running(), 0u);

  // Viewer-only: the Updates page's button checks the configured (loopback, refusing) server
  // and the UI's update block follows the updater on the GUI thread.
  ASSERT_TRUE(window_->ui()->onUpdateClicked);
  window_->ui()->onUpdateClicked();
  // The click only starts the check; its outcome reaches the UI while the loop runs. Port 1 on
  // loopback comes from the settings file TempHome wrote, so the test needs no network.
  EXPECT_TRUE(pumpUntil([&] { return window_->ui()->updateState == 6; }));
  EXPECT_EQ(window_->ui()->updateError, "Cannot reach update server");

  // The settings page's problem report opens the prompt over the main window.
  ASSERT_TRUE(window_->ui()->onReportProblem);
  window_->ui()->onReportProblem();
  EXPECT_TRUE(window_->promptOpen());
  window_->diagnosticPrompt()->window()->requestClose();
  EXPECT_TRUE(pumpUntil([&] { return !window_->promptOpen(); }));
  // Closing the prompt without a text must not leave a report task running.
  EXPECT_EQ(window_->backgroundTasks()->running(), 0u);
}

// ---- "Save Received File" ----

class ReceivedFileTest : public DisplayFixture {
 protected:
  void SetUp() override {
    if (!startDisplay()) GTEST_SKIP() << "no private X server";
    ui_ = std::make_unique<ui::UIRenderer>(host_, clock_);
    ui_->init(1000, 800);
    // The address has to be set before startViewerSession() below, so that the session aims at
    // loopback from its start.
    ui_->ui.serverHost = "127.0.0.1";
    ui_->ui.serverPort = "1";
    sessions_ =
        std::make_unique<ViewerSessions>(loop_.get(), ui_.get(), clock_, MainMessagePoster{});
    sessions_->setSaveFilePicker([this](const std::string& title, const std::string& suggested,
                                        const std::string& folder) -> std::optional<std::string> {
      asked_.push_back(title + "|" + suggested + "|" + folder);
      // With no scripted answer left the picker acts like a cancelled dialog, so an unexpected
      // extra request shows up in asked_ and writes no file.
      if (answers_.empty()) return std::nullopt;
      std::optional<std::string> answer = answers_.front();
      answers_.erase(answers_.begin());
      return answer;
    });
    sessions_->startViewerSession("418027365");
    ASSERT_EQ(sessions_->sessions().size(), 1u);
  }
  void TearDown() override {
    // The sessions were given bare pointers to the UI and the loop, so they are destroyed before
    // both.
    sessions_.reset();
    ui_.reset();
    loop_.reset();
  }

  // What the session's file-transfer client delivers on a controller thread.
  void deliver(const std::string& name, const std::string& content) {
    channels::FileTransferSlots slots =
        sessions_->sessions().front()->controller->fileTransfer().slots();
    ASSERT_TRUE(slots.onFileReceived);
    // The test calls the slot on its own thread; the picker is then reached while pumpUntil() runs
    // the loop, so callers pump before they look at asked_.
    slots.onFileReceived("t1", name, std::vector<uint8_t>(content.begin(), content.end()));
  }

  platform::FakeClock clock_;
  testing::FakeWindowHost host_;
  std::unique_ptr<ui::UIRenderer> ui_;
  std::unique_ptr<ViewerSessions> sessions_;
  std::vector<std::string> asked_;
  std::vector<std::optional<std::string>> answers_;
};

TEST_F(ReceivedFileTest, AReceivedFileIsOfferedToThePickerAndWrittenWhereTheUserChose) {
  const fs::path target = home_.root() / "saved.txt";
  // Answers are used in order: the first file gets a path, the second a cancel.
  answers_ = {target.string(), std::nullopt};
  deliver("report.txt", "hello\n");
  ASSERT_TRUE(pumpUntil([&] { return asked_.size() == 1; }));
  EXPECT_TRUE(asked_[0].starts_with("Save Received File|report.txt|")) << asked_[0];
  // The move runs on a worker: the file is there once it reports.
  std::string saved;
  EXPECT_TRUE(pumpUntil([&] {
    // A file that does not exist yet reads as an empty text, so the poll simply tries again. The
    // last content read is kept outside the lambda for the failure message.
    std::ifstream in(target, std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), {});
    return saved == "hello\n";
  })) << "saved: " << saved;

  // Nothing chosen: nothing written.
  deliver("second.txt", "x");
  ASSERT_TRUE(pumpUntil([&] { return asked_.size() == 2; }));
  EXPECT_FALSE(fs::exists(home_.root() / "second.txt"));

  // A file that arrives after the sessions are gone is dropped.
  const auto late = sessions_->sessions().front()->controller->slots.onFileReceived;
  ASSERT_TRUE(late);
  sessions_.reset();
  late("t2", "late.txt", {1, 2, 3});
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(asked_.size(), 2u);
}

TEST_F(ReceivedFileTest, MenuReportGoesToTheApplicationWithTheSessionAndItsDirectRoute) {
  std::vector<std::string> calls;
  sessions_->setReportProblem([&](SessionId id, platform::gui::Window*, bool english) {
    calls.push_back(std::to_string(id) + (english ? " en" : " tr"));
  });
  const SessionId id = sessions_->sessions().front()->id;
  sessions_->runMenuCommand(id, 40014);
  // Checked without pumping: the command has to reach the callback before runMenuCommand()
  // returns.
  ASSERT_EQ(calls, std::vector<std::string>{std::to_string(id) + " en"});
  // No datagram came through the relay: the report's route line says "Direct".
  viewer::ViewerController* controller = sessions_->sessions().front()->controller.get();
  EXPECT_FALSE(controller->relayRoute());
  EXPECT_EQ(diagContextFromViewer(controller).route, "Direct");
  // Without a controller the route stays empty, so a missing session is not reported as a direct
  // connection.
  EXPECT_EQ(diagContextFromViewer(static_cast<viewer::ViewerController*>(nullptr)).route, "");
}

TEST_F(ReceivedFileTest, HostOffersAreAcceptedWithTheirNameEscapedInTheLog) {
  std::vector<std::string> lines;
  Logger::instance().setLevel(1);
  Logger::instance().setTestSink([&](int, std::string_view tag, std::string_view text) {
    // Other code logs through the same logger, so the sink keeps just the lines about offers, and
    // the count of one below is not upset by them.
    if (tag == "Viewer" && text.starts_with("Incoming file offer")) lines.emplace_back(text);
  });
  viewer::FileTransferInfo offer;
  offer.transferId = "t9";
  offer.name = "a\nforged";
  offer.size = 5;
  const auto onOffer = sessions_->sessions().front()->controller->slots.onFileOffer;
  ASSERT_TRUE(onOffer);
  onOffer(offer);
  // The logger is shared by the whole process and the sink refers to the local vector, so it is
  // removed before that vector goes away, and the level is set to 0 for the tests that follow.
  Logger::instance().setTestSink({});
  Logger::instance().setLevel(0);
  ASSERT_EQ(lines.size(), 1u);
  // The newline in the name comes out as the four characters \x0A, so a name chosen by the remote
  // side stays on one log line and cannot pass for an entry of its own.
  EXPECT_EQ(lines[0], "Incoming file offer: a\\x0Aforged (5 bytes) — auto-accepting");
}

}  // namespace
}  // namespace quendix::app
