#pragma once
// The encode step's use of the reference-frame cap regime (host_send/RefFrameCap.h) for one
// target and one frame, with its log lines. Capture thread, under the capture's targetsMutex.
#include <cstdint>

#include "host_capture/CaptureSession.h"
#include "host_send/RefFrameCap.h"
#include "host_send/SenderQueueStats.h"

namespace quendix::host {

// This frame as the regime sees it, after the dirty controller's update.
[[nodiscard]] RfCapSample rfCapSampleOf(const UdpTarget& target, double dirty, int64_t nowNs);

// Decides the regime. A change hands the new CRF cap, and with dual-budget sharpness the
// target's tier bitrate and VBV through the floors (held to a rate ceiling in force), to the
// next encoder reconfiguration.
RfCapDecision rfCapRegimeStep(const CaptureSession& session, UdpTarget& target,
                              const RfCapSample& sample,
                              const RfCapTunables& tunables = RfCapTunables::process());

// The UI coalesce gate; an IDR it asks for is raised as the target's keyframe request.
RfCapGateResult rfCapCoalesceStep(const CaptureSession& session, UdpTarget& target,
                                  const RfCapSample& sample,
                                  const RfCapTunables& tunables = RfCapTunables::process());

// The stable regime's pressure gate on the target's sender queue figures.
RfCapGateResult rfCapPressureStep(const CaptureSession& session, UdpTarget& target,
                                  const RfCapSample& sample, const SenderQueueStats& queue,
                                  const RfCapTunables& tunables = RfCapTunables::process());

}  // namespace quendix::host
