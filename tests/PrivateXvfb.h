#pragma once
// An X server of a test's own, for tests whose input or focus must not meet another test's
// on the shared display (ctest runs test processes side by side).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace quendix::testing {

class PrivateXvfb {
 public:
  // Starts Xvfb on display `number`, or on a free one when it is negative (for a machine where
  // display numbers are handed out); name() stays empty when that fails, a display in use too.
  // `blackRoot`: a black root window instead of the default pattern, for tests that read pixels.
  explicit PrivateXvfb(int width = 1920, int height = 1080, int number = -1,
                       bool blackRoot = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // -displayfd 3 writes the number
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string display = number < 0 ? std::string() : ":" + std::to_string(number);
    std::vector<const char*> argv{"Xvfb"};
    if (number >= 0) argv.push_back(display.c_str());
    for (const char* arg :
         {"-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset"})
      argv.push_back(arg);
    if (blackRoot) argv.push_back("-br");
    argv.push_back(nullptr);
    const int rc =
        posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    std::string answer;
    // Until the number comes or the pipe closes (only the server holds its write end): six
    // servers starting side by side on a busy machine took over 10 s, and a test that gave up
    // then ran on the shared display among other tests' input. A hung server is given up after
    // two minutes.
    pollfd pfd{fds[0], POLLIN, 0};
    for (int ready; (ready = poll(&pfd, 1, 120000)) > 0 || (ready < 0 && errno == EINTR);) {
      if (ready < 0) continue;
      char buffer[16];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
      if (answer.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    // The number comes back once the server takes connections; a display in use ends the
    // server instead, and the pipe closes empty.
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    if (!answer.empty()) name_ = ":" + answer;
  }

  ~PrivateXvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  // The server's process, for a test that ends it under its clients.
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace quendix::testing
