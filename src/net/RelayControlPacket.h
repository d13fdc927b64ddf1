#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net/ByteOrder.h"
#include "platform/HmacSha256.h"

namespace quendix::net {

// The 40-byte UDP-relay control datagram shared by the relay server, the viewer and the host:
// "QX" "R" letter, version, kind, role, byte 7, epoch u32 @8, allocation id u64 @12, then
//   version 1: token[16] @20 (in clear), status u32 @36; byte 7 reserved;
//   version 2: MAC[16] @20, counter u32 @36, status in byte 7;
// all little-endian. A version-2 packet never shows the token: anyone who sees a hello could
// otherwise replay it from elsewhere and take the side's binding. Its MAC is the first 16 bytes
// of HMAC-SHA256 under the side's token over a label and every other byte, so the counter (which
// a sender raises with each hello, and the relay echoes in its answer) is covered too.
//
// A version-2 packet may carry a 16-byte nonce @40 (56 bytes in all; the MAC covers it): the
// relay's check that the hello's source address is really the sender's. The relay sends a nonce
// *to* the address a hello came from (a check, kind 4, or in its acknowledgement) and binds or
// keeps a side's address only while hellos from that address bring a recent nonce back.
struct RelayControlPacket {
  enum class Kind : uint8_t { kHello = 1, kAck = 2, kError = 3, kCheck = 4 };
  using Token = std::array<uint8_t, 16>;
  using Mac = std::array<uint8_t, 16>;
  using Nonce = std::array<uint8_t, 16>;
  static constexpr size_t kSize = 40;
  static constexpr size_t kSizeWithNonce = kSize + 16;
  static constexpr uint8_t kVersion = 1;
  static constexpr uint8_t kVersionAuthenticated = 2;
  static constexpr uint8_t kRoleHost = 1;
  static constexpr uint8_t kRoleViewer = 2;

  Kind kind = Kind::kHello;
  uint8_t version = kVersion;
  uint8_t role = kRoleViewer;
  uint32_t epoch = 0;
  uint64_t allocationId = 0;
  Token token{};         // version 1 only
  Mac mac{};             // version 2 only
  uint32_t counter = 0;  // version 2 only
  uint32_t status = 0;   // version 2 carries the low byte
  bool hasNonce = false;  // version 2 only
  Nonce nonce{};

  static constexpr uint8_t letterOf(Kind kind) {
    return kind == Kind::kHello ? 'Y'
           : kind == Kind::kAck ? 'A'
           : kind == Kind::kError ? 'E'
                                  : 'C';
  }

  // The 40 bytes without the nonce.
  std::array<uint8_t, kSize> encode() const {
    std::array<uint8_t, kSize> out{};
    out[0] = 'Q';
    out[1] = 'X';
    out[2] = 'R';
    out[3] = letterOf(kind);
    out[4] = version;
    out[5] = static_cast<uint8_t>(kind);
    out[6] = role;
    out[7] = version == kVersionAuthenticated ? static_cast<uint8_t>(status) : 0;
    storeU32(out.data() + 8, epoch);
    storeU64(out.data() + 12, allocationId);
    const auto& secretOrMac = version == kVersionAuthenticated ? mac : token;
    for (size_t i = 0; i < secretOrMac.size(); ++i) out[20 + i] = secretOrMac[i];
    storeU32(out.data() + 36, version == kVersionAuthenticated ? counter : status);
    return out;
  }
  // The whole packet: 56 bytes with a nonce (version 2), else 40.
  std::vector<uint8_t> bytes() const {
    const auto head = encode();
    std::vector<uint8_t> out(head.begin(), head.end());
    if (version == kVersionAuthenticated && hasNonce) out.insert(out.end(), nonce.begin(), nonce.end());
    return out;
  }

  // Nothing unless the datagram is exactly a well-formed control packet: anything else belongs
  // to the media path and must be routed on untouched. Version 1's reserved byte is not read.
  static std::optional<RelayControlPacket> decode(std::span<const uint8_t> data) {
    if (data.size() != kSize && data.size() != kSizeWithNonce) return std::nullopt;
    const uint8_t* p = data.data();
    if (p[0] != 'Q' || p[1] != 'X' || p[2] != 'R') return std::nullopt;
    if (p[4] != kVersion && p[4] != kVersionAuthenticated) return std::nullopt;
    if (data.size() == kSizeWithNonce && p[4] != kVersionAuthenticated) return std::nullopt;
    if (p[5] < 1 || p[5] > 4) return std::nullopt;
    const auto kind = static_cast<Kind>(p[5]);
    if (p[3] != letterOf(kind)) return std::nullopt;
    if (p[6] != kRoleHost && p[6] != kRoleViewer) return std::nullopt;
    RelayControlPacket packet;
    packet.kind = kind;
    packet.version = p[4];
    packet.role = p[6];
    packet.epoch = loadU32(p + 8);
    packet.allocationId = loadU64(p + 12);
    if (packet.version == kVersionAuthenticated) {
      for (size_t i = 0; i < packet.mac.size(); ++i) packet.mac[i] = p[20 + i];
      packet.counter = loadU32(p + 36);
      packet.status = p[7];
      if (data.size() == kSizeWithNonce) {
        packet.hasNonce = true;
        for (size_t i = 0; i < packet.nonce.size(); ++i) packet.nonce[i] = p[kSize + i];
      }
    } else {
      for (size_t i = 0; i < packet.token.size(); ++i) packet.token[i] = p[20 + i];
      packet.status = loadU32(p + 36);
    }
    return packet;
  }

  // Version 2 under `key`: the MAC of this packet's other fields.
  Mac macUnder(const Token& key) const {
    RelayControlPacket plain = *this;
    plain.version = kVersionAuthenticated;
    plain.mac = {};
    const auto bytes = plain.encode();
    std::array<char, kMacLabel.size() + 24 + 16> message{};
    for (size_t i = 0; i < kMacLabel.size(); ++i) message[i] = kMacLabel[i];
    for (size_t i = 0; i < 20; ++i) message[kMacLabel.size() + i] = static_cast<char>(bytes[i]);
    for (size_t i = 0; i < 4; ++i) message[kMacLabel.size() + 20 + i] = static_cast<char>(bytes[36 + i]);
    size_t length = kMacLabel.size() + 24;
    if (hasNonce) {
      for (size_t i = 0; i < nonce.size(); ++i) message[length + i] = static_cast<char>(nonce[i]);
      length += nonce.size();
    }
    const auto full = platform::hmacSha256(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
        std::string_view(message.data(), length));
    Mac out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = full[i];
    return out;
  }
  // Makes this a version-2 packet signed under `key`.
  void sign(const Token& key) {
    version = kVersionAuthenticated;
    status &= 0xFF;
    mac = macUnder(key);
  }
  // True when this is a version-2 packet whose MAC holds under `key`.
  bool verify(const Token& key) const {
    if (version != kVersionAuthenticated) return false;
    const Mac expected = macUnder(key);
    return platform::equalConstantTime(expected.data(), mac.data(), expected.size());
  }
  // True when the packet proves knowledge of `key`: a valid MAC, or (version 1) the key itself.
  bool provesKey(const Token& key) const {
    return version == kVersionAuthenticated ? verify(key) : tokensEqual(token, key);
  }

  // Compares every byte so that the time taken does not reveal how much of a token matched.
  static bool tokensEqual(const Token& a, const Token& b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
  }

 private:
  static constexpr std::string_view kMacLabel = "quendix relay control v2";
};

}  // namespace quendix::net
