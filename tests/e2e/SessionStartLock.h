#pragma once
// One live session starts at a time on this machine, among the test programs of every build
// and checkout. A start (the host up and registered, the viewer logged in, the session's first
// picture on its way) runs against the product's own countdowns, and starts that run side by
// side on a loaded machine take each other's processor time until a countdown runs out: two
// checkouts' test runs at once did that with a lock per build. A session that is up no longer
// needs it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quendix::e2e {

// The folder of this test program, where every program of the build lives.
inline std::filesystem::path testProgramFolder() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

// GStreamer's plugin registry for every program of the build's sessions ("GST_REGISTRY=..."),
// built once beforehand by gst-inspect-1.0 (no sanitizers: seconds). A session's programs
// otherwise build one each in their fresh homes at their first peer, under the sanitizers'
// slow unwinding: on a loaded machine the host's took longer than the viewer's 30 s connect
// countdown. GStreamer writes the file under another name and renames it, so programs of tests
// running side by side never read half of one.
inline std::string sharedGstRegistryEnv() {
  const std::string path = (testProgramFolder() / "gst-registry.bin").string();
  static const bool built = [&path] {
    const std::string command =
        "GST_REGISTRY='" + path + "' gst-inspect-1.0 webrtcbin >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) return true;
    std::printf("gst-inspect-1.0 did not build the GStreamer registry %s\n", path.c_str());
    return false;
  }();
  (void)built;
  return "GST_REGISTRY=" + path;
}

class SessionStartLock {
 public:
  // Waits for the lock as long as it takes: the test's own ceiling bounds the wait. The lock
  // file is the machine's; where it cannot be had, the build's own beside its programs.
  SessionStartLock() {
    fd_ = openLockFile("/tmp/quendix-test-live-session-start.lock");
    if (fd_ < 0) fd_ = openLockFile((testProgramFolder() / "live-session-start.lock").string());
    if (fd_ < 0) {
      std::printf("no session start lock could be opened (errno %d): starting unlocked\n", errno);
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
  // A regular file of this user's only: in a folder every user writes, another's file or a
  // link planted there is refused (the caller falls back to the build's lock).
  static int openLockFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int fd_ = -1;
  std::chrono::milliseconds waited_{0};
};

}  // namespace quendix::e2e
