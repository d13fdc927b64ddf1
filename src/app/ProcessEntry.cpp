#include "app/ProcessEntry.h"

#include <filesystem>
#include <memory>
#include <string>

#include "app/MainWindow.h"
#include "foundation/AppSettings.h"
#include "foundation/Logger.h"
#include "platform/CrashHandler.h"
#include "platform/DisplayProbe.h"
#include "platform/StopSignals.h"
#include "platform/gui/EventLoop.h"

namespace quendix::app {
namespace {

constexpr const char* kTag = "Quendix";

bool gCaptureAvailable = false;

// This program's own file, for the "start with the system" entry; "" when unknown.
std::string executablePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// Runs inside the crash handler: atomic loads only.
int crashLogDescriptor() noexcept {
  const Logger& logger = Logger::instance();
  // The crash line is a level-1 line like any other.
  return logger.level() >= 1 ? logger.logFileDescriptor() : -1;
}

}  // namespace

WindowOrigin centredOrigin(int screenWidth, int screenHeight, int windowWidth, int windowHeight) {
  // C++ integer division truncates toward zero, which is the rule for negative origins too.
  return {(screenWidth - windowWidth) / 2, (screenHeight - windowHeight) / 2};
}

void startLogging() {
  Logger& logger = Logger::instance();
  // A temporary settings object; the Logger is still at level 0 while it loads, so its own
  // lines are not written.
  AppSettings settings;
  // The tunables first, so that a writer started by the level change already sees them.
  logger.readEnvironment();
  logger.setLevel(settings.data.loggingLevel);
  // The folder and file are made whatever the level, so that they exist for a later change.
  if (logger.logFileDescriptor() < 0) {
    logger.initLogDirectory();
    (void)logger.openLogFile();
  }
  if (logger.config().async) logger.startWriterThread();  // does nothing when running
}

bool installCrashLogging() { return platform::CrashHandler::install(&crashLogDescriptor); }

bool CaptureIsAvailable() { return platform::displayIsAvailable(); }

bool captureAvailable() { return gCaptureAvailable; }

int runProcessEntry(const platform::Env& env) {
  // The display server reports physical pixels already; there is no scaling mode to choose.
  startLogging();
  (void)installCrashLogging();
  QLOG(1, kTag, "Starting up... (build %s %s)", __DATE__, __TIME__);

  // A write to a peer that has gone must fail with EPIPE rather than end the process.
  platform::ignoreBrokenPipeSignal();

  QLOG(2, kTag, "Checking DDA availability...");
  try {
    gCaptureAvailable = CaptureIsAvailable();
  } catch (...) {
    QLOG(1, kTag, "CaptureIsAvailable threw exception!");
    gCaptureAvailable = false;
  }
  if (gCaptureAvailable) {
    QLOG(2, kTag, "DDA available");
  } else {
    QLOG(1, kTag, "DDA not available — host capture disabled, viewer-only mode");
  }

  QLOG(2, kTag, "Registering window classes...");
  std::string displayError;
  std::unique_ptr<platform::gui::EventLoop> loop = platform::gui::EventLoop::create(&displayError);
  QLOG(2, kTag, "Window classes registered");

  // A logout (SIGTERM) or Ctrl+C ends the loop as closing the window does, so the shutdown
  // below runs: sessions leave their rooms and the history keeps their durations.
  std::unique_ptr<platform::StopSignalWatcher> stopSignals;
  if (loop) {
    stopSignals = platform::StopSignalWatcher::install(
        [poster = loop->poster(), raw = loop.get()](int signal) {
          QLOG(1, kTag, "%s received: shutting down", platform::StopSignalWatcher::name(signal));
          // Through the loop's own queue: quit() is safe from any thread, but the task keeps the
          // loop's pointer from being used once it is gone.
          (void)poster.post([raw] { raw->quit(0); });
        });
    if (!stopSignals) QLOG(1, kTag, "Stop signals cannot be caught: they end the program at once");
  }

  std::unique_ptr<MainWindow> mainWindow;
  if (loop) {
    platform::gui::ScreenSize screen = loop->primaryScreenSize();
    WindowOrigin origin =
        centredOrigin(screen.width, screen.height, MainWindow::kWidth, MainWindow::kHeight);
    QLOG(2, kTag, "Creating main window %dx%d at %d,%d", MainWindow::kWidth, MainWindow::kHeight,
         origin.x, origin.y);
    MainWindow::Options options;
    options.x = origin.x;
    options.y = origin.y;
    options.refuseCreation = env.get("QUENDIX_TEST_REFUSE_MAIN_WINDOW").value_or("") == "1";
    options.captureAvailable = gCaptureAvailable;
    options.executablePath = executablePath();
    options.autoUpdateCheck = true;
    mainWindow = MainWindow::create(*loop, options);
  } else {
    QLOG(1, kTag, "Cannot open the display: %s", displayError.c_str());
  }
  QLOG(2, kTag, "CreateWindowExW returned %p", static_cast<void*>(mainWindow.get()));
  // Without a main window nothing else runs, not even the shutdown sequence.
  if (!mainWindow) return 1;

  mainWindow->show();
  int exitCode = loop->run();
  if (loop->displayLost()) QLOG(1, kTag, "Display connection lost: shutting down");

  // Shutdown. The main window has normally destroyed itself already (that ended the loop);
  // releasing it here covers a loop that ended otherwise (a stop signal). There is no in-process
  // host agent, so nothing else needs stopping, and sockets need no global clean-up.
  mainWindow.reset();
  stopSignals.reset();
  loop.reset();
  return exitCode;
}

}  // namespace quendix::app
