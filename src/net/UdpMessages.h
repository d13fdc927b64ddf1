#pragma once

#include <array>
#include <cstdint>
#include <string>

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
std::string buildProbeResponse(int64_t burstBps, int64_t sustainedBps, int32_t packets,
                               double designedSustainedBps);

}  // namespace quendix::net
