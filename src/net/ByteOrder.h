/*
 * Builds values from single bytes by shifting, so host byte order and pointer alignment don't
 * matter; no length is checked, so callers must guarantee the full width.
 */
#pragma once

#include <cstdint>
#include <cstring>

// Little-endian loads and stores for the wire formats (every one of them is little-endian).
namespace quendix::net {

inline uint16_t loadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t loadU32(const uint8_t* p) {
  // Widened before shifting, since a byte promotes to signed int, where 0x80 << 24 does not fit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t loadU64(const uint8_t* p) {
  return static_cast<uint64_t>(loadU32(p)) | (static_cast<uint64_t>(loadU32(p + 4)) << 32);
}
inline double loadF64(const uint8_t* p) {
  uint64_t bits = loadU64(p);
  double value;
  // Copies the bit pattern; a pointer cast would break strict aliasing.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline void storeU16(uint8_t* p, uint16_t v) {
  // The casts keep the low eight bits: 0x1234 becomes 0x34, 0x12.
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void storeU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void storeU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void storeF64(uint8_t* p, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  storeU64(p, bits);
}

}  // namespace quendix::net
