#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quendix::platform {

// A process forked off at start-up that waits for this one to end, however it ends (return,
// crash, SIGKILL, a service manager's kill of the main process), then runs `onParentGone` and
// exits. It holds the reading end of a pipe whose writing end only this process holds: the
// kernel closes it when this process is gone. It ignores the stop signals (SIGTERM, SIGINT,
// SIGHUP) so that a stop sent to the whole group leaves it to finish; its stdin and stdout
// are /dev/null.
//
// Start it while the process has one thread: the guardian goes on in a copy of this process
// as it is then, so `onParentGone` may use anything that copy holds.
class ProcessGuardian {
 public:
  [[nodiscard]] static std::unique_ptr<ProcessGuardian> start(std::function<void()> onParentGone,
                                                              std::string& error);
  ~ProcessGuardian();
  ProcessGuardian(const ProcessGuardian&) = delete;
  ProcessGuardian& operator=(const ProcessGuardian&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  // The writing end of the pipe the guardian watches.
  [[nodiscard]] int pipeFd() const { return fd_; }

 private:
  ProcessGuardian(int pid, int fd) : pid_(pid), fd_(fd) {}
  int pid_;
  int fd_;  // the writing end; kept open for the process's life
};

}  // namespace quendix::platform
