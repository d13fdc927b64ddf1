#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>

#include "platform/Clock.h"
#include "platform/Resolver.h"
#include "platform/UdpSocket.h"

namespace quendix::net {

// The public STUN servers listen here.
inline constexpr uint16_t kStunDefaultPort = 19302;
// The viewer waits this long for its mapping before it falls back to the LAN address.
inline constexpr std::chrono::milliseconds kViewerStunTimeout{3000};

struct StunResult {
  bool ok = false;
  std::string ip;  // dotted-decimal; empty unless ok
  uint16_t port = 0;
  std::string error;  // why the query failed; empty when ok
  // The server's name was not looked up: its lookup failed less than kStunLookupRetry ago.
  bool lookupRemembered = false;
};

// A failed lookup of a server's name is remembered this long: a machine without a resolver
// pays for the lookup (and its log line) once, not on every connect.
inline constexpr std::chrono::minutes kStunLookupRetry{5};

using StunTransactionId = std::array<uint8_t, 12>;
inline constexpr size_t kStunRequestBytes = 20;

// A Binding Request (RFC 5389): type 0x0001, length 0, the magic cookie, the transaction id.
std::array<uint8_t, kStunRequestBytes> buildStunRequest(const StunTransactionId& id);

// Reads a Binding Success Response for `id`: the first XOR-MAPPED-ADDRESS or MAPPED-ADDRESS
// with the IPv4 family, in message order.
StunResult parseStunResponse(std::span<const uint8_t> data, const StunTransactionId& id);

// Sends one Binding Request from `socket` (bound, non-blocking, the caller's) to `host`:`port`
// and waits up to `timeout` for the answer. Datagrams from any other sender, and the server's
// answers to another transaction, are read and ignored: only the server's answer to this request
// counts, so a forged answer cannot choose the address the viewer announces. Blocks the calling
// thread for the lookup and the wait; the caller makes sure no other thread reads the socket
// meanwhile. A name whose lookup failed within kStunLookupRetry (by `clock`) is not looked up
// again: the query fails at once with lookupRemembered set. A stop requested on `stop` ends the
// query with kStunStoppedError: before the lookup, after it, and within kStunStopPoll during the
// wait (a lookup under way is not cut short).
StunResult stunQuery(platform::UdpSocket& socket, const platform::Resolver& resolver,
                     const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                     const platform::Clock& clock = platform::systemClock(),
                     std::stop_token stop = {});

inline constexpr std::chrono::milliseconds kStunStopPoll{50};
inline constexpr const char* kStunStoppedError = "STUN query stopped";

}  // namespace quendix::net
