/*
 * Tracks recovery IDRs per video target, so that a confirmed IDR and the repairs served after it
 * update the same transaction. Both event handlers resolve a target id to a session's primary
 * stream or one of its further displays, then drive that target's own transaction under the
 * sessions lock. Confirmations start, repeat or end a transaction, while served repairs are passed
 * to it together with what the recovery cache last recorded. With the single-flight setting off,
 * transactions are left untouched.
 */
#include "foundation/Logger.h"
#include "host_capture/CaptureRegistry.h"
#include "host_capture/CaptureSession.h"
#include "host/HostServer.h"
#include "host/RecoveryIdrTxn.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";
constexpr const char* kFecTag = "FEC";

bool singleFlight(const platform::Env& env) {
  if (&env == &platform::systemEnv()) return recoveryIdrSingleFlightEnabled();
  return recoveryIdrSingleFlightEnabled(env);
}

// The pointers reach into the sessions map, so a result is usable only while the sessions lock it
// was found under is still held. A null session means no match, and txn is then null too.
struct FoundTarget {
  HostSession* session = nullptr;
  std::string sid;
  RecoveryIdrTxn* txn = nullptr;
  const char* kind = "primary";
  unsigned display = 0;
  int32_t captureId = -1;
};

// The first session (in map order) whose id is the target id, else the first further display
// with that target id. Under the sessions lock.
FoundTarget findTarget(const std::map<std::string, std::unique_ptr<HostSession>>& sessions,
                       const std::string& targetId) {
  FoundTarget f;
  for (const auto& [sid, s] : sessions) {
    if (sid == targetId) {
      return {s.get(), sid, &s->recoveryTxn, "primary", 0, s->primaryCaptureId};
    }
    for (SecondaryDisplayTarget& d : s->secondaryTargets) {
      if (d.targetId == targetId) {
        return {s.get(), sid, &d.recoveryTxn, "secondary", d.displayIndex, d.captureId};
      }
    }
  }
  return f;
}

}  // namespace

void HostServer::onIdrConfirmed(const std::string& targetSid, uint32_t bytes,
                                const std::string& reason) {
  // Held across the governor call so the session cannot be deleted under it; the governor
  // delivers its own callouts after its lock, and the sessions lock is recursive.
  SessionLock lock(sessionsMutex_);
  FoundTarget f = findTarget(sessions_, targetSid);
  if (!f.session) return;
  f.session->congCtrl.gateRecoveryIdr(reason);
  QLOG(1, kTag, "IDR confirmed [%s] display=%u: %u bytes reason=%s", f.sid.c_str(), f.display,
       bytes, reason.c_str());
  if (reason == "bounded-integrity-refresh") {
    QLOG(1, kTag, "INTEGRITY-REFRESH-FIRED sid=%s target=%s display=%u bytes=%u", f.sid.c_str(),
         f.kind, f.display, bytes);
  }
  // The congestion gate and the log lines above apply whether or not single flight is on; only the
  // transaction is conditional.
  if (!singleFlight(env_)) return;
  const int64_t now = nowMs();
  RecoveryIdrTxn& txn = *f.txn;
  const bool recovery = isRecoveryIdrReason(reason);
  std::string line;
  // A recovery reason during an active transaction counts as a duplicate, and without one it
  // enters. Any other reason ends an active transaction, and with none active it leaves the line
  // empty, so nothing is logged.
  if (recovery && txn.active) {
    line = txn.duplicate(f.sid, f.kind, f.display, reason, bytes, now);
  } else if (recovery) {
    line = txn.enter(f.sid, f.kind, f.display, reason, bytes, now);
  } else if (txn.active) {
    line = txn.exit(f.sid, f.kind, f.display, "structural-reset", now);
  }
  if (!line.empty()) QLOG(1, kFecTag, "%s", line.c_str());
}

std::optional<HostServer::RecoveryCacheInfo> HostServer::cacheInfo(int32_t captureId,
                                                                   const std::string& targetId) {
  // When set, the hook replaces the capture lookup entirely, including an empty answer from it.
  if (recoveryCacheInfo) return recoveryCacheInfo(captureId, targetId);
  std::optional<RecoveryCacheInfo> info;
  withCaptureSession(captureId, [&](CaptureSession& capture) {
    // The values are copied out under the targets lock, so nothing refers to the target once it is
    // released. Called from onRepairServed, this lock nests inside the sessions lock.
    std::lock_guard lock(capture.targetsMutex);
    UdpTarget* target = capture.findTarget(targetId);
    if (!target || !target->recoveryCache) return;
    info = RecoveryCacheInfo{target->recoveryCache->lastRecoveryIdrSeq(),
                             target->recoveryCache->lastRecoveryIdrMs()};
  });
  return info;
}

void HostServer::onRepairServed(const std::string& targetId, uint16_t frameSeq, bool flag) {
  if (!singleFlight(env_)) return;
  SessionLock lock(sessionsMutex_);
  FoundTarget f = findTarget(sessions_, targetId);
  if (!f.session) return;
  const int64_t now = nowMs();
  RecoveryIdrTxn& txn = *f.txn;
  std::optional<RecoveryCacheInfo> info;
  // The cache is consulted only while an active transaction is still unbound and a capture exists.
  // Otherwise the transaction is told there is no info, with zeros as placeholders.
  if (txn.active && !txn.bound && f.captureId >= 0) info = cacheInfo(f.captureId, targetId);
  (void)txn.repairServed(frameSeq, flag, info.has_value(), info ? info->lastRecoveryIdrSeq : 0,
                         info ? info->lastRecoveryIdrMs : 0, now);
}

}  // namespace quendix::host
