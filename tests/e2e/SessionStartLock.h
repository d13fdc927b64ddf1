#pragma once
// One live session starts at a time among the test programs of one build. A start (the host up
// and registered, the viewer logged in, the session's first picture on its way) runs against
// the product's own countdowns, and starts that run side by side on a loaded machine take each
// other's processor time until a countdown runs out. A session that is up no longer needs it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace quendix::e2e {

class SessionStartLock {
 public:
  // Waits for the lock as long as it takes: the test's own ceiling bounds the wait. Every
  // program of the build lives in one folder; the lock file lies beside them.
  SessionStartLock() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string path = (self.parent_path() / "live-session-start.lock").string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::printf("session start lock %s not opened (errno %d): starting unlocked\n", path.c_str(),
                  errno);
      return;
    }
    const auto begin = std::chrono::steady_clock::now();
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    waited_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    if (waited_ >= std::chrono::seconds(1)) {
      std::printf("session start waited %lld ms for another session's start\n",
                  static_cast<long long>(waited_.count()));
      std::fflush(stdout);
    }
  }
  ~SessionStartLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  SessionStartLock(const SessionStartLock&) = delete;
  SessionStartLock& operator=(const SessionStartLock&) = delete;

  std::chrono::milliseconds waited() const { return waited_; }

 private:
  int fd_ = -1;
  std::chrono::milliseconds waited_{0};
};

}  // namespace quendix::e2e
