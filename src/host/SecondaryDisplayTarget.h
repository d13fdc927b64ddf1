#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/DisplayCadence.h"
#include "host/RecoveryIdrTxn.h"

namespace quendix::host {

class CaptureApi;
class HostServer;

// One further display a session streams beside its main display. Its datagrams leave through
// the primary target's socket, told apart by `logicalId` (1..3) in the video header.
struct SecondaryDisplayTarget {
  int32_t captureId = -1;
  uint8_t displayIndex = 0;
  uint8_t logicalId = 0;
  // The target holds one reference on the display registry's entry of its capture.
  bool registryCounted = false;
  std::string targetId;  // session id + "_d" + display index

  // Cadence inputs (written by the viewer's caps and the heartbeat's pressure rule).
  uint32_t viewerFpsCap = 0;
  int64_t viewerFpsCapUntilMs = 0;
  bool senderPressure = false;
  int64_t senderPressureSinceMs = 0;
  DisplayRateGrant rateGrant;
  uint8_t contentClass = 0;
  uint32_t preEncodeSkipsSeen = 0;
  int64_t senderPressureCheckMs = 0;

  RecoveryIdrTxn recoveryTxn;
};

// Aims the further displays at the viewer's route. They send through the main target's socket,
// so they must follow wherever the main target is aimed: a multi-monitor start usually comes
// before the route is verified, and the route may later move (relay). A target whose peer
// changes is asked for a keyframe, as the viewer has nothing to decode from on it. May be
// called with the sessions lock held.
void aimFurtherDisplays(CaptureApi& capture, const std::vector<SecondaryDisplayTarget>& targets,
                        const std::string& address, uint16_t port);

// A viewer's "request-keyframe" that names `displayIndex`: when the session streams it as a
// further display, that display's target is asked for a keyframe and true comes back; false
// for any other index (the main display's request). Takes the sessions lock.
bool requestFurtherDisplayKeyframe(HostServer& server, CaptureApi& capture, const std::string& sid,
                                   int64_t displayIndex, const std::string& reason);

}  // namespace quendix::host
