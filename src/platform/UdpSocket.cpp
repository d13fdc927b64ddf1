/*
 * Wraps one non-blocking IPv4 UDP descriptor. Addresses stay in host byte order inside
 * SocketAddress and are swapped to or from network order only next to the system calls. open()
 * yields an unbound socket, and the send, receive and option calls then work on the same
 * descriptor until close() or the destructor ends it. When one of those calls fails, it stores
 * errno in lastError_ before returning its status.
 */
#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quendix::platform {
namespace {

sockaddr_in toSockaddr(const SocketAddress& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address.ip);
  sa.sin_port = htons(address.port);
  return sa;
}

SocketAddress fromSockaddr(const sockaddr_in& sa) {
  return SocketAddress{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view dotted, uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string text(dotted);
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  return SocketAddress{ntohl(addr.s_addr), port};
}

std::string SocketAddress::ipText() const {
  in_addr addr{};
  addr.s_addr = htonl(ip);
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, buffer, sizeof buffer);
  return buffer;
}

std::string SocketAddress::toString() const { return ipText() + ":" + std::to_string(port); }

std::unique_ptr<UdpSocket> UdpSocket::open() {
  // SOCK_NONBLOCK is what keeps sendTo() and recvFrom() from waiting; SOCK_CLOEXEC keeps the
  // descriptor out of programs started with exec.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return nullptr;
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
}

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::bind(const SocketAddress& address) {
  sockaddr_in sa = toSockaddr(address);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    lastError_ = errno;
    return false;
  }
  return true;
}

std::optional<SocketAddress> UdpSocket::localAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // After a bind to port 0 this is how the port the kernel picked becomes known.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  return fromSockaddr(sa);
}

UdpSocket::SendStatus UdpSocket::sendTo(const SocketAddress& to, std::span<const uint8_t> data) {
  sockaddr_in sa = toSockaddr(to);
  ssize_t sent = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (sent >= 0) return SendStatus::kOk;
  lastError_ = errno;
  // ENOBUFS (no room in a queue) counts as temporary too, so callers can retry it like a full send
  // buffer. lastError_ is set even then.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendStatus::kWouldBlock;
  return SendStatus::kError;
}

UdpSocket::RecvResult UdpSocket::recvFrom(std::span<uint8_t> buffer) {
  RecvResult result;
  sockaddr_in sa{};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // recvfrom would truncate silently; recvmsg reports it through MSG_TRUNC.
  ssize_t got = ::recvmsg(fd_, &msg, 0);
  if (got < 0) {
    lastError_ = errno;
    result.status = (errno == EAGAIN || errno == EWOULDBLOCK) ? RecvStatus::kWouldBlock
                                                               : RecvStatus::kError;
    return result;
  }
  // Zero is a valid size here: an empty datagram arrives as kOk with size 0, not as an end of
  // stream. With no flags passed, a 1500-byte datagram read into 1200 bytes gives size 1200 and
  // kTruncated.
  result.size = static_cast<size_t>(got);
  result.from = fromSockaddr(sa);
  result.status = (msg.msg_flags & MSG_TRUNC) ? RecvStatus::kTruncated : RecvStatus::kOk;
  return result;
}

bool UdpSocket::waitReadable(std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready < 0) lastError_ = errno;
  // False covers a timeout, a failed or interrupted poll, and a wake-up with only an error flag
  // set. A negative timeout waits without limit.
  return ready > 0 && (pfd.revents & POLLIN);
}

int UdpSocket::setReceiveBuffer(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    lastError_ = errno;
    return -1;
  }
  // setsockopt succeeds even when the kernel caps the request, so the size in force has to be read
  // back.
  int granted = 0;
  socklen_t len = sizeof granted;
  ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &len);
  return granted;
}

int UdpSocket::setSendBuffer(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    lastError_ = errno;
    return -1;
  }
  int granted = 0;
  socklen_t len = sizeof granted;
  ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &granted, &len);
  return granted;
}

bool UdpSocket::setTypeOfService(int tos) {
  if (::setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
    lastError_ = errno;
    return false;
  }
  return true;
}

void UdpSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting to -1 makes a second close() harmless; otherwise the destructor could close a
    // descriptor number that has since been given to something else.
    fd_ = -1;
  }
}

}  // namespace quendix::platform
