#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/LogLimit.h"
#include "platform/Clock.h"
#include "receiver/FrameReceiverTypes.h"

namespace quendix::viewer {

class FrameReceiver;

// Why the primary display froze; the values travel in logs and "viewer-freeze-enter".
enum class AkfSource : int32_t {
  kFec = 0,
  kDecoder = 1,
  kDisplaySwitch = 2,
  kPipelineReset = 3,
};

// "FEC", "DECODER", "DISPLAY-SWITCH", "PIPELINE-RESET", any other value "unknown".
[[nodiscard]] const char* akfSourceName(int32_t source);
// "seq-gap-deliver", "finalize-unrecoverable", "nack-timeout", "hash-mismatch", else "none".
[[nodiscard]] const char* breakCauseName(BreakCause cause);

// One further display, keyed by its slot in the owner's map. The owner keeps the map under its
// receiver mutex; every KeyframeRecovery call that takes the map expects that mutex held.
struct SubDisplayRuntime {
  uint8_t slot = 0;
  uint8_t displayIndex = 0;  // the host's physical display
  bool akfActive = false;
  int64_t akfEnteredMs = 0;
  int64_t akfLastRequestMs = 0;  // last request, or a request skipped for a keyframe in flight
  uint32_t akfRetries = 0;
  int64_t lastPacketMs = 0;  // the display's last datagram (receiver wiring)
  bool softBudgetDone = false;
  bool hardBudgetDone = false;
  bool firstFinalizeLogged = false;
};
using SubDisplayRuntimeMap = std::map<uint8_t, SubDisplayRuntime>;

// Why the primary reference chain broke, counted here and taken by the diagnostics line.
struct BreakCounters {
  std::atomic<uint32_t> brkSeqGap{0};
  std::atomic<uint32_t> brkFinalize{0};
  std::atomic<uint32_t> brkNackTimeout{0};
  std::atomic<uint32_t> brkNoFecFail{0};
  std::atomic<uint32_t> finDistanceAge{0};
  std::atomic<uint32_t> finOverflow{0};
  std::atomic<uint32_t> finTickTimeout{0};
  std::atomic<uint32_t> finDistress{0};
};

// What the feedback message reports about freezes, read on the feedback thread.
struct FreezeState {
  bool awaitingKeyframe = false;
  int64_t akfEnteredMs = 0;
  uint16_t subAkfMask = 0;
  int64_t subAkfLastEnterMs = 0;
  std::string freezeCause;  // the primary's cause; empty unless awaitingKeyframe
};

// Freezes a display whose picture can no longer be decoded correctly, asks the host for a
// keyframe, repeats the request while none arrives and lifts the freeze on the first keyframe.
// PRIMARY-AKF covers the main display (display index -1); SUB-AKF runs per further display in
// its SubDisplayRuntime entry. The host hears "viewer-freeze-enter"/"viewer-freeze-exit" once
// per freeze. Every keyframe request of the viewer goes through requestKeyframe().
//
// Threads: the primary state is atomic and may be touched from the receive, decode and control
// worker threads; the freeze cause has its own mutex, released before anything is sent. The
// SUB-AKF calls run with the owner's receiver mutex held.
class KeyframeRecovery {
 public:
  struct Hooks {
    // The "control-recovery" channel (the owner falls back to "input"); dropped without a peer.
    std::function<void(const nlohmann::json&)> sendControl;
    // A peer exists and is connected; keyframe requests need both.
    std::function<bool()> peerConnected;
    // Receive thread, receiver mutex held: mark the primary receiver as awaiting a keyframe.
    std::function<void()> setPrimaryExtAwaiting;
    // Decode thread: takes the receiver mutex and asks the primary receiver's idrHoldActive.
    std::function<bool(const char* reason)> primaryIdrHoldActive;
    // Receive thread, receiver mutex held: drop every queued primary frame (counting each in
    // frameDrops) and set the decode queue depth to 0.
    std::function<void()> flushDecodeQueue;
    // Decode thread: ask for a decoder reset and wake the decode thread.
    std::function<void()> requestDecoderReset;
    // Receiver mutex held: the receiver of a further display's slot, or null.
    std::function<FrameReceiver*(uint8_t slot)> subReceiver;
    // Receive thread, receiver mutex held: hand a further display's frame to its window.
    std::function<void(int logicalId, int displayIndex, const uint8_t* data, unsigned size,
                       bool keyframe, int width, int height)>
        subViewerFrame;
  };

  static constexpr int64_t kRetryIntervalMs = 500;
  static constexpr int64_t kSubSoftBudgetMs = 3000;
  static constexpr int64_t kSubHardBudgetMs = 5000;
  static constexpr size_t kDecoderCauseMax = 79;

  // The clock must outlive the object.
  KeyframeRecovery(const platform::Clock& clock, Hooks hooks);
  KeyframeRecovery(const KeyframeRecovery&) = delete;
  KeyframeRecovery& operator=(const KeyframeRecovery&) = delete;

  // Back to idle at connect: no freeze, zero timestamps and counters, empty cause.
  void reset();

  // Any thread: sends "request-keyframe"; "displayIndex" only when >= 0, "reason" only when
  // given and not empty. Nothing without a connected peer; never retried here.
  void requestKeyframe(int displayIndex, const char* reason);

  // PRIMARY-AKF.
  // The entry clock: akfEnteredMs and akfLastRequestMs to now, dropped and retry counts to 0.
  // Callers run it before enterPrimaryAkf (display switch, pipeline reset).
  void markPrimaryAkfEntry();
  // Enter or refresh; only the transition from idle sends "viewer-freeze-enter". Either way the
  // freeze epoch moves on before the freeze shows: a keyframe queued before it ends no freeze.
  void enterPrimaryAkf(AkfSource source, const char* cause);
  // Receive thread, receiver mutex held: the primary receiver's chain-break binding. Every
  // break is counted; its "FEC-BREAK attr" line is rate-limited (kBreakLogIntervalNs, separately
  // for the break that starts a freeze and for the ones during it), the next line written
  // carrying " suppressed=N".
  void onPrimaryRefChainBreak(const RefChainBreakInfo& info, bool first);
  static constexpr int64_t kBreakLogIntervalNs = 250 * 1000000LL;
  // Decode thread: a decoder failure (stage name, result code).
  void enterDecoderAkf(const char* stage, int32_t code);
  // Decode thread, while awaitingKeyframe(): a request every 500 ms unless a keyframe is in
  // flight.
  void retryPrimaryAkf();
  // Decode thread, on taking a keyframe from the queue: ends the freeze when one is active and
  // sends "viewer-freeze-exit". True when a freeze ended.
  bool onPrimaryKeyframe(uint32_t width, uint32_t height, size_t bytes);
  // Decode path: a non-keyframe dropped while frozen.
  void noteDroppedWhileAwaiting() { akfDropped_.fetch_add(1, std::memory_order_relaxed); }

  // SUB-AKF; every call with the receiver mutex held.
  void enterSubAkf(SubDisplayRuntimeMap& runtimes, uint8_t slot, const char* cause);
  // The chain-break binding of a further display's receiver: on the first break, mark that
  // receiver as awaiting a keyframe and enter SUB-AKF with the cause's name.
  void onSubRefChainBreak(SubDisplayRuntimeMap& runtimes, uint8_t slot,
                          const RefChainBreakInfo& info, bool first);
  // Receive loop, every pass after the receivers' ticks: retries and the 3 s / 5 s budgets.
  void tickSubAkf(SubDisplayRuntimeMap& runtimes);
  // The frame binding of a further display's receiver.
  void onSubDisplayFrame(SubDisplayRuntimeMap& runtimes, uint8_t slot, uint8_t displayIndex,
                         FinalizedFrame&& frame);
  void onSubAkfRecovered(SubDisplayRuntimeMap& runtimes, uint8_t slot);
  // Bit n for each frozen display with physical index n < 16.
  void updateSubAkfMask(const SubDisplayRuntimeMap& runtimes);
  // A slot moved to another physical display: clears its recovery state before the caller
  // enters SUB-AKF with "topology-remap".
  static void resetRecoveryFields(SubDisplayRuntime& runtime);

  // Reads for the feedback and decode threads.
  [[nodiscard]] bool awaitingKeyframe() const { return awaitingKeyframe_.load(); }
  // Counts every entry and refresh of PRIMARY-AKF since construction (never reset, never 0
  // once a freeze began): which freeze a queued keyframe belongs to.
  [[nodiscard]] uint64_t freezeEpoch() const { return freezeEpoch_.load(); }
  [[nodiscard]] int32_t akfSource() const { return akfSource_.load(); }
  [[nodiscard]] int64_t akfEnteredMs() const { return akfEnteredMs_.load(); }
  [[nodiscard]] int64_t akfLastRequestMs() const { return akfLastRequestMs_.load(); }
  [[nodiscard]] uint32_t akfDropped() const { return akfDropped_.load(); }
  [[nodiscard]] uint32_t akfRetries() const { return akfRetries_.load(); }
  [[nodiscard]] uint16_t subAkfMask() const { return subAkfMask_.load(); }
  [[nodiscard]] int64_t subAkfLastEnterMs() const { return subAkfLastEnterMs_.load(); }
  [[nodiscard]] std::string freezeCause() const;
  [[nodiscard]] FreezeState freezeState() const;
  BreakCounters& breakCounters() { return breaks_; }

 private:
  void send(const nlohmann::json& message) const;
  void countBreak(const RefChainBreakInfo& info);
  int64_t nowMs() const { return clock_.steadyMs(); }

  const platform::Clock& clock_;
  const Hooks hooks_;

  std::atomic<bool> awaitingKeyframe_{false};
  std::atomic<uint64_t> freezeEpoch_{0};
  std::atomic<int32_t> akfSource_{0};
  std::atomic<int64_t> akfEnteredMs_{0};
  std::atomic<int64_t> akfLastRequestMs_{0};
  std::atomic<uint32_t> akfDropped_{0};
  std::atomic<uint32_t> akfRetries_{0};
  mutable std::mutex freezeCauseMutex_;
  std::string freezeCause_;
  std::atomic<uint16_t> subAkfMask_{0};
  std::atomic<int64_t> subAkfLastEnterMs_{0};
  BreakCounters breaks_;
  // Damaged or forged datagrams can break the chain dozens of times a second; the receiver
  // mutex guards both.
  LogLimit breakEntryLog_{kBreakLogIntervalNs};
  LogLimit breakLog_{kBreakLogIntervalNs};
};

}  // namespace quendix::viewer
