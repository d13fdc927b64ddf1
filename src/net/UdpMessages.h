#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quendix::net {

// The viewer's answer to the host's RTT stamp: 0x52, seven zero bytes, the stamp unchanged
// (u64 @8) and the viewer's wall clock in ms since 1970 (i64 @16), little-endian.
inline constexpr size_t kRttEchoReplyBytes = 24;
inline constexpr uint8_t kRttEchoReplyMarker = 0x52;
std::array<uint8_t, kRttEchoReplyBytes> buildRttEchoReply(uint64_t stamp, int64_t wallMs);

// The viewer's UDP endpoint for the host; "transportEpoch" only when not 0. Compact JSON.
std::string buildUdpEndpointAck(const std::string& localAddress, uint16_t localPort,
                                const std::string& publicAddress, uint16_t publicPort,
                                uint32_t transportEpoch);
std::string buildUdpViewerReady();

// The host's return-routability check of a viewer route: "QXRC" and a 16-byte nonce, sent
// *to* the route. The viewer answers over the data channel with "udp-route-check" carrying the
// nonce as 32 lower-case hex digits; only a route whose nonce came back carries media, and only
// while fresh nonces keep coming back. Shorter than any media header.
inline constexpr size_t kRouteCheckNonceBytes = 16;
inline constexpr size_t kRouteCheckBytes = 4 + kRouteCheckNonceBytes;
using RouteCheckNonce = std::array<uint8_t, kRouteCheckNonceBytes>;
std::array<uint8_t, kRouteCheckBytes> buildRouteCheck(const RouteCheckNonce& nonce);
// The nonce of a route-check datagram: exactly the size and tag, else nothing.
std::optional<RouteCheckNonce> parseRouteCheck(const uint8_t* data, size_t size);
std::string buildUdpRouteCheckReply(const RouteCheckNonce& nonce);
// The nonce of a "udp-route-check" message's "nonce" text: exactly 32 hex digits, else nothing.
std::optional<RouteCheckNonce> routeCheckNonceFromHex(std::string_view hex);
std::string buildProbeResponse(int64_t burstBps, int64_t sustainedBps, int32_t packets,
                               double designedSustainedBps);

}  // namespace quendix::net
