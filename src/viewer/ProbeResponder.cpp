/*
 * Turns probe datagrams into measured receive rates and one answer for the sender. Each datagram
 * goes through onProbePacket, which parses it, resets the caller's ProbeRecord when a probe
 * begins, adds to the burst or sustained totals and returns early until the probe counts as
 * finished. It then computes both rates and, with a connected peer, stores the answer in the
 * record, arms the repeats and sends it once. Progress lives in that record; the object itself
 * holds only references, hooks and log limits.
 */
#include "viewer/ProbeResponder.h"

#include <algorithm>

#include "foundation/Logger.h"
#include "net/ByteOrder.h"
#include "net/UdpMessages.h"
#include "net/VideoPacketHeader.h"

namespace quendix::viewer {
namespace {

constexpr const char* kTag = "Viewer";
constexpr uint8_t kPhaseBurst = 1;
constexpr uint8_t kPhaseSustained = 2;
constexpr int32_t kProbeHeaderBytes = 32;

// A new probe starts from zero counts; the stored result and its repeats stay armed until the
// new probe completes.
void startCounting(net::ProbeRecord& p, const ProbeResponder::ProbeHeader& h, double nowMs) {
  p.expectedPackets = h.total;
  p.announcedBurst = h.burst;
  p.received = 0;
  p.burstReceived = 0;
  p.burstBytes = 0;
  p.sustainedReceived = 0;
  p.sustainedBytes = 0;
  p.probeStartMs = nowMs;
  // Starting at the probe's own start time keeps the burst span at 0 when no burst datagram is
  // counted, and rateBps then gives 0.
  p.burstLastMs = nowMs;
  p.sustainedFirstMs = 0;
  p.sustainedLastMs = 0;
  p.probeActive = true;
}

}  // namespace

ProbeResponder::ProbeResponder(const platform::Clock& clock, const net::CongCtrlConfig& config,
                               Hooks hooks)
    : clock_(clock), config_(config), hooks_(std::move(hooks)) {}

bool ProbeResponder::parseHeader(const uint8_t* data, size_t size, ProbeHeader& out) {
  if (!data || size < kMinProbeBytes) return false;
  out.phase = data[1];
  out.index = net::loadU16(data + 2);
  out.total = net::loadU16(data + 4);
  out.burst = net::loadU16(data + 6);
  return true;
}

double ProbeResponder::designedSustainedBps(int32_t expectedPackets, int32_t announcedBurst,
                                            int32_t payloadBytes, int32_t sustainedMs) {
  if (sustainedMs < 1) return 0.0;
  // The clamp keeps an announced burst larger than the total from giving a negative rate. With 100
  // expected, 20 in the burst, 1168 payload bytes and 1000 ms, the result is 80 * 1200 * 8 * 1000
  // / 1000 = 768000 bit/s.
  const double packets = std::max(expectedPackets - announcedBurst, 0);
  return packets * (static_cast<double>(payloadBytes) + kProbeHeaderBytes) * 8.0 * 1000.0 /
         sustainedMs;
}

double ProbeResponder::rateBps(int64_t bytes, double spanMs) {
  // For example, 1250000 bytes over 100 ms are 10000000 bits in 0.1 s, or 100 Mbit/s.
  return spanMs > 1.0 ? static_cast<double>(bytes) * 8.0 / (spanMs / 1000.0) : 0.0;
}

void ProbeResponder::onProbePacket(net::ProbeRecord& p, const uint8_t* data, size_t size) {
  ProbeHeader h;
  if (!parseHeader(data, size, h)) return;
  const int64_t nowNs = clock_.steadyNs();
  const double nowMs = static_cast<double>(nowNs) / 1e6;

  unsigned long long heldBack = 0;
  // With no probe active, whatever index arrives starts one, so losing the first datagram does not
  // hide the probe. Index 0 restarts the count even in the middle of a probe.
  if (!p.probeActive || h.index == 0) {
    startCounting(p, h, nowMs);
    if (startLog_.allow(nowNs, heldBack)) {
      QLOG(1, kTag, "Probe started: expecting %d packets (burst=%d)%s",
           static_cast<int>(h.total), static_cast<int>(h.burst),
           heldBackSuffix(heldBack).c_str());
    }
  }
  ++p.received;
  const auto length = static_cast<int64_t>(size);
  // A datagram of another phase adds to the received total but to neither rate.
  if (h.phase == kPhaseBurst) {
    ++p.burstReceived;
    p.burstBytes += length;
    p.burstLastMs = nowMs;
  } else if (h.phase == kPhaseSustained) {
    if (p.sustainedReceived == 0) p.sustainedFirstMs = nowMs;
    ++p.sustainedReceived;
    p.sustainedBytes += length;
    p.sustainedLastMs = nowMs;
  }
  // Either enough datagrams or the last index ends the probe, so losses do not hold it open: with
  // a total of 100, index 99 completes it even at 95 received. A total of 0 completes at once.
  if (p.received < p.expectedPackets && static_cast<int>(h.index) < static_cast<int>(h.total) - 1) {
    return;
  }

  const double burstSpan = p.burstLastMs - p.probeStartMs;
  const double burst = rateBps(p.burstBytes, burstSpan);
  const double sustainedSpan = p.sustainedLastMs - p.sustainedFirstMs;
  const double sustained = rateBps(p.sustainedBytes, sustainedSpan);
  if (completeLog_.allow(nowNs, heldBack)) {
    QLOG(1, kTag,
         "Probe complete: %d/%d pkts | burst=%d %.1fms %.1fMbps | sustained=%d %.1fms %.1fMbps%s",
         p.received, p.expectedPackets, p.burstReceived, burstSpan, burst / 1e6,
         p.sustainedReceived, sustainedSpan, sustained / 1e6,
         heldBackSuffix(heldBack).c_str());
  }

  const bool connected = hooks_.peerConnected && hooks_.peerConnected();
  if (connected) {
    const double designed = designedSustainedBps(p.expectedPackets, p.announcedBurst,
                                                 config_.probePayloadBytes,
                                                 config_.probeSustainedMs);
    // The record keeps the computed answer, and the message below is built from these same fields,
    // so repeats can carry identical figures.
    p.responseBurstBps = static_cast<int64_t>(burst);
    p.responseSustainedBps = static_cast<int64_t>(sustained);
    p.responsePackets = p.received;
    p.responseDesignedBps = designed;
    p.probeResendCount = kResends;
    p.nextResendAtNs = nowNs + kResendIntervalNs;
    p.probeAcked = false;
    if (sendLog_.allow(nowNs, heldBack)) {
      QLOG(1, kTag,
           "Probe: sending probe-response via DataChannel (burst=%.1fMbps sustained=%.1fMbps "
           "designed=%.1fMbps) with retry%s",
           burst / 1e6, sustained / 1e6, designed / 1e6, heldBackSuffix(heldBack).c_str());
    }
    if (hooks_.sendInput) {
      (void)hooks_.sendInput(net::buildProbeResponse(p.responseBurstBps, p.responseSustainedBps,
                                                     p.responsePackets, p.responseDesignedBps));
    }
  } else {
    const void* peer = hooks_.peerHandle ? hooks_.peerHandle() : nullptr;
    if (sendLog_.allow(nowNs, heldBack)) {
      QLOG(1, kTag, "Probe: CANNOT send probe-response — dc=%p connected=%d%s", peer,
           connected ? 1 : 0, heldBackSuffix(heldBack).c_str());
    }
  }
  // Cleared on both paths: without a connection the new rates are not stored, and the next
  // datagram starts a fresh count.
  p.probeActive = false;
}

}  // namespace quendix::viewer
