#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "net/CongCtrlConfig.h"
#include "foundation/LogLimit.h"
#include "net/ProbeRecord.h"
#include "platform/Clock.h"

namespace quendix::viewer {

// Counts the host's bandwidth-probe datagrams per phase and, once the probe is complete,
// answers "probe-response" with the burst and sustained receive rates. The record and the
// work after the answer (ending a stalled probe with its partial result, the four repeats
// 200 ms apart, "probe-ack") belong to net::ViewerUdpTransport; this class only reads the
// datagrams and completes the probe.
class ProbeResponder {
 public:
  struct Hooks {
    // Sends on the "input" channel; the same hook the UDP transport repeats with.
    std::function<bool(const std::string& json)> sendInput;
    // A peer exists and is connected.
    std::function<bool()> peerConnected;
    // The peer object for the "CANNOT send" line, null when there is none (optional).
    std::function<const void*()> peerHandle;
  };

  // What one probe datagram says; nothing when it is too short to be one.
  struct ProbeHeader {
    uint8_t phase = 0;  // 1 burst, 2 sustained
    uint16_t index = 0;
    uint16_t total = 0;
    uint16_t burst = 0;
  };
  static constexpr size_t kMinProbeBytes = 32;
  static constexpr int32_t kResends = 4;
  static constexpr int64_t kResendIntervalNs = 200 * 1000000LL;

  // The clock and configuration must outlive the object.
  ProbeResponder(const platform::Clock& clock, const net::CongCtrlConfig& config, Hooks hooks);

  [[nodiscard]] static bool parseHeader(const uint8_t* data, size_t size, ProbeHeader& out);
  // The rate the host designed its sustained phase for: (total - burst) datagrams of payload
  // + 32 bytes over the sustained duration; 0 when total < burst or the duration is below 1 ms.
  [[nodiscard]] static double designedSustainedBps(int32_t expectedPackets, int32_t announcedBurst,
                                                   int32_t payloadBytes, int32_t sustainedMs);
  // Bits per second over a span in ms; 0 unless the span exceeds 1 ms.
  [[nodiscard]] static double rateBps(int64_t bytes, double spanMs);

  // UDP receive thread: one datagram whose first byte is the probe marker. Datagrams shorter
  // than a header are ignored. Its log lines are rate-limited (one of each kind a second).
  void onProbePacket(net::ProbeRecord& record, const uint8_t* data, size_t size);

 private:
  const platform::Clock& clock_;
  const net::CongCtrlConfig& config_;
  const Hooks hooks_;
  LogLimit startLog_, completeLog_, sendLog_;
};

}  // namespace quendix::viewer
