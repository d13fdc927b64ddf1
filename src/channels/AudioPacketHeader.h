#pragma once

// One audio datagram: this 32-byte little-endian header, then exactly one Opus packet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quendix::channels {

struct AudioPacketHeader {
  static constexpr size_t kBytes = 32;
  static constexpr uint8_t kType = 0x20;
  static constexpr uint32_t kFormat = 0x000201E0;  // 48 kHz (0x01E0 x 100), 2 channels

  uint16_t sequence = 0;
  double captureTimeMs = 0;  // steady clock, ms with fraction
  uint16_t payloadLength = 0;

  // Header and payload as one datagram; the payload is cut to 65535 bytes at most.
  [[nodiscard]] static std::vector<uint8_t> build(uint16_t sequence, double captureTimeMs,
                                                  const uint8_t* payload, size_t size);
  // The header of an audio datagram whose payload length is not 0 and fits the datagram; the
  // payload then starts at kBytes. Nothing for anything else.
  [[nodiscard]] static std::optional<AudioPacketHeader> parse(const uint8_t* data, size_t size);
};

}  // namespace quendix::channels
