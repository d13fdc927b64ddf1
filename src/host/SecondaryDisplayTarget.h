#pragma once

#include <cstdint>
#include <string>

#include "host/DisplayCadence.h"
#include "host/RecoveryIdrTxn.h"

namespace quendix::host {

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

}  // namespace quendix::host
