/*
 * Builds and reads the small messages of the UDP path: fixed-size binary datagrams and compact
 * JSON texts returned as strings. The functions share no state, so their order and thread do not
 * matter. A route-check nonce makes a round trip through four of them: buildRouteCheck puts it
 * behind a tag, parseRouteCheck takes it out, buildUdpRouteCheckReply writes it as hex, and
 * routeCheckNonceFromHex turns that text back into the same 16 bytes.
 */
#include "net/UdpMessages.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "net/ByteOrder.h"

namespace quendix::net {

std::array<uint8_t, kRttEchoReplyBytes> buildRttEchoReply(uint64_t stamp, int64_t wallMs) {
  // The braces zero the array, and nothing below writes bytes 1 to 7, so they go out as zero.
  std::array<uint8_t, kRttEchoReplyBytes> out{};
  out[0] = kRttEchoReplyMarker;
  storeU64(out.data() + 8, stamp);
  storeU64(out.data() + 16, static_cast<uint64_t>(wallMs));
  return out;
}

std::string buildUdpEndpointAck(const std::string& localAddress, uint16_t localPort,
                                const std::string& publicAddress, uint16_t publicPort,
                                uint32_t transportEpoch) {
  nlohmann::json message;
  message["type"] = "udp-endpoint-ack";
  message["localAddress"] = localAddress;
  message["localPort"] = localPort;
  message["address"] = publicAddress;
  message["port"] = publicPort;
  if (transportEpoch != 0) message["transportEpoch"] = transportEpoch;
  // Addresses are ASCII, so the dump cannot meet invalid UTF-8; replace anyway, never throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string buildUdpViewerReady() { return R"({"type":"udp-viewer-ready"})"; }

namespace {
constexpr std::array<uint8_t, 4> kRouteCheckTag{'Q', 'X', 'R', 'C'};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::array<uint8_t, kRouteCheckBytes> buildRouteCheck(const RouteCheckNonce& nonce) {
  std::array<uint8_t, kRouteCheckBytes> out{};
  std::copy(kRouteCheckTag.begin(), kRouteCheckTag.end(), out.begin());
  std::copy(nonce.begin(), nonce.end(), out.begin() + kRouteCheckTag.size());
  return out;
}

std::optional<RouteCheckNonce> parseRouteCheck(const uint8_t* data, size_t size) {
  // The size test comes before the tag test, so the comparison cannot read past a short datagram.
  if (data == nullptr || size != kRouteCheckBytes ||
      !std::equal(kRouteCheckTag.begin(), kRouteCheckTag.end(), data)) {
    return std::nullopt;
  }
  RouteCheckNonce nonce{};
  std::copy_n(data + kRouteCheckTag.size(), nonce.size(), nonce.begin());
  return nonce;
}

std::string buildUdpRouteCheckReply(const RouteCheckNonce& nonce) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * nonce.size());
  for (uint8_t b : nonce) {
    // High half first, as routeCheckNonceFromHex expects: 0xA7 becomes "a7".
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  // Hex digits need no JSON escaping, so joining the text by hand gives valid JSON.
  return R"({"type":"udp-route-check","nonce":")" + hex + R"("})";
}

std::optional<RouteCheckNonce> routeCheckNonceFromHex(std::string_view hex) {
  if (hex.size() != 2 * kRouteCheckNonceBytes) return std::nullopt;
  RouteCheckNonce nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) {
    const int high = hexDigit(hex[2 * i]);
    const int low = hexDigit(hex[2 * i + 1]);
    // One bad digit rejects the whole text, so a partly filled nonce is not returned.
    if (high < 0 || low < 0) return std::nullopt;
    // The shift binds tighter than the or: 'a' and '7' give 10 << 4 | 7 = 0xA7.
    nonce[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return nonce;
}

std::string buildProbeResponse(int64_t burstBps, int64_t sustainedBps, int32_t packets,
                               double designedSustainedBps) {
  nlohmann::json message;
  message["type"] = "probe-response";
  message["burstBps"] = burstBps;
  message["sustainedBps"] = sustainedBps;
  message["packets"] = packets;
  message["designedSustainedBps"] = designedSustainedBps;
  // A NaN or infinite rate is written as null, since JSON has no such numbers.
  return message.dump();
}

}  // namespace quendix::net
