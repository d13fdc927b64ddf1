// quendix-service: the host process. Registers this device's room with the signaling server,
// admits viewers by the unattended password (or automatically with --auto-approve), streams
// the X display to them and injects their input. SIGTERM or SIGINT stop it cleanly.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HostService.h"
#include "ServiceOptions.h"
#include "foundation/AppSettings.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/Logger.h"
#include "foundation/OwnerToken.h"
#include "foundation/ProtectedSettings.h"
#include "host/HostServer.h"
#include "platform/Paths.h"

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

std::string computerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "Linux host";
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quendix;
  std::string error;
  const auto options =
      service::parseServiceOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fputs(service::serviceUsage().c_str(), error == "help" ? stdout : stderr);
    if (error == "help") return 0;
    std::fprintf(stderr, "quendix-service: %s\n", error.c_str());
    return 2;
  }

  // Every thread inherits the mask; the main thread alone takes the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  AppSettings settings;
  startLogging(settings.data.loggingLevel);
  QLOG(1, kTag, "Starting up... (build %s %s)", __DATE__, __TIME__);

  std::string password;
  if (!options->passwordFile.empty()) {
    auto read = service::readPasswordFile(options->passwordFile, error);
    if (!read) {
      std::fprintf(stderr, "quendix-service: %s\n", error.c_str());
      QLOG(1, kTag, "Password file refused: %s", error.c_str());
      Logger::instance().shutdown();
      return 2;
    }
    password = std::move(*read);
  } else if (settings.data.unattendedEnabled) {
    password = settings.data.unattendedPassword;
  }
  const std::string passwordHash = hashUnattendedPassword(password);
  password.assign(password.size(), '\0');
  if (passwordHash.empty() && !options->autoApprove) {
    QLOG(1, kTag, "No unattended password and no --auto-approve: every request is rejected");
  }

  const std::string deviceId = loadOrCreateDeviceId();
  const std::string ownerToken = loadOrCreateOwnerToken();
  if (ownerToken.empty()) {
    std::fputs("quendix-service: no owner token could be made or stored\n", stderr);
    QLOG(1, kTag, "No owner token: cannot own a room code");
    Logger::instance().shutdown();
    return 1;
  }
  const std::string code = service::roomCodeFromIdentity(deviceId);
  std::string hostName = options->hostName;
  if (hostName.empty()) hostName = settings.data.nickname;
  if (hostName.empty()) hostName = computerName();

  // The capture and the injector open the display named here.
  setenv("DISPLAY", options->display.c_str(), 1);
  // Keyboards and mice that a run which ended without unblocking left switched off.
  host::recoverHostInputBlock(options->display);
  int status = 0;
  std::chrono::steady_clock::time_point stopAsked{};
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
      int received = 0;
      while (sigwait(&stopSignals, &received) != 0) {
      }
      QLOG(1, kTag, "Signal %d: stopping", received);
      stopAsked = std::chrono::steady_clock::now();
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
  Logger::instance().shutdown();
  return status;
}
