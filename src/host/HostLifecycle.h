#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "host_capture/CaptureTypes.h"
#include "host_capture/RecordingTypes.h"

namespace quendix::platform {
class Env;
class SessionLock;
}  // namespace quendix::platform

namespace quendix::host {

// How a session's stream is stopped: kPreserve when it is started again at once (rebuild,
// resolution owner leaving), kFinal when the viewer is going away.
enum class StopMode { kPreserve, kFinal };

// A recording taken out of its capture while the capture restarts; only the recording code
// knows what it holds.
using PendingRecordingHandle = std::shared_ptr<void>;

// What the session stop, disconnect and rebuild use of code that lives elsewhere (resolution
// manager, recording, cursor, further displays, audio, the host process's input-block and
// blank-screen threads). Every hook is optional: an unset one does nothing (or answers false).
// Set before the first session.
struct LifecycleHooks {
  std::function<void()> restoreAllResolutions;
  // Called with the sessions lock held; must not block.
  std::function<void()> updateCursorSnapshotInterest;
  std::function<void()> resetCursorTracking;  // called with the sessions lock held
  std::function<void()> stopRecording;
  std::function<bool(int32_t captureId)> captureIsRecording;
  std::function<PendingRecordingHandle(int32_t captureId)> captureDetachRecording;
  std::function<bool(int32_t captureId, PendingRecordingHandle)> captureAttachRecording;
  // Stops the recording's audio, then closes its file.
  std::function<void(PendingRecordingHandle)> finalizeRecording;
  // Further displays: sends "display-feed-state", moves the targets out and releases them.
  std::function<void(const std::string& sid)> stopSecondaryTargets;
  std::function<void(const std::string& sid)> startMultiMonitor;
  std::function<bool(const std::string& sid)> hasSecondaryTargets;  // sessions lock held
  // Audio: the final stop of one session; the detach of a preserve stop; every target
  // removed and the shared capture stopped (before any capture or queue is released).
  std::function<void(const std::string& sid)> stopSessionAudio;
  std::function<void(const std::string& sid)> detachSessionAudio;
  std::function<void()> stopSharedAudio;
  // The host process's threads (they end by their own stop token).
  std::function<void()> stopInputBlockThread;
  std::function<void()> disableBlankScreen;
  // The multi-display cadence policy, run by the heartbeat.
  std::function<void(const std::string& sid, const char* trigger)> applyDisplayCadence;
  // Capture statistics for the diagnostics (zero without the hook).
  std::function<CaptureStats(int32_t captureId)> captureStats;
  std::function<uint32_t(int32_t captureId, const std::string& sid)> preEncodeSkips;
  // Motion evidence for a target's encoder while its display's content class is motion.
  std::function<void(int32_t captureId, const std::string& sid, int64_t holdMs)> holdMotionHint;
  // The recording of a capture for the diagnostics (all zero without the hook or a recording).
  std::function<RecordingStatus(int32_t captureId)> recordingStatus;
  // "autoLockOnDisconnect"; default: a fresh AppSettings read.
  std::function<bool()> autoLockOnDisconnect;
  platform::SessionLock* sessionLock = nullptr;  // none: logind
};

struct LifecycleOptions {
  int32_t rebuildPauseMs = 1500;  // ends early when the server goes away
  int32_t heartbeatIntervalMs = 1000;
  int32_t diagIntervalMs = -1;  // -1: hostDiagIntervalMs of the rate configuration
  // With false the streaming start starts no heartbeat and no poller (tests that drive the
  // passes by hand).
  bool startWorkers = true;
};

class UdpSender;

// The per-target counters a diagnostics pass reports as differences since the last pass.
// `sender` tells which target they were taken from: a restarted target counts from 0 again.
struct DiagPrevious {
  uint64_t senderSerial = 0;  // UdpSender::serial of the sender the values are from; 0: none
  uint64_t dataBytes = 0;
  uint64_t parityBytes = 0;
  uint64_t repairBytes = 0;
  uint32_t sendErrors = 0;
  uint32_t preEncodeSkips = 0;
  uint32_t probeBlocked = 0;
  uint32_t slowSends = 0;
  uint32_t drops = 0;
  uint32_t gates[4] = {0, 0, 0, 0};
  uint32_t histogram[4] = {0, 0, 0, 0};
  uint32_t framesSent = 0;
  uint32_t keyframesSent = 0;
  uint32_t pFramesSent = 0;
};

// A session's heartbeat and diagnostics poller. Both wait on `wake` under `mutex` and are
// joined by the stop; a generation, counted up by each start, tells an old thread it has been
// replaced.
struct SessionWorkers {
  std::thread heartbeatWorker;
  std::atomic<bool> heartbeatRunning{false};
  uint32_t heartbeatGeneration = 0;
  std::thread diagWorker;
  std::atomic<bool> diagRunning{false};
  uint32_t diagGeneration = 0;
  std::mutex mutex;  // the heartbeat mutex; guards the run flags' changes for the waits
  std::condition_variable wake;
  // Pending PIPELINE-STATE ticks.
  int8_t postProbeTicks = 0;
  int8_t switchTicks = 0;
  bool wanStable = false;  // set when the startup settles on a WAN tier
  DiagPrevious diagPrev;
  // The same per further display, by target id.
  std::map<std::string, DiagPrevious> furtherDiagPrev;
};

// One PIPELINE-STATE line.
struct PipelineStateRecord {
  std::string event;
  std::string sid;
  int32_t display = -1;
  int32_t captureId = -1;
  uint32_t transportEpoch = 0;
  bool routeReady = false;
  bool stun = false;
  bool wan = false;
  bool ppRefresh = false;
  bool inFlight = false;
  uint32_t pendDepth = 0;
  uint32_t emaUs = 0;
  uint32_t peakUs = 0;
  uint32_t wbStreak = 0;
  uint32_t queueAgeMs = 0;
  uint32_t targetFps = 0;
  double linkMbps = 0;
  double probedMbps = 0;
  bool probing = false;
  uint32_t dPreEncSkip = 0;
  uint32_t dSendErr = 0;
};

// QUENDIX_PIPELINE_DEBUG_5S (else _1S) and QUENDIX_SENDER_BUSY_DEBUG_5S (else _1S): on unless
// the deciding value begins with "0".
[[nodiscard]] bool pipelineDebugEnabled(const platform::Env& env);
[[nodiscard]] bool senderBusyDebugEnabled(const platform::Env& env);
// Health names of the diagnostics: 0 "HEALTHY", 1 "STRESSED", any other "CONGESTED".
[[nodiscard]] const char* healthName(int32_t state);
// The "resolution-state" every viewer gets when the host's display modes are back (or never
// changed): `reason` and `error` say how the restore went.
[[nodiscard]] nlohmann::json restoredResolutionState(int32_t width, int32_t height, bool allowed,
                                                     const std::string& reason,
                                                     const std::string& error);
}  // namespace quendix::host
