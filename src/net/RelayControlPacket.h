#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/ByteOrder.h"

namespace quendix::net {

// The 40-byte UDP-relay control datagram shared by the relay server, the viewer and the host:
// "QX" "R" letter, version, kind, role, reserved, epoch u32 @8, allocation id u64 @12,
// token[16] @20, status u32 @36, all little-endian.
struct RelayControlPacket {
  enum class Kind : uint8_t { kHello = 1, kAck = 2, kError = 3 };
  using Token = std::array<uint8_t, 16>;
  static constexpr size_t kSize = 40;
  static constexpr uint8_t kVersion = 1;
  static constexpr uint8_t kRoleHost = 1;
  static constexpr uint8_t kRoleViewer = 2;

  Kind kind = Kind::kHello;
  uint8_t role = kRoleViewer;
  uint32_t epoch = 0;
  uint64_t allocationId = 0;
  Token token{};
  uint32_t status = 0;

  static constexpr uint8_t letterOf(Kind kind) {
    return kind == Kind::kHello ? 'Y' : kind == Kind::kAck ? 'A' : 'E';
  }

  std::array<uint8_t, kSize> encode() const {
    std::array<uint8_t, kSize> out{};
    out[0] = 'Q';
    out[1] = 'X';
    out[2] = 'R';
    out[3] = letterOf(kind);
    out[4] = kVersion;
    out[5] = static_cast<uint8_t>(kind);
    out[6] = role;
    out[7] = 0;
    storeU32(out.data() + 8, epoch);
    storeU64(out.data() + 12, allocationId);
    for (size_t i = 0; i < token.size(); ++i) out[20 + i] = token[i];
    storeU32(out.data() + 36, status);
    return out;
  }

  // Nothing unless the datagram is exactly a well-formed control packet: anything else belongs
  // to the media path and must be routed on untouched. The reserved byte is not read.
  static std::optional<RelayControlPacket> decode(std::span<const uint8_t> data) {
    if (data.size() != kSize) return std::nullopt;
    const uint8_t* p = data.data();
    if (p[0] != 'Q' || p[1] != 'X' || p[2] != 'R' || p[4] != kVersion) return std::nullopt;
    if (p[5] < 1 || p[5] > 3) return std::nullopt;
    const auto kind = static_cast<Kind>(p[5]);
    if (p[3] != letterOf(kind)) return std::nullopt;
    if (p[6] != kRoleHost && p[6] != kRoleViewer) return std::nullopt;
    RelayControlPacket packet;
    packet.kind = kind;
    packet.role = p[6];
    packet.epoch = loadU32(p + 8);
    packet.allocationId = loadU64(p + 12);
    for (size_t i = 0; i < packet.token.size(); ++i) packet.token[i] = p[20 + i];
    packet.status = loadU32(p + 36);
    return packet;
  }

  // Compares every byte so that the time taken does not reveal how much of a token matched.
  static bool tokensEqual(const Token& a, const Token& b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
  }
};

}  // namespace quendix::net
