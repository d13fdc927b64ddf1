#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quendix::net {

// The host's UDP hello: proves that a datagram's source is the host by a MAC under the secret
// the host sent in its "udp-endpoint" message over the encrypted data channel. The viewer
// learns a media source the host did not announce (a NAT that rewrites the host's source) only
// from such a datagram.
//
// 28 bytes: "QXH1", transport epoch u32 @4, counter u32 @8, MAC[16] @12 (little-endian). The
// MAC is the first 16 bytes of HMAC-SHA256 under the secret over a label, the epoch, the
// counter, the host's announced local port and the viewer's local port. Shorter than any
// media header, so a viewer that does not know it counts it as a small datagram and drops it.
struct HostHello {
  static constexpr size_t kSize = 28;
  static constexpr size_t kSecretBytes = 32;
  static constexpr size_t kMacBytes = 16;
  using Datagram = std::array<uint8_t, kSize>;

  uint32_t epoch = 0;
  uint32_t counter = 0;

  // The ports the MAC covers, as both ends know them: the host's target socket port (announced
  // as "localPort") and the viewer's socket port (reported as "localPort" in its ack).
  static Datagram encode(std::string_view secret, uint32_t epoch, uint32_t counter,
                         uint16_t hostPort, uint16_t viewerPort);
  // True for any datagram that claims to be a hello (its size and tag); such a datagram is
  // never media.
  static bool looksLike(const uint8_t* data, size_t size);
  // The hello's epoch and counter when its MAC holds under `secret`; nothing otherwise (also
  // for an empty secret).
  static std::optional<HostHello> verify(std::string_view secret, const uint8_t* data, size_t size,
                                         uint16_t hostPort, uint16_t viewerPort);
};

// 32 random bytes as 64 lower-case hex digits ("helloSecret"); empty when no strong random
// source answered.
std::string newHostHelloSecretHex();
// The raw secret of a "helloSecret" text: exactly 64 hex digits, else nothing.
std::optional<std::string> hostHelloSecretFromHex(std::string_view hex);

}  // namespace quendix::net
