/*
 * Runs the signaling server program as a child process. The constructor spawns it with its stdout
 * on a pipe and reads the first line, which tells the ports and whether the server speaks TLS. The
 * object then holds the pid until terminate(), which the destructor calls too, has ended and
 * reaped the child.
 */
#include "net/support/SignalProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace quendix::test {

namespace {

// Start-up of the server, including sanitizer initialisation, stays well under this.
constexpr int kStartTimeoutMs = 60000;  // a loaded machine starts a sanitizer build slowly

// $QUENDIX_BINARY_DIR/tools/quendix-signal; without the variable, the same place relative to
// the test executable (build/tests/X -> build/tools/quendix-signal).
std::string serverPath() {
  if (const char* binaryDir = std::getenv("QUENDIX_BINARY_DIR"); binaryDir && *binaryDir) {
    return std::string(binaryDir) + "/tools/quendix-signal";
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path().parent_path() / "tools" / "quendix-signal").string();
}

}  // namespace

SignalProcess::SignalProcess(std::vector<std::string> extraArgs,
                             const SignalProcessOptions& options) {
  const std::string path = serverPath();
  if (path.empty()) return;
  std::vector<std::string> args = {path, "--listen", "127.0.0.1:0", "--relay", "127.0.0.1:0"};
  if (options.verbose) args.push_back("--verbose");
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in order: stdout must be a copy of the write end before both
  // pipe descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (!options.stderrFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy closed, read() returns 0 if the child exits early, and the loop below
  // stops instead of waiting for the deadline.
  close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    return;
  }
  std::string line;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  unsigned ws = 0, relay = 0;
  if (std::sscanf(line.c_str(), "LISTENING ws=%u relay=%u", &ws, &relay) == 2) {
    tls_ = false;
  } else if (std::sscanf(line.c_str(), "LISTENING wss=%u relay=%u", &ws, &relay) == 2) {
    tls_ = true;
  } else {
    // The child may still be running here; pid_ is kept so that terminate() can end it.
    return;
  }
  wsPort_ = static_cast<uint16_t>(ws);
  relayPort_ = static_cast<uint16_t>(relay);
}

SignalProcess::~SignalProcess() { terminate(); }

std::string SignalProcess::url(const std::string& host) const {
  return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(wsPort_) + "/";
}

// Waits about 200 x 50 ms = 10 s for the child to exit after SIGTERM, then kills it. Returns the
// exit code, or -1 when there is no child or a signal ended it. pid_ becomes -1, so a second call
// sends no signal.
int SignalProcess::terminate() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

}  // namespace quendix::test
