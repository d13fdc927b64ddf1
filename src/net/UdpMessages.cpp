#include "net/UdpMessages.h"

#include <nlohmann/json.hpp>

#include "net/ByteOrder.h"

namespace quendix::net {

std::array<uint8_t, kRttEchoReplyBytes> buildRttEchoReply(uint64_t stamp, int64_t wallMs) {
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

std::string buildProbeResponse(int64_t burstBps, int64_t sustainedBps, int32_t packets,
                               double designedSustainedBps) {
  nlohmann::json message;
  message["type"] = "probe-response";
  message["burstBps"] = burstBps;
  message["sustainedBps"] = sustainedBps;
  message["packets"] = packets;
  message["designedSustainedBps"] = designedSustainedBps;
  return message.dump();
}

}  // namespace quendix::net
