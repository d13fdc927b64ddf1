/*
 * Freezes a display when its reference chain breaks or its decoder fails, and keeps asking for a
 * keyframe until one ends the freeze. The primary display's state is held in atomics: an entry
 * stamps the times and raises the awaiting flag, retryPrimaryAkf() repeats the request and
 * onPrimaryKeyframe() lowers the flag. Further displays keep their state in a map that the caller
 * passes in and must guard, since no lock is taken on it here; tickSubAkf() goes from retries to
 * receiver resets. Messages and resets go through hooks, which may be unset.
 */
#include "viewer/KeyframeRecovery.h"

#include <cinttypes>
#include <cstdio>

#include "foundation/Logger.h"
#include "receiver/FrameReceiver.h"

namespace quendix::viewer {
namespace {

constexpr const char* kTag = "Viewer";
// One bit per display in the uint16_t mask. A display with index 16 or more still freezes and
// recovers, but has no bit.
constexpr uint8_t kMaskDisplays = 16;

const char* resolveReasonName(ResolveReason reason) {
  switch (reason) {
    case ResolveReason::kFastPath:
      return "fast-path";
    case ResolveReason::kDistanceAge:
      return "distance-age";
    case ResolveReason::kOverflow:
      return "overflow";
    case ResolveReason::kTickTimeout:
      return "tick-timeout";
    default:
      return "none";
  }
}

// Null and empty text are treated alike, so a freeze message has a cause to show.
const char* orUnknown(const char* text) { return text && *text ? text : "unknown"; }

void bump(std::atomic<uint32_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// The numbers are AkfSource values cast to int32_t, so renumbering that enum changes the source
// text in the log and in "viewer-freeze-enter".
const char* akfSourceName(int32_t source) {
  switch (source) {
    case 0:
      return "FEC";
    case 1:
      return "DECODER";
    case 2:
      return "DISPLAY-SWITCH";
    case 3:
      return "PIPELINE-RESET";
    default:
      return "unknown";
  }
}

// The text goes out as the cause in "viewer-freeze-enter" as well as into the log, so a changed
// string changes the message too.
const char* breakCauseName(BreakCause cause) {
  switch (cause) {
    case BreakCause::kSeqGapDeliver:
      return "seq-gap-deliver";
    case BreakCause::kFinalizeUnrecoverable:
      return "finalize-unrecoverable";
    case BreakCause::kNackTimeout:
      return "nack-timeout";
    case BreakCause::kHashMismatch:
      return "hash-mismatch";
    default:
      return "none";
  }
}

KeyframeRecovery::KeyframeRecovery(const platform::Clock& clock, Hooks hooks)
    : clock_(clock), hooks_(std::move(hooks)) {}

// Goes back to idle without sending "viewer-freeze-exit". freezeEpoch_ and the break counters run
// on, and the entries of the sub-display map are left to the caller.
void KeyframeRecovery::reset() {
  awaitingKeyframe_ = false;
  akfSource_ = 0;
  akfEnteredMs_ = 0;
  akfLastRequestMs_ = 0;
  akfDropped_ = 0;
  akfRetries_ = 0;
  subAkfMask_ = 0;
  subAkfLastEnterMs_ = 0;
  std::lock_guard lock(freezeCauseMutex_);
  freezeCause_.clear();
}

void KeyframeRecovery::send(const nlohmann::json& message) const {
  if (hooks_.sendControl) hooks_.sendControl(message);
}

// Sends nothing unless the peerConnected hook is set and answers true. A negative displayIndex
// stands for the primary display and omits the field, while 0 is sent.
void KeyframeRecovery::requestKeyframe(int displayIndex, const char* reason) {
  if (!hooks_.peerConnected || !hooks_.peerConnected()) return;
  nlohmann::json message = {{"type", "request-keyframe"}};
  if (displayIndex >= 0) message["displayIndex"] = displayIndex;
  if (reason && *reason) message["reason"] = reason;
  send(message);
}

// The request time is stamped although nothing has been asked yet, so the first retry waits a full
// kRetryIntervalMs from entry.
void KeyframeRecovery::markPrimaryAkfEntry() {
  const int64_t now = nowMs();
  akfEnteredMs_ = now;
  akfLastRequestMs_ = now;
  akfDropped_ = 0;
  akfRetries_ = 0;
}

// May run while already frozen: cause, epoch and source are then replaced, but
// "viewer-freeze-enter" is sent just by the call that turns the flag from false to true. The entry
// time is not set here, so callers run markPrimaryAkfEntry() before it.
void KeyframeRecovery::enterPrimaryAkf(AkfSource source, const char* cause) {
  const std::string causeText = orUnknown(cause);
  {
    // The lock ends with this block, so a hook called further down can read freezeState() without
    // waiting on this mutex.
    std::lock_guard lock(freezeCauseMutex_);
    freezeCause_ = causeText;
  }
  freezeEpoch_.fetch_add(1);
  const bool wasAwaiting = awaitingKeyframe_.exchange(true);
  // Comes before the early return, so a broken chain during a decoder freeze still reaches this
  // hook.
  if (source == AkfSource::kFec && hooks_.setPrimaryExtAwaiting) hooks_.setPrimaryExtAwaiting();
  akfSource_ = static_cast<int32_t>(source);
  if (wasAwaiting) return;
  send({{"type", "viewer-freeze-enter"},
        {"source", akfSourceName(static_cast<int32_t>(source))},
        {"cause", causeText},
        {"target", "primary"},
        {"displayId", -1},
        {"enteredAtMs", clock_.wallMs()}});
}

// A finalize-unrecoverable break with reason overflow, no FEC failure seen and distress set raises
// brkFinalize, brkNoFecFail, finOverflow and finDistress by one each. A hash mismatch has no
// counter of its own, but can still count in brkNoFecFail.
void KeyframeRecovery::countBreak(const RefChainBreakInfo& info) {
  switch (info.cause) {
    case BreakCause::kSeqGapDeliver:
      bump(breaks_.brkSeqGap);
      break;
    case BreakCause::kFinalizeUnrecoverable:
      bump(breaks_.brkFinalize);
      break;
    case BreakCause::kNackTimeout:
      bump(breaks_.brkNackTimeout);
      break;
    default:
      break;
  }
  if (!info.fecFailSeen) bump(breaks_.brkNoFecFail);
  if (info.cause != BreakCause::kFinalizeUnrecoverable) return;
  switch (info.reason) {
    case ResolveReason::kDistanceAge:
      bump(breaks_.finDistanceAge);
      break;
    case ResolveReason::kOverflow:
      bump(breaks_.finOverflow);
      break;
    case ResolveReason::kTickTimeout:
      bump(breaks_.finTickTimeout);
      break;
    default:
      break;
  }
  if (info.distress) bump(breaks_.finDistress);
}

void KeyframeRecovery::onPrimaryRefChainBreak(const RefChainBreakInfo& info, bool first) {
  const char* cause = breakCauseName(info.cause);
  if (first) {
    QLOG(1, kTag,
         "PRIMARY-AKF enter: source=FEC cause=%s expectedSeq=%u currentSeq=%u pending=%u "
         "nackPending=%u fecFailSeen=%d",
         cause, static_cast<unsigned>(info.expectedSeq), static_cast<unsigned>(info.currentSeq),
         static_cast<unsigned>(info.pending), static_cast<unsigned>(info.nackPending),
         info.fecFailSeen ? 1 : 0);
    // Stamped before the flag goes up, so a thread that sees the flag does not measure the hold
    // from the previous freeze's entry time.
    markPrimaryAkfEntry();
    enterPrimaryAkf(AkfSource::kFec, cause);
    if (hooks_.flushDecodeQueue) hooks_.flushDecodeQueue();
  }
  // Counted ahead of the log limiter, so the counters include breaks whose line is held back.
  countBreak(info);
  unsigned long long heldBack = 0;
  // Entry lines have a limiter of their own, so a burst of follow-up breaks cannot use up their
  // allowance.
  if (!(first ? breakEntryLog_ : breakLog_).allow(clock_.steadyNs(), heldBack)) return;
  const std::string suffix = heldBackSuffix(heldBack);
  if (info.cause == BreakCause::kFinalizeUnrecoverable) {
    QLOG(1, kTag,
         "FEC-BREAK attr: cause=%s reason=%s expectedSeq=%u currentSeq=%u pending=%u "
         "nackPending=%u fecFailSeen=%d first=%d missData=%u/%u missFec=%u age=%ums nackPoss=%d "
         "distress=%d%s",
         cause, resolveReasonName(info.reason), static_cast<unsigned>(info.expectedSeq),
         static_cast<unsigned>(info.currentSeq), static_cast<unsigned>(info.pending),
         static_cast<unsigned>(info.nackPending), info.fecFailSeen ? 1 : 0, first ? 1 : 0,
         static_cast<unsigned>(info.missData), static_cast<unsigned>(info.totalData),
         static_cast<unsigned>(info.missFec), static_cast<unsigned>(info.ageMs),
         info.nackPoss ? 1 : 0, info.distress ? 1 : 0, suffix.c_str());
  } else {
    QLOG(1, kTag,
         "FEC-BREAK attr: cause=%s expectedSeq=%u currentSeq=%u pending=%u nackPending=%u "
         "fecFailSeen=%d first=%d distress=%d%s",
         cause, static_cast<unsigned>(info.expectedSeq), static_cast<unsigned>(info.currentSeq),
         static_cast<unsigned>(info.pending), static_cast<unsigned>(info.nackPending),
         info.fecFailSeen ? 1 : 0, first ? 1 : 0, info.distress ? 1 : 0, suffix.c_str());
  }
}

void KeyframeRecovery::enterDecoderAkf(const char* stage, int32_t code) {
  const char* stageText = orUnknown(stage);
  // Going through uint32_t stops sign extension where long has 64 bits: -1 prints as 0xffffffff,
  // not as sixteen digits.
  const auto hr = static_cast<unsigned long>(static_cast<uint32_t>(code));
  // During a primary freeze from whatever source, a further decoder error is just logged: no
  // second reset, no new entry time.
  if (awaitingKeyframe_.load()) {
    QLOG(1, kTag, "DECODER-AKF suppressed: already-awaiting-keyframe (stage=%s hr=0x%08lx)",
         stageText, hr);
    return;
  }
  QLOG(1, kTag,
       "DECODER-AKF enter: stage=%s hr=0x%08lx — resetting decoder + freezing until keyframe",
       stageText, hr);
  markPrimaryAkfEntry();
  // Stage "output" with code -1 gives "decoder-output-0xffffffff". snprintf cuts longer text to
  // kDecoderCauseMax characters and still terminates it.
  char cause[kDecoderCauseMax + 1];
  std::snprintf(cause, sizeof cause, "decoder-%s-0x%08lx", stageText, hr);
  enterPrimaryAkf(AkfSource::kDecoder, cause);
  if (hooks_.requestDecoderReset) hooks_.requestDecoderReset();
  // A reset decoder has no reference pictures and needs a keyframe to start, so one is asked for
  // at once; onPrimaryRefChainBreak() sends no request itself.
  requestKeyframe(-1, "decoder-error");
}

// Does not test awaitingKeyframe_, so the caller must call it only during a freeze.
void KeyframeRecovery::retryPrimaryAkf() {
  const int64_t now = nowMs();
  if (now - akfLastRequestMs_.load() < kRetryIntervalMs) return;
  // A hold leaves the request time alone, so the first call after it ends retries without another
  // wait.
  if (hooks_.primaryIdrHoldActive && hooks_.primaryIdrHoldActive("akf-retry")) return;
  akfLastRequestMs_ = now;
  const uint32_t retries = akfRetries_.fetch_add(1) + 1;
  QLOG(1, kTag, "PRIMARY-AKF retry: requesting keyframe (dropped=%u retries=%u elapsed=%lldms)",
       akfDropped_.load(), retries, static_cast<long long>(now - akfEnteredMs_.load()));
  requestKeyframe(-1, "akf-retry");
}

// Returns true only when this keyframe ended a freeze; a keyframe outside one changes nothing.
bool KeyframeRecovery::onPrimaryKeyframe(uint32_t width, uint32_t height, size_t bytes) {
  if (!awaitingKeyframe_.load()) return false;
  const int64_t hold = nowMs() - akfEnteredMs_.load();
  QLOG(1, kTag,
       "PRIMARY-AKF recovered: source=%s keyframe received (%ux%u %u bytes) hold=%lldms "
       "dropped=%u retries=%u",
       akfSourceName(akfSource_.load()), width, height, static_cast<unsigned>(bytes),
       static_cast<long long>(hold), akfDropped_.load(), akfRetries_.load());
  // akfEnteredMs_ is kept, so freezeState() still tells when the last freeze began.
  awaitingKeyframe_ = false;
  akfDropped_ = 0;
  akfRetries_ = 0;
  send({{"type", "viewer-freeze-exit"},
        {"target", "primary"},
        {"displayId", -1},
        {"recoveredAtMs", clock_.wallMs()},
        {"holdMs", hold}});
  std::lock_guard lock(freezeCauseMutex_);
  freezeCause_.clear();
  return true;
}

// Active entries for displays 1 and 3 give 0xa. The mask is built in a local and stored once, so
// other threads do not see it half built.
void KeyframeRecovery::updateSubAkfMask(const SubDisplayRuntimeMap& runtimes) {
  uint16_t mask = 0;
  for (const auto& [slot, runtime] : runtimes) {
    if (runtime.akfActive && runtime.displayIndex < kMaskDisplays) {
      mask = static_cast<uint16_t>(mask | (1u << runtime.displayIndex));
    }
  }
  subAkfMask_ = mask;
}

// The entry and request times can stay, as they are read only while akfActive is set and
// enterSubAkf() stamps them anew. The mask is not refreshed here; updateSubAkfMask() has to
// follow.
void KeyframeRecovery::resetRecoveryFields(SubDisplayRuntime& runtime) {
  runtime.akfActive = false;
  runtime.akfRetries = 0;
  runtime.lastPacketMs = 0;
  runtime.softBudgetDone = false;
  runtime.hardBudgetDone = false;
  runtime.firstFinalizeLogged = false;
}

void KeyframeRecovery::enterSubAkf(SubDisplayRuntimeMap& runtimes, uint8_t slot,
                                   const char* cause) {
  auto it = runtimes.find(slot);
  // A repeated break keeps the first entry time, so it cannot push the soft and hard budgets back.
  // An unknown slot is ignored.
  if (it == runtimes.end() || it->second.akfActive) return;
  SubDisplayRuntime& r = it->second;
  const int64_t now = nowMs();
  r.akfActive = true;
  r.akfEnteredMs = now;
  r.akfLastRequestMs = now;
  r.akfRetries = 0;
  r.softBudgetDone = false;
  r.hardBudgetDone = false;
  r.firstFinalizeLogged = false;
  updateSubAkfMask(runtimes);
  subAkfLastEnterMs_ = now;
  const char* causeText = orUnknown(cause);
  QLOG(1, kTag, "SUB-AKF enter: logicalId=%u display=%u source=FEC cause=%s mask=0x%x",
       static_cast<unsigned>(slot), static_cast<unsigned>(r.displayIndex), causeText,
       static_cast<unsigned>(subAkfMask_.load()));
  send({{"type", "viewer-freeze-enter"},
        {"source", "FEC"},
        {"cause", causeText},
        {"target", "secondary"},
        {"displayId", r.displayIndex},
        {"enteredAtMs", clock_.wallMs()}});
}

void KeyframeRecovery::onSubRefChainBreak(SubDisplayRuntimeMap& runtimes, uint8_t slot,
                                          const RefChainBreakInfo& info, bool first) {
  // Unlike on the primary display, later breaks are neither counted nor logged.
  if (!first) return;
  if (hooks_.subReceiver) {
    if (FrameReceiver* receiver = hooks_.subReceiver(slot)) receiver->setExtAwaiting(true);
  }
  enterSubAkf(runtimes, slot, breakCauseName(info.cause));
}

// The three checks are independent and share one elapsed value: a tick that comes after every
// limit can send three requests and reset the receiver twice. Each step stamps the request time,
// which puts off the next plain retry.
void KeyframeRecovery::tickSubAkf(SubDisplayRuntimeMap& runtimes) {
  if (runtimes.empty()) return;
  const int64_t now = nowMs();
  const auto receiverOf = [this](uint8_t slot) -> FrameReceiver* {
    return hooks_.subReceiver ? hooks_.subReceiver(slot) : nullptr;
  };
  for (auto& [slot, r] : runtimes) {
    if (!r.akfActive) continue;
    const int64_t elapsed = now - r.akfEnteredMs;
    const int displayIndex = r.displayIndex;
    if (now - r.akfLastRequestMs >= kRetryIntervalMs) {
      FrameReceiver* receiver = receiverOf(slot);
      if (!receiver || !receiver->idrHoldActive("sub-akf-retry")) {
        r.akfLastRequestMs = now;
        ++r.akfRetries;
        QLOG(1, kTag, "SUB-AKF retry: logicalId=%u display=%u retries=%u elapsed=%lldms",
             static_cast<unsigned>(slot), static_cast<unsigned>(displayIndex), r.akfRetries,
             static_cast<long long>(elapsed));
        requestKeyframe(displayIndex, "sub-akf-retry");
      } else {
        // A hold uses up the interval here, so the next attempt is a full kRetryIntervalMs away,
        // unlike in retryPrimaryAkf().
        r.akfLastRequestMs = now;
      }
    }
    if (elapsed >= kSubSoftBudgetMs && !r.softBudgetDone) {
      // Marked done even when the slot has no receiver, so this step runs once per freeze; the
      // keyframe is requested either way.
      r.softBudgetDone = true;
      if (FrameReceiver* receiver = receiverOf(slot)) {
        QLOG(1, kTag, "SUB-AKF soft-budget reset: logicalId=%u display=%u elapsed=%lldms",
             static_cast<unsigned>(slot), static_cast<unsigned>(displayIndex),
             static_cast<long long>(elapsed));
        receiver->reset();
      }
      r.akfLastRequestMs = now;
      ++r.akfRetries;
      requestKeyframe(displayIndex, "sub-soft-budget");
    }
    // The last escalation: if it does not help, the freeze goes on with plain retries.
    if (elapsed >= kSubHardBudgetMs && !r.hardBudgetDone) {
      r.hardBudgetDone = true;
      QLOG(1, kTag,
           "SUB-AKF hard-budget escalation: logicalId=%u display=%u elapsed=%lldms retries=%u "
           "(session intact, second decoder reset)",
           static_cast<unsigned>(slot), static_cast<unsigned>(displayIndex),
           static_cast<long long>(elapsed), r.akfRetries);
      if (FrameReceiver* receiver = receiverOf(slot)) receiver->reset();
      r.akfLastRequestMs = now;
      ++r.akfRetries;
      requestKeyframe(displayIndex, "sub-hard-budget");
    }
  }
}

void KeyframeRecovery::onSubDisplayFrame(SubDisplayRuntimeMap& runtimes, uint8_t slot,
                                         uint8_t displayIndex, FinalizedFrame&& frame) {
  if (auto it = runtimes.find(slot); it != runtimes.end()) {
    SubDisplayRuntime& r = it->second;
    if (r.akfActive && !r.firstFinalizeLogged) {
      r.firstFinalizeLogged = true;
      QLOG(1, kTag,
           "SUB-AKF first-finalize-after-enter: logicalId=%u display=%u isKeyframe=%d "
           "frameSize=%zu elapsed=%lldms",
           static_cast<unsigned>(slot), static_cast<unsigned>(r.displayIndex),
           frame.keyframe ? 1 : 0, frame.bytes.size(),
           static_cast<long long>(nowMs() - r.akfEnteredMs));
    }
    // Ends the freeze before the frame is handed on, so the mask is already updated when the hook
    // gets the keyframe.
    if (frame.keyframe && r.akfActive) onSubAkfRecovered(runtimes, slot);
  }
  if (hooks_.subViewerFrame) {
    // Frames are passed on even for a slot without an entry or still frozen. The pointer refers to
    // the caller's frame and is valid only as long as that buffer.
    hooks_.subViewerFrame(slot, displayIndex, frame.bytes.data(),
                          static_cast<unsigned>(frame.bytes.size()), frame.keyframe, frame.width,
                          frame.height);
  }
}

void KeyframeRecovery::onSubAkfRecovered(SubDisplayRuntimeMap& runtimes, uint8_t slot) {
  auto it = runtimes.find(slot);
  if (it == runtimes.end() || !it->second.akfActive) return;
  SubDisplayRuntime& r = it->second;
  const int64_t elapsed = nowMs() - r.akfEnteredMs;
  // A clock reading earlier than the entry stamp is reported as 0, not as a negative hold.
  const int64_t hold = elapsed > 0 ? elapsed : 0;
  r.akfActive = false;
  r.akfRetries = 0;
  // hardBudgetDone and firstFinalizeLogged may stay set: they are read only during a freeze, and
  // enterSubAkf() clears them.
  r.softBudgetDone = false;
  updateSubAkfMask(runtimes);
  QLOG(1, kTag, "SUB-AKF recovered: logicalId=%u display=%u holdMs=%lld mask=0x%x",
       static_cast<unsigned>(slot), static_cast<unsigned>(r.displayIndex),
       static_cast<long long>(hold), static_cast<unsigned>(subAkfMask_.load()));
  send({{"type", "viewer-freeze-exit"},
        {"target", "secondary"},
        {"displayId", r.displayIndex},
        {"recoveredAtMs", clock_.wallMs()},
        {"holdMs", hold}});
}

std::string KeyframeRecovery::freezeCause() const {
  std::lock_guard lock(freezeCauseMutex_);
  return freezeCause_;
}

// The fields are loaded one by one, so a freeze that starts or ends meanwhile can mix old and new
// values. The cause, and with it the mutex, is read only while the flag is up.
FreezeState KeyframeRecovery::freezeState() const {
  FreezeState state;
  state.awaitingKeyframe = awaitingKeyframe_.load();
  state.akfEnteredMs = akfEnteredMs_.load();
  state.subAkfMask = subAkfMask_.load();
  state.subAkfLastEnterMs = subAkfLastEnterMs_.load();
  if (state.awaitingKeyframe) state.freezeCause = freezeCause();
  return state;
}

}  // namespace quendix::viewer
