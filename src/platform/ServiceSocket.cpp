/*
 * Provides local stream sockets whose blocking waits can be interrupted, and the private folder
 * for the socket file. listen() and connect() pair a descriptor with an eventfd in a
 * ServiceSocket, and accept() does so for an incoming client. The waits poll both descriptors, so
 * stop() ends them by writing to the eventfd. Writing, shutting down and closing share
 * writeMutex_, which keeps fd_ valid during a send; the waits read fd_ without it, so closing has
 * to be left until no thread waits.
 */
#include "platform/ServiceSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Paths.h"

namespace quendix::platform {

namespace {

// Set as SO_SNDTIMEO on connections, so a peer that stops reading makes send() fail instead of
// holding writeMutex_ for good.
constexpr int kSendTimeoutSeconds = 2;

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Strictly below the size of sun_path, so the zeroed tail still ends the path.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

int newStreamSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string serviceRuntimeDirectory(std::string* error) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative XDG_RUNTIME_DIR is ignored like an unset one.
  const std::string base = (xdg != nullptr && xdg[0] == '/') ? xdg : privateTempDirectory();
  const std::string dir = joinPath(base, "quendix");
  struct stat st {};
  // lstat() does not follow a symbolic link at this name, so the S_ISDIR test below refuses it.
  if (::lstat(dir.c_str(), &st) != 0) {
    // EEXIST means that someone created the name since the lstat() above; the second lstat() then
    // fetches what is there for the same tests.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      if (error) *error = "cannot create " + dir + ": " + std::strerror(errno);
      return {};
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      if (error) *error = "cannot read " + dir + ": " + std::strerror(errno);
      return {};
    }
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    if (error) *error = dir + " is not a folder of this user";
    return {};
  }
  // Looks at the group and other bits: 0755 & 077 is 055, so such a folder is tightened, while
  // 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    if (error) *error = "cannot make " + dir + " private: " + std::strerror(errno);
    return {};
  }
  return dir;
}

std::string serviceSocketPath(std::string* error) {
  const std::string dir = serviceRuntimeDirectory(error);
  if (dir.empty()) return {};
  return joinPath(dir, kServiceSocketName);
}

bool peerAllowed(uid_t peer, PeerRule rule) {
  if (peer == ::geteuid()) return true;
  return rule == PeerRule::kSameUserOrRoot && peer == 0;
}

// Takes over both descriptors; the destructor closes them.
ServiceSocket::ServiceSocket(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

ServiceSocket::~ServiceSocket() {
  shutdownAndClose();
  // The wake descriptor outlives shutdownAndClose(), so stop() may still be called on a socket
  // whose connection is closed.
  closeQuietly(wakeFd_);
}

void ServiceSocket::readPeer() {
  ucred cred{};
  socklen_t length = sizeof cred;
  // On failure both ids keep their -1, which connect() refuses.
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred) {
    peerUid_ = cred.uid;
    peerPid_ = cred.pid;
  }
}

std::unique_ptr<ServiceSocket> ServiceSocket::listen(const std::string& path, std::string* error) {
  sockaddr_un address{};
  if (!fillAddress(path, address)) {
    if (error) *error = "socket path too long or empty";
    return nullptr;
  }
  // The second pass is for a stale socket file: the first removes it and bind() is tried once
  // more. A name still in use then is an error.
  for (int pass = 0; pass < 2; ++pass) {
    const int fd = newStreamSocket();
    if (fd < 0) {
      if (error) *error = std::string("socket: ") + std::strerror(errno);
      return nullptr;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // bind() creates the file with a mode that depends on the umask. It is narrowed before
      // listen(), because until then no connection can succeed.
      if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        if (error) *error = std::string("listen: ") + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
      }
      const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) {
        if (error) *error = std::string("eventfd: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
      }
      return std::unique_ptr<ServiceSocket>(new ServiceSocket(fd, wake));
    }
    // Saved because close() may change errno.
    const int bindError = errno;
    ::close(fd);
    if (bindError != EADDRINUSE || pass == 1) {
      if (error) *error = std::string("bind: ") + std::strerror(bindError);
      return nullptr;
    }
    // Something holds the name: remove it only when it is a socket that nobody answers on.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      if (error) *error = path + " exists and is not a socket";
      return nullptr;
    }
    const int probe = newStreamSocket();
    const bool answered =
        probe >= 0 &&
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    closeQuietly(probe);
    if (answered) {
      if (error) *error = "another process already listens at " + path;
      return nullptr;
    }
    ::unlink(path.c_str());
  }
  return nullptr;
}

std::unique_ptr<ServiceSocket> ServiceSocket::connect(const std::string& path, int& err,
                                                      PeerRule rule) {
  err = 0;
  sockaddr_un address{};
  if (!fillAddress(path, address)) {
    // Also the value given for an empty path.
    err = ENAMETOOLONG;
    return nullptr;
  }
  const int fd = newStreamSocket();
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    err = errno;
    ::close(fd);
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    err = errno;
    ::close(fd);
    return nullptr;
  }
  // The object owns both descriptors now, so the EPERM return below closes them too.
  std::unique_ptr<ServiceSocket> socket(new ServiceSocket(fd, wake));
  socket->readPeer();
  // Checked before the caller can exchange any data. An unknown uid is refused under either rule.
  if (socket->peerUid_ < 0 || !peerAllowed(static_cast<uid_t>(socket->peerUid_), rule)) {
    err = EPERM;
    return nullptr;
  }
  const timeval sendTimeout{kSendTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  return socket;
}

std::unique_ptr<ServiceSocket> ServiceSocket::accept() {
  while (fd_ >= 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    // Tested first, so stop() wins over a connection that is already waiting. Nothing reads the
    // eventfd, so it stays readable and later calls return at once as well.
    if (fds[1].revents != 0) return nullptr;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return nullptr;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // These errors do not mean that the listener is broken, so the wait goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return nullptr;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      ::close(client);
      return nullptr;
    }
    std::unique_ptr<ServiceSocket> socket(new ServiceSocket(client, wake));
    // Records the client's ids but applies no PeerRule; that decision is left to the caller, by
    // peerUid().
    socket->readPeer();
    const timeval sendTimeout{kSendTimeoutSeconds, 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    return socket;
  }
  return nullptr;
}

bool ServiceSocket::writeFrame(std::span<const uint8_t> frame) {
  std::lock_guard lock(writeMutex_);
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < frame.size()) {
    // May take just a part: if 60 of 100 bytes went out, the next call starts at byte 60 with 40
    // left.
    const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Time-out or failure: whatever part went out cannot be taken back, so the stream is
    // useless from here; end it so both ends see the loss.
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }
  return true;
}

ServiceSocket::ReadResult ServiceSocket::waitAndRead(std::vector<uint8_t>& out, size_t maxBytes) {
  // A recv() of zero bytes returns 0, which would be taken for a closed peer below.
  if (maxBytes == 0) maxBytes = 1;
  for (;;) {
    if (fd_ < 0) return ReadResult::kLost;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadResult::kLost;
    }
    if (fds[1].revents != 0) return ReadResult::kStopped;
    const short events = fds[0].revents;
    if ((events & POLLNVAL) != 0) return ReadResult::kLost;
    if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    // Bytes still waiting are read before a hang-up counts.
    const size_t before = out.size();
    // Grown first so that recv() writes directly behind the bytes already held, then cut to what
    // came: 10 held and 300 received leave 310. When nothing came, the old size is put back.
    out.resize(before + maxBytes);
    // Must not block here, since only poll() also watches the wake descriptor.
    const ssize_t n = ::recv(fd_, out.data() + before, maxBytes, MSG_DONTWAIT);
    if (n > 0) {
      out.resize(before + static_cast<size_t>(n));
      return ReadResult::kData;
    }
    out.resize(before);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      // Nothing was read although a hang-up or error is flagged; poll() would report that again at
      // once and the loop would spin.
      if ((events & (POLLHUP | POLLERR)) != 0) return ReadResult::kLost;
      continue;
    }
    return ReadResult::kLost;
  }
}

// Takes no mutex, so it works even while a writer is held up in send().
void ServiceSocket::stop() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void ServiceSocket::shutdown() {
  // Waits for a frame in progress, since writeFrame() holds the same mutex.
  std::lock_guard lock(writeMutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void ServiceSocket::shutdownAndClose() {
  std::lock_guard lock(writeMutex_);
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // Makes later writes and a second close do nothing, rather than act on a descriptor number that
  // may have been reused.
  fd_ = -1;
}

bool ServiceSocket::isOpen() const {
  std::lock_guard lock(writeMutex_);
  return fd_ >= 0;
}

}  // namespace quendix::platform
