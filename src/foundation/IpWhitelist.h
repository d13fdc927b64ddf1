#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendix {

// An IPv4 or IPv6 address as bytes; IPv4 fills the first four. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is read as the IPv4 address it carries, so either form matches the other.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};

  bool operator==(const IpAddress&) const = default;
};

// Dotted IPv4 (four decimal parts, no leading zeros beyond "0") or IPv6 text (with "::" and a
// dotted tail). An address as the network stack reports it may carry a "%zone", which is
// dropped; `allowZone` false refuses it (list entries name no interface).
[[nodiscard]] std::optional<IpAddress> parseIpAddress(std::string_view text,
                                                      bool allowZone = true);

// The "ipWhitelist" setting: entries separated by commas, semicolons or white space, each a
// single address or a CIDR range ("192.168.1.0/24", "fd00::/8"). Bits of a range's address
// below its prefix are ignored. An entry that is neither is kept in `malformed`, as written.
struct IpWhitelist {
  struct Range {
    IpAddress base;  // host bits cleared
    int prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6
  };
  std::vector<Range> ranges;
  std::vector<std::string> malformed;

  // Nothing written: every address is allowed. A list of only malformed entries is not empty
  // and allows nothing, so a mistyped list never opens the door.
  [[nodiscard]] bool empty() const { return ranges.empty() && malformed.empty(); }
  [[nodiscard]] bool allows(const IpAddress& address) const;
};

// At most this many entries are read; the rest are reported as one malformed entry.
inline constexpr size_t kMaxIpWhitelistEntries = 1024;

[[nodiscard]] IpWhitelist parseIpWhitelist(std::string_view text);

// "a, b, c" of the malformed entries, each cut to 64 bytes, at most `maxEntries` of them and
// ", ..." after; "" when there are none. For log lines and the Security page.
[[nodiscard]] std::string malformedSummary(const IpWhitelist& list, size_t maxEntries = 8);

}  // namespace quendix
