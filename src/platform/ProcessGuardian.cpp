/*
 * Forks a child that blocks on a pipe until the parent's writing end closes, then runs the
 * callback and exits. No data is ever sent: end of file is the whole signal.
 */
#include "platform/ProcessGuardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quendix::platform {

std::unique_ptr<ProcessGuardian> ProcessGuardian::start(std::function<void()> onParentGone,
                                                        std::string& error) {
  int fds[2];
  // Close-on-exec keeps programs the parent launches from inheriting the writing end, which would
  // hold the pipe open after the parent died.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("no pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("no fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    ::close(fds[1]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(s, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)::prctl(PR_SET_NAME, "quendix-guard", 0, 0, 0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      // If a standard descriptor was closed, open() may have returned 0, 1 or 2 itself, which must
      // stay open.
      if (null > 2) ::close(null);
    }
    char byte;
    for (;;) {
      const ssize_t n = ::read(fds[0], &byte, 1);
      // End of file can arrive only because the child closed its own copy of the writing end
      // above.
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    if (onParentGone) onParentGone();
    ::_exit(0);
  }
  ::close(fds[0]);
  return std::unique_ptr<ProcessGuardian>(new ProcessGuardian(pid, fds[1]));
}

ProcessGuardian::~ProcessGuardian() {
  // The guardian runs its task once this process has gone; closing early would run it now.
}

}  // namespace quendix::platform
