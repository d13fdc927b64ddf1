#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quendix::platform {

// An IPv4 address and port, both in host byte order.
struct SocketAddress {
  uint32_t ip = 0;
  uint16_t port = 0;

  // Dotted-decimal text ("192.0.2.1"); nothing when it does not parse.
  static std::optional<SocketAddress> parse(std::string_view dotted, uint16_t port);
  std::string ipText() const;
  std::string toString() const;  // "ip:port"
  bool operator==(const SocketAddress&) const = default;
};

// A non-blocking IPv4 UDP socket. Send and receive may be called from different threads at
// once; close() must not race with either (owners hold the socket in a shared_ptr and close
// it only after the threads that use it have stopped).
class UdpSocket {
 public:
  enum class SendStatus { kOk, kWouldBlock, kError };
  enum class RecvStatus { kOk, kWouldBlock, kTruncated, kError };
  struct RecvResult {
    RecvStatus status = RecvStatus::kError;
    size_t size = 0;  // bytes stored in the buffer
    SocketAddress from;
  };

  // A new unbound socket, or nullptr when the system refuses one (permanent for the caller).
  static std::unique_ptr<UdpSocket> open();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Port 0 picks a free port. False when the address is taken or invalid.
  [[nodiscard]] bool bind(const SocketAddress& address);
  std::optional<SocketAddress> localAddress() const;

  // Does not block. kWouldBlock when the send buffer is full (temporary).
  SendStatus sendTo(const SocketAddress& to, std::span<const uint8_t> data);
  // Does not block. kTruncated when the datagram was longer than the buffer (its first bytes
  // are stored and the rest is lost).
  RecvResult recvFrom(std::span<uint8_t> buffer);
  // Blocks up to `timeout` for a datagram to arrive; true when one is ready.
  bool waitReadable(std::chrono::milliseconds timeout);

  // Asks for a receive or send buffer; returns the size the kernel granted (Linux doubles
  // the request and caps it at net.core.rmem_max / wmem_max), or -1.
  int setReceiveBuffer(int bytes);
  int setSendBuffer(int bytes);
  [[nodiscard]] bool setTypeOfService(int tos);
  // The errno of the last failed call on this socket.
  // Shared by the threads that send and receive on the socket, so it is atomic.
  int lastError() const { return lastError_.load(std::memory_order_relaxed); }
  void close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::atomic<int> lastError_{0};
};

}  // namespace quendix::platform
