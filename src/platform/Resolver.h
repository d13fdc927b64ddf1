#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/UdpSocket.h"

namespace quendix::platform {

// Name resolution for IPv4 datagram use.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The IPv4 addresses of `host` with `port`, in the order the system gives them; empty when
  // nothing resolves (temporary or permanent, the caller cannot tell). Blocks the calling
  // thread for the lookup. Any thread.
  virtual std::vector<SocketAddress> resolveIPv4(const std::string& host, uint16_t port) const = 0;
};

// getaddrinfo. Lives for the whole process.
const Resolver& systemResolver();

}  // namespace quendix::platform
