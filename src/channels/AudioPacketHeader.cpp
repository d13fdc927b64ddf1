/*
 * Writes and reads the header field by field with shifts, so the layout does not depend on the
 * machine's byte order. parse() accepts what build() writes, except for an empty payload, which it
 * rejects.
 */
#include "channels/AudioPacketHeader.h"

#include <cstring>

namespace quendix::channels {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::vector<uint8_t> AudioPacketHeader::build(uint16_t sequence, double captureTimeMs,
                                              const uint8_t* payload, size_t size) {
  if (size > 0xFFFF) size = 0xFFFF;
  // Bytes 1, 8 to 11 and 24 to 31 are not written below and stay zero.
  std::vector<uint8_t> out(kBytes + size, 0);
  out[0] = kType;
  put16(&out[2], sequence);
  put32(&out[4], kFormat);
  uint64_t bits = 0;
  static_assert(sizeof(bits) == sizeof(captureTimeMs));
  std::memcpy(&bits, &captureTimeMs, sizeof(bits));
  for (int i = 0; i < 8; ++i) out[12 + i] = static_cast<uint8_t>(bits >> (8 * i));
  put16(&out[20], sequence);
  put16(&out[22], static_cast<uint16_t>(size));
  if (size > 0) std::memcpy(out.data() + kBytes, payload, size);
  return out;
}

std::optional<AudioPacketHeader> AudioPacketHeader::parse(const uint8_t* data, size_t size) {
  // The type is a bit test, so 0x21 passes too; 0xFE also carries that bit and is excluded by
  // value.
  if (!data || size < kBytes || (data[0] & kType) == 0 || data[0] == 0xFE) return std::nullopt;
  AudioPacketHeader h;
  h.sequence = get16(data + 2);
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(data[12 + i]) << (8 * i);
  std::memcpy(&h.captureTimeMs, &bits, sizeof(bits));
  h.payloadLength = get16(data + 22);
  // The size check above keeps the subtraction from wrapping. A 132-byte datagram allows lengths 1
  // to 100; extra bytes behind the payload are tolerated.
  if (h.payloadLength == 0 || h.payloadLength > size - kBytes) return std::nullopt;
  return h;
}

}  // namespace quendix::channels
