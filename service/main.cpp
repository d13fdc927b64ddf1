// quendix-service: the host process. Registers this device's room with the signaling server,
// admits viewers by the unattended password (or automatically with --auto-approve), streams
// the X display to them and injects their input. SIGTERM or SIGINT stop it cleanly.
// `quendix-service --recover-input [--display :N]` only puts back the keyboards, mice and screen
// power setting that a run which ended blocked left behind (the unit's ExecStopPost).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "HostService.h"
#include "ServiceOptions.h"
#include "TaskQueue.h"
#include "foundation/AppSettings.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/Logger.h"
#include "foundation/OwnerToken.h"
#include "foundation/PasswordStrength.h"
#include "foundation/ProtectedSettings.h"
#include "host/HostServer.h"
#include "host/InputBlockGuard.h"
#include "platform/CrossProcessLock.h"
#include "platform/Paths.h"
#include "platform/ProcessGuardian.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceSocket.h"

namespace {

constexpr const char* kTag = "Service";

// The service writes its own log next to the viewer's, in a folder of its own.
void startLogging(int level) {
  quendix::Logger& logger = quendix::Logger::instance();
  logger.readEnvironment();
  logger.setLogDirectory(
      quendix::platform::joinPath(quendix::Logger::defaultLogDirectory(), "quendix-service"));
  logger.setLevel(level);
  if (logger.logFileDescriptor() < 0) {
    logger.initLogDirectory();
    (void)logger.openLogFile();
  }
  if (logger.config().async) logger.startWriterThread();
}

// --recover-input [--display :N]: the display's recovery alone; 0, or 2 on a usage error.
int recoverOnly(const std::vector<std::string>& args) {
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--display" && i + 1 < args.size()) {
      display = args[++i];
    } else {
      std::fprintf(stderr, "usage: quendix-service --recover-input [--display :N]\n");
      return 2;
    }
  }
  if (display.empty()) {
    std::fprintf(stderr, "quendix-service: no display: set DISPLAY or pass --display\n");
    return 2;
  }
  quendix::AppSettings settings;
  startLogging(settings.data.loggingLevel);
  auto lock = quendix::host::recoverHostInputBlockAtStart(display);
  quendix::Logger::instance().shutdown();
  return 0;
}

// Keep-alives for the service manager's watchdog, sent while the worker is not stuck in one
// task: a hung worker stops them and the manager restarts the service.
class Watchdog {
 public:
  Watchdog() : intervalUs_(quendix::platform::serviceWatchdogUsec()) {}
  // How long the main thread may wait between checks; -1: no watchdog.
  [[nodiscard]] int64_t checkEveryMs() const { return intervalUs_ > 0 ? intervalUs_ / 3000 : -1; }
  void check() {
    if (intervalUs_ <= 0) return;
    const int64_t busyMs = quendix::service::TaskQueue::longestBusyMs();
    if (busyMs * 2000 < intervalUs_) {
      (void)quendix::platform::notifyServiceManager("WATCHDOG=1");
      stuckLogged_ = false;
    } else if (!stuckLogged_) {
      stuckLogged_ = true;
      QLOG(1, kTag, "Watchdog: the worker has been in one task for %lld ms: no keep-alive",
           static_cast<long long>(busyMs));
    }
  }

 private:
  int64_t intervalUs_;
  bool stuckLogged_ = false;
};

// However slow the machine, the process ends this long after a stop signal: the orderly stop
// (viewers told, peers closed side by side, captures and threads joined) normally ends well
// within it; what it has not finished by then is left to the kernel, and the input block
// guardian puts the keyboards and mice back.
constexpr std::chrono::milliseconds kStopBound{1000};

// Armed by the stop signal; ends the process at kStopBound unless main() got to its end first.
// `lastStep` runs before that exit: what must not outlive the process however far the stop got.
class StopDeadline {
 public:
  ~StopDeadline() { disarm(); }
  void arm(std::chrono::steady_clock::time_point signalled, std::function<void()> lastStep) {
    try {
      thread_ = std::thread([this, signalled, lastStep = std::move(lastStep)] {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, signalled + kStopBound, [this] { return disarmed_; })) return;
        QLOG(1, kTag, "The stop did not finish within %lld ms of the stop signal: exiting now",
             static_cast<long long>(kStopBound.count()));
        if (lastStep) lastStep();
        quendix::Logger::instance().shutdown();
        std::_Exit(0);
      });
    } catch (const std::system_error& e) {
      QLOG(1, kTag, "No stop deadline (%s): the stop takes as long as it takes", e.what());
    }
  }
  void disarm() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool disarmed_ = false;
  std::thread thread_;
};

// A start that is refused ends here, the way a stopped service does: its log written, the
// static destructors skipped (a sanitizer build still scans for leaks first).
[[noreturn]] void endNow(int status) {
  quendix::Logger::instance().shutdown();
#ifdef __SANITIZE_ADDRESS__
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  std::_Exit(status);
}

// One service for each user: a second one would register the same room as the first and find
// the GUI's socket taken. The lock file lies in the user's runtime folder beside that socket;
// the lock is held for the process's life and the kernel drops it however the process ends.
// Null with `error` set when another service holds it; null without, when the folder or the
// file is unavailable (then nothing can tell a second service apart, and the start goes on).
std::unique_ptr<quendix::platform::CrossProcessLock> holdInstanceLock(std::string& error) {
  using quendix::platform::CrossProcessLock;
  std::string folderError;
  const std::string folder = quendix::platform::serviceRuntimeDirectory(&folderError);
  if (folder.empty()) {
    QLOG(1, kTag, "No instance lock: %s", folderError.c_str());
    return nullptr;
  }
  auto lock = CrossProcessLock::open(quendix::platform::joinPath(folder, "instance.lock"));
  if (!lock) {
    QLOG(1, kTag, "No instance lock: %s/instance.lock cannot be opened", folder.c_str());
    return nullptr;
  }
  if (!lock->lock(std::chrono::milliseconds(0))) {
    error =
        "another quendix-service is already running for this user (it holds " + lock->path() + ")";
    return nullptr;
  }
  return lock;
}

// The hash of the password that lets viewers in unasked: the password file's, else the
// settings' when unattended access is on; empty for none. A password file that cannot be read or
// whose password is too weak ends the start.
std::string unattendedPasswordHash(const quendix::service::ServiceOptions& options,
                                   const quendix::SettingsData& settings,
                                   const std::string& roomCode) {
  using namespace quendix;
  std::string error;
  std::string password;
  if (!options.passwordFile.empty()) {
    auto read = service::readPasswordFile(options.passwordFile, error);
    if (!read) {
      std::fprintf(stderr, "quendix-service: %s\n", error.c_str());
      QLOG(1, kTag, "Password file refused: %s", error.c_str());
      endNow(2);
    }
    password = std::move(*read);
  } else if (settings.unattendedEnabled) {
    password = settings.unattendedPassword;
  }
  const std::string passwordHash = hashUnattendedPassword(password);
  // A password given on the command line lets viewers in unasked as the settings' does: it must
  // pass the same strength check (the settings' weak one of an earlier version is kept on its
  // own path, in the service's shared-settings reader).
  const PasswordWeakness fileWeakness = options.passwordFile.empty()
                                            ? PasswordWeakness::kNone
                                            : unattendedPasswordWeakness(password, roomCode);
  password.assign(password.size(), '\0');
  if (fileWeakness != PasswordWeakness::kNone) {
    std::fprintf(stderr,
                 "quendix-service: the password in %s is too weak for unattended access (%s)\n",
                 options.passwordFile.c_str(), passwordWeaknessName(fileWeakness));
    QLOG(1, kTag, "Password file refused: its password is too weak (%s)",
         passwordWeaknessName(fileWeakness));
    endNow(2);
  }
  if (passwordHash.empty() && !options.autoApprove) {
    QLOG(1, kTag,
         "No unattended password and no --auto-approve: requests wait for the approval of a "
         "registered GUI, and are rejected while none is registered");
  }
  return passwordHash;
}

std::string computerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "Linux host";
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quendix;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "--recover-input") return recoverOnly(args);
  std::string error;
  const auto options = service::parseServiceOptions(args, error);
  if (!options) {
    std::fputs(service::serviceUsage().c_str(), error == "help" ? stdout : stderr);
    if (error == "help") return 0;
    std::fprintf(stderr, "quendix-service: %s\n", error.c_str());
    return 2;
  }

  // Before any thread starts: a guardian that puts back the host's keyboards, mice and screen
  // power setting when this process ends blocked, however it ends.
  AppSettings settings;
  std::string guardianError;
  const int logLevel = settings.data.loggingLevel;
  const auto guardian = host::startInputBlockGuardian(
      options->display, [logLevel] { startLogging(logLevel); }, guardianError);

  // Every thread inherits the mask; the main thread alone takes the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  startLogging(settings.data.loggingLevel);
  QLOG(1, kTag, "Starting up... (build %s %s)", __DATE__, __TIME__);
  if (!guardian) QLOG(1, kTag, "No input block guardian: %s", guardianError.c_str());
  // Taken after the guardian's fork, which would hold it on past this process's end.
  std::string instanceError;
  const auto instanceLock = holdInstanceLock(instanceError);
  if (!instanceError.empty()) {
    std::fprintf(stderr, "quendix-service: %s\n", instanceError.c_str());
    QLOG(1, kTag, "Start refused: %s", instanceError.c_str());
    endNow(1);
  }
  // Keyboards, mice and the screen power setting that a run which ended blocked left behind;
  // first, since every later step may refuse the start. The lock is held for the process's life.
  const auto recordLock = host::recoverHostInputBlockAtStart(options->display);

  const std::string deviceId = loadOrCreateDeviceId();
  const std::string code = service::roomCodeFromIdentity(deviceId);
  const std::string passwordHash = unattendedPasswordHash(*options, settings.data, code);
  const std::string ownerToken = loadOrCreateOwnerToken();
  if (ownerToken.empty()) {
    std::fputs("quendix-service: no owner token could be made or stored\n", stderr);
    QLOG(1, kTag, "No owner token: cannot own a room code");
    endNow(1);
  }
  const std::string hostName = service::announcedHostName(*options, settings.data, computerName());

  // The capture and the injector open the display named here.
  setenv("DISPLAY", options->display.c_str(), 1);
  int status = 0;
  std::chrono::steady_clock::time_point stopAsked{};
  StopDeadline stopDeadline;
  // The sessions' teardown removes their open uploads' temporaries; this removes those it did
  // not reach, whether the stop ends in time or is cut short.
  std::function<void()> removeOpenUploads;
  {
    service::HostService host(*options, code, ownerToken, passwordHash, hostName);
    host.onRoomRegistered = [](const std::string& registered) {
      std::printf("ROOM %s\n", registered.c_str());
      std::fflush(stdout);
    };
    if (!host.start(error)) {
      std::fprintf(stderr, "quendix-service: %s\n", error.c_str());
      QLOG(1, kTag, "Start failed: %s", error.c_str());
      status = 1;
    } else {
      removeOpenUploads = host.openUploadRemover();
      (void)platform::notifyServiceManager("READY=1");
      Watchdog watchdog;
      watchdog.check();
      int received = -1;
      while (received < 0) {
        const int64_t everyMs = watchdog.checkEveryMs();
        if (everyMs < 0) {
          if (sigwait(&stopSignals, &received) != 0) received = -1;
          continue;
        }
        const timespec wait{static_cast<time_t>(everyMs / 1000),
                            static_cast<long>((everyMs % 1000) * 1000000)};
        const int signal = sigtimedwait(&stopSignals, nullptr, &wait);
        if (signal > 0) received = signal;
        watchdog.check();
      }
      QLOG(1, kTag, "Signal %d: stopping", received);
      (void)platform::notifyServiceManager("STOPPING=1");
      stopAsked = std::chrono::steady_clock::now();
      stopDeadline.arm(stopAsked, removeOpenUploads);
    }
    host.stop();
  }
  if (stopAsked != std::chrono::steady_clock::time_point{}) {
    // The stop line above covers the host objects; this one what their destruction added.
    QLOG(1, kTag, "Exiting %lld ms after the stop signal",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - stopAsked)
                                    .count()));
  }
  stopDeadline.disarm();
  if (removeOpenUploads) removeOpenUploads();
  // Everything this process made is stopped: the exit skips the static destructors, which on a
  // loaded machine took longer than the whole stop (a leak fails a sanitizer build's exit code).
  endNow(status);
}
