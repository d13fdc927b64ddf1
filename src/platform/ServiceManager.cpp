/*
 * Talks to the service manager through environment variables: one function sends a state datagram
 * to the socket they name, the other reads the watchdog interval. Neither keeps any state between
 * calls.
 */
#include "platform/ServiceManager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quendix::platform {

bool notifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || (path[0] != '/' && path[0] != '@')) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The address length covers just the name: in the abstract namespace, trailing zero bytes would
  // count as part of it and name a different socket.
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

int64_t serviceWatchdogUsec() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec) return 0;
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    char* end = nullptr;
    const long long owner = std::strtoll(pid, &end, 10);
    // A pid that does not parse counts like another process's pid: the watchdog is not ours.
    if (end == pid || *end != '\0' || owner != static_cast<long long>(::getpid())) return 0;
  }
  char* end = nullptr;
  const long long value = std::strtoll(usec, &end, 10);
  // The whole text must be a positive number: "30s" gives 0, not 30.
  if (end == usec || *end != '\0' || value <= 0) return 0;
  return value;
}

}  // namespace quendix::platform
