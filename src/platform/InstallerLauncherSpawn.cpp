#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/InstallerLauncher.h"

extern char** environ;

namespace quendix::platform {
namespace {

// After the pipe reports EOF, how long an early exit has to show up.
constexpr auto kExitGrace = std::chrono::milliseconds(200);

class SpawnLauncher final : public InstallerLauncher {
 public:
  explicit SpawnLauncher(std::string elevator) : elevator_(std::move(elevator)) {}

  LaunchResult launch(const SealedInstaller& installer) override {
    // The write end goes to the child without close-on-exec. The elevation helper marks its
    // descriptors above 2 close-on-exec and then execs the installer in the same process, so
    // EOF on the read end means "installer started" or "helper ended".
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return {LaunchResult::Kind::kFailed, errno};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // dup2 onto itself clears close-on-exec for the child only. The helper keeps the sealed
    // copy at the same number, which its exec of /proc/self/fd/<n> opens.
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    posix_spawn_file_actions_adddup2(&actions, installer.descriptor(), installer.descriptor());
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string slashS = "/S";
    std::string upgrade = "/UPGRADE";
    std::string file = installer.procPath();
    std::string helper = elevator_;
    char* argv[] = {helper.data(), file.data(), slashS.data(), upgrade.data(), nullptr};
    pid_t pid = -1;
    const int spawnError = posix_spawnp(&pid, helper.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    if (spawnError != 0) {
      close(fds[0]);
      return {LaunchResult::Kind::kFailed, spawnError};
    }
    // Wait for EOF: the helper asks for the password for as long as the user takes.
    char byte = 0;
    while (true) {
      const ssize_t n = read(fds[0], &byte, 1);
      if (n == 0) break;
      if (n < 0 && errno != EINTR) break;
    }
    close(fds[0]);
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    int status = 0;
    while (true) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code == 126) return {LaunchResult::Kind::kCancelled, code};
        // An installer that finished within the grace period has run; only the helper's own
        // failure codes count as not started.
        if (code == 0) return {LaunchResult::Kind::kStarted, 0};
        return {LaunchResult::Kind::kFailed, code};
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running: the installer has started. The program closes next, and the child is
    // reaped by whoever inherits it.
    return {LaunchResult::Kind::kStarted, 0};
  }

 private:
  std::string elevator_;
};

}  // namespace

std::unique_ptr<InstallerLauncher> makeElevatedInstallerLauncher(std::string elevator) {
  return std::make_unique<SpawnLauncher>(std::move(elevator));
}

}  // namespace quendix::platform
