#include "platform/CrossProcessLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quendix::platform {
namespace {

// Short first polls keep an uncontended hand-over fast; the longer ones keep a waiter that
// sits out a long hold from spinning.
constexpr auto kFirstPoll = std::chrono::microseconds(200);
constexpr auto kLongestPoll = std::chrono::milliseconds(5);

}  // namespace

std::unique_ptr<CrossProcessLock> CrossProcessLock::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // flock works on any open descriptor, so a lock file made by another user still serves.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<CrossProcessLock>(new CrossProcessLock(fd, path));
}

CrossProcessLock::~CrossProcessLock() { ::close(fd_); }

bool CrossProcessLock::lock(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::microseconds poll = kFirstPoll;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(poll, left));
    poll = std::min<std::chrono::microseconds>(poll * 2, kLongestPoll);
  }
}

void CrossProcessLock::unlock() { ::flock(fd_, LOCK_UN); }

}  // namespace quendix::platform
