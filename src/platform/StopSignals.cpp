#include "platform/StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace quendix::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
// The write end of the pipe, for the handler; -1 while no watcher is installed.
std::atomic<int> gWriteFd{-1};

std::atomic<bool> gProcessStopping{false};

// Async-signal-safe: one write of one byte, errno kept.
void onSignal(int signal) {
  const int saved = errno;
  const int fd = gWriteFd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

void restoreDefaults() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) ::sigaction(s, &action, nullptr);
}

}  // namespace

struct StopSignalWatcher::Impl {
  OnStop onStop;
  int readFd = -1;
  int writeFd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void run() {
    for (;;) {
      pollfd p{readFd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      unsigned char byte = 0;
      const ssize_t n = ::read(readFd, &byte, 1);
      if (stopping.load()) return;
      if (n != 1 || byte == 0) continue;
      noteProcessStopping();
      if (onStop) onStop(byte);
    }
  }
};

StopSignalWatcher::StopSignalWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<StopSignalWatcher> StopSignalWatcher::install(OnStop onStop) {
  auto impl = std::make_unique<Impl>();
  impl->onStop = std::move(onStop);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  impl->readFd = fds[0];
  impl->writeFd = fds[1];
  // The reader blocks in poll(); only the handler's end must never block.
  (void)::fcntl(impl->readFd, F_SETFL, 0);
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    // Named for a debugger's or a test's look at the process (15 characters at most).
    (void)pthread_setname_np(impl->thread.native_handle(), "qx-stop-signals");
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  gWriteFd.store(impl->writeFd);
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  // Once: the second signal finds the default action again. SA_RESTART keeps the program's
  // blocking calls from failing with EINTR.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  bool ok = true;
  for (int s : kSignals) ok = ::sigaction(s, &action, nullptr) == 0 && ok;
  std::unique_ptr<StopSignalWatcher> watcher(new StopSignalWatcher(std::move(impl)));
  if (!ok) return nullptr;  // the destructor restores the defaults and joins
  return watcher;
}

StopSignalWatcher::~StopSignalWatcher() {
  restoreDefaults();
  gWriteFd.store(-1);
  impl_->stopping.store(true);
  const unsigned char wake = 0;
  (void)!::write(impl_->writeFd, &wake, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->readFd);
  ::close(impl_->writeFd);
}

void noteProcessStopping() { gProcessStopping.store(true); }

bool processStopping() { return gProcessStopping.load(); }

const char* StopSignalWatcher::name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal";
  }
}

}  // namespace quendix::platform
