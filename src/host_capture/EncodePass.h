#pragma once

#include <cstdint>
#include <string>

#include "host_capture/CaptureSession.h"
#include "host_capture/TargetEncoder.h"

namespace quendix::host {

struct EncodePassResult {
  bool encodedLive = false;  // a frame went to at least one target's queue
  bool hasLive = false;      // at least one target's sender knows its peer
  bool dynSkip = false;
  bool cadenceSkip = false;
  bool senderSkip = false;
  bool routeSkip = false;
  bool stableCoalesce = false;
};

// Converts the pending image once and encodes it for every target. Capture thread only.
EncodePassResult EncodeFrameForTargets(CaptureSession& session, bool forceKeyframe);
// True when a forced-keyframe pass ran and queued a keyframe; replaces the normal pass.
bool EncodeRecoveryKeyframe(CaptureSession& session);
// At start and after every display change: the converter at the new size and every ready
// target's encoder re-created.
bool InitCapturePipeline(CaptureSession& session);

struct Nv12Planes {
  const uint8_t* luma = nullptr;
  const uint8_t* chroma = nullptr;
  uint32_t stride = 0;
};
// Rounds luma to even and chroma to multiples of 4 into a thread-local buffer (stride = width).
Nv12Planes PreEncodeSoften(int32_t captureId, const uint8_t* mapped, uint32_t rowPitch,
                           uint32_t width, uint32_t height);
bool ContainsIdrNal(const uint8_t* data, uint32_t length);

// Switches read once per process; the parse functions take the raw value (nullptr = unset).
int32_t visualCrf();
int32_t parseVisualCrf(const char* value);
bool safeBaselineEnabled();
bool parseSafeBaseline(const char* value);
bool encDiagEnabled();
bool startupIntegrityBootstrapEnabled();
bool parseStartupIntegrityBootstrap(const char* value);
bool dynamicDirtyControllerEnabled();

// The largest access unit the viewer rebuilds (1,024 data shards); larger ones are never sent.
constexpr uint32_t kMaxSendableFrameBytes = 1433600;

// The viewer encoder's settings when a target is added (with the dual-budget floors) or
// re-created after a display change (without them).
TargetEncoderConfig viewerEncoderConfig(const CaptureSession& session, const UdpTarget& target,
                                        bool recreate);

}  // namespace quendix::host
