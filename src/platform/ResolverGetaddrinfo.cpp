/*
 * Looks up a host through the system's blocking getaddrinfo() and converts each IPv4 result to
 * host byte order. An empty host or a failed lookup gives an empty list.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/Resolver.h"

namespace quendix::platform {
namespace {

class GetaddrinfoResolver final : public Resolver {
 public:
  std::vector<SocketAddress> resolveIPv4(const std::string& host, uint16_t port) const override {
    std::vector<SocketAddress> out;
    if (host.empty()) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo() may return the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
      return out;
    }
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // The port comes back from the numeric service string passed in, in network byte order like
      // the address.
      out.push_back(SocketAddress{ntohl(sa->sin_addr.s_addr), ntohs(sa->sin_port)});
    }
    ::freeaddrinfo(list);
    return out;
  }
};

}  // namespace

const Resolver& systemResolver() {
  // Initialised once, even when threads race on the first call; the object has no state to share.
  static const GetaddrinfoResolver resolver;
  return resolver;
}

}  // namespace quendix::platform
