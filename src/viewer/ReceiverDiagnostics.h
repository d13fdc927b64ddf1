#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/LogLimit.h"
#include "net/CongCtrlConfig.h"
#include "receiver/FrameReceiverTypes.h"
#include "viewer/KeyframeRecovery.h"

namespace quendix::viewer {

// One interval's worth of receive health, as the "[Diag]" line prints it.
struct DiagSample {
  uint32_t decoded = 0;
  uint32_t fecRecovers = 0;
  uint32_t fecFails = 0;  // read, not taken: the feedback clears it
  uint32_t nacks = 0;
  double jitterMs = 0.0;
  uint32_t brkSeqGap = 0, brkFinalize = 0, brkNackTimeout = 0, brkNoFecFail = 0;
  uint32_t finDistanceAge = 0, finOverflow = 0, finTickTimeout = 0, finDistress = 0;
  uint32_t holdEntered = 0, holdRecovered = 0, holdExpiredTtl = 0, holdExpiredNack = 0,
           holdAbandonedConcurrent = 0;
};

// The viewer's own record of receive health: counts primary frames, FEC results, NACKs, chain
// breaks and repair-hold outcomes, and writes one "[Diag]" line per interval (3 s). Nothing is
// sent to the host. Counters are atomics bumped on the receive thread and taken with exchanges
// by step(), so no event is lost or counted twice.
class ReceiverDiagnostics {
 public:
  struct Hooks {
    std::function<uint32_t()> fecFails;  // the feedback's counter, read without clearing
    std::function<double()> jitterMs;    // the arrival-jitter average
  };

  // The configuration and the break counters (KeyframeRecovery's) must outlive the object.
  ReceiverDiagnostics(const net::CongCtrlConfig& config, BreakCounters& breaks, Hooks hooks);
  ReceiverDiagnostics(const ReceiverDiagnostics&) = delete;
  ReceiverDiagnostics& operator=(const ReceiverDiagnostics&) = delete;

  [[nodiscard]] int32_t intervalMs() const { return config_.viewerDiagIntervalMs; }

  // Receive thread: a primary frame handed to the decode path (and whether parity or a
  // retransmission completed it); a NACK sent.
  void countDecoded(bool fecRecovered);
  void countNack() { diagNacks_.fetch_add(1, std::memory_order_relaxed); }
  // The primary receiver's repair-hold binding: counts the event and logs "REPAIR-HOLD".
  void onRepairHold(RepairHoldEvent event, uint16_t seq);
  // Input-channel open, before the thread starts: decoded, fecRecover and nack back to 0.
  void resetForStart();

  // Takes (and clears) every counter of one interval.
  [[nodiscard]] DiagSample take();
  [[nodiscard]] static std::string formatLine(const DiagSample& sample, int32_t intervalMs);
  // The diagnostics thread, once per interval: take and log.
  void step();

 private:
  const net::CongCtrlConfig& config_;
  BreakCounters& breaks_;
  const Hooks hooks_;
  std::atomic<uint32_t> diagDecoded_{0};
  std::atomic<uint32_t> diagFecRecovers_{0};
  std::atomic<uint32_t> diagNacks_{0};
  std::atomic<uint32_t> holdEntered_{0};
  std::atomic<uint32_t> holdRecovered_{0};
  std::atomic<uint32_t> holdExpiredTtl_{0};
  std::atomic<uint32_t> holdExpiredNack_{0};
  std::atomic<uint32_t> holdAbandonedConcurrent_{0};
  // "REPAIR-HOLD" lines follow what the host's datagrams do: a few a second.
  SharedLogLimit holdLog_{LogLimit::kDefaultIntervalNs, 10};
};

}  // namespace quendix::viewer
