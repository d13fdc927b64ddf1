#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channels/AudioCapture.h"
#include "foundation/LogLimit.h"
#include "host/FeedbackReader.h"
#include "host/HostSeams.h"
#include "host/HostSession.h"
#include "host/ViewerArbiter.h"
#include "host_send/ProbePlan.h"
#include "host_send/RepairService.h"
#include "platform/AudioDevice.h"
#include "platform/Clock.h"
#include "platform/Env.h"
#include "platform/InputBlock.h"

// content classes and resolution
#include "host_capture/ContentClass.h"
#include "host_capture/ResManager.h"
#include "host/ViewerScreen.h"

namespace quendix::host {

// Durations of the host's one-shot threads, in ms; tests shorten them.
struct HostTimings {
  int32_t targetWaitTries = 100;  // endpoint thread: tries for the pipeline to attach
  int32_t targetWaitStepMs = 20;
  int32_t stunTimeoutMs = 1000;
  int32_t endpointResendMs = 2000;  // "udp-endpoint" again when no ack came
  int32_t endpointResends = 3;
  int32_t routeVerifyMs = 6000;  // how long a claimed route may take to answer its nonce
  int32_t routeCheckSpacingMs = 200;       // nonces to claimed routes while verifying
  int32_t routeConsentIntervalMs = 2000;   // a fresh nonce (and host hello) to the route in use
  // No nonce back for this long: the route is dropped. The consent expiry of connectivity checks:
  // a congested path delays or drops checks for seconds at a time and still carries the video.
  int32_t routeConsentLapseMs = 30000;
  int32_t probeRestartDelayMs = 500;
  int32_t probeInitialIdrGuardMs = 1500;
  int32_t probePingCount = 3;
  int32_t probePingSpacingMs = 50;
  int32_t probePingWaitMs = 1000;
  int32_t probePauseDrainMs = 200;
  int32_t probeBurstSpacingUs = 200;
  int32_t probeSustainDelayMs = 50;
  int32_t probeTimeoutMs = 2000;
};

struct HostServerOptions {
  platform::Clock* clock = nullptr;        // default: the system clock
  const platform::Env* env = nullptr;      // default: the process environment
  EndpointDiscovery* discovery = nullptr;  // none: no announcement
  HostTimings timings;
  // Replaces the real interruptible sleep of the one-shot threads (tests on a fake clock);
  // returns false when the server is going away.
  std::function<bool(int64_t ms)> sleeper;
  // Replaces the yielding busy wait between probe datagrams.
  std::function<void(int64_t untilUs)> spinUntil;
};

// The display inventory entry's position-based key, the registry's record per display.
struct RegistryEntry {
  int32_t captureId = -1;
  int32_t display = -1;
  int32_t refCount = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
};

struct RegistryLookup {
  RegistryEntry entry;
  bool found = false;
};

struct DisplayAcquireResult {
  int32_t captureId = -1;
  int32_t display = -1;
  int32_t width = 0;
  int32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
  bool created = false;
};

// The viewer's bandwidth probe datagram: marker, phase, index, total, burst, 0xAA filler.
struct ProbePacket {
  static constexpr uint8_t kMarker = 0xFE;
  static constexpr size_t kBytes = 1232;
  static constexpr uint8_t kPhaseBurst = 1;
  static constexpr uint8_t kPhaseSustained = 2;
  static void write(std::array<uint8_t, kBytes>& out, uint8_t phase, uint16_t index, uint16_t total,
                    uint16_t burst);
};

// The probe plan (`planProbe`, `planProbeAtRate`, `probePhaseName`): host_send/ProbePlan.h.

// The devices an input block switched off, kept in a file while the block lasts so that a
// process that ends without unblocking leaves a way back: the next start switches them on.
struct InputBlockRecord {
  std::string display;
  std::vector<platform::InputDeviceRecord> devices;
  std::optional<bool> dpmsWasEnabled;  // set while the blank screen holds DPMS changed
};
[[nodiscard]] std::string formatInputBlockRecord(const InputBlockRecord& record);
// Null with the reason in `error` for anything but a well-formed record (bounded: at most 256
// devices, names of at most 256 bytes).
[[nodiscard]] std::optional<InputBlockRecord> parseInputBlockRecord(std::string_view text,
                                                                    std::string& error);
// "input-block.json" in the service's runtime folder; empty when that folder is refused.
[[nodiscard]] std::string defaultInputBlockRecordPath();
// At start-up: switches on the devices of `display` that a record left behind lists, then
// deletes the record. A malformed record is logged and deleted; a record of another display
// is left for that display's service. Returns how many devices were switched on.
int recoverHostInputBlock(const std::string& display, const std::string& recordPath = {});

// "<folder>/quendix_YYYYMMDD_HHMMSS.mp4" in local time: the file of a new recording.
std::string recordingFileIn(const std::string& folder);

// The viewers of the host: one HostSession per viewer, the registry of shared display captures
// and the one-shot threads that announce endpoints and probe paths.
//
// Locks, outermost first: registryMutex_, sessionsMutex_ (recursive), then a session's
// CongCtrl. Callbacks run without registryMutex_; the sessions lock may be held while a message
// is sent, so peer sends must not block. One-shot threads register with a counter that the
// destructor waits for, and sleep interruptibly, so none outlives the server.
class HostServer {
 public:
  // The slots fired by this class; the others exist for the host process.
  struct Callbacks {
    std::function<void(const std::string& sid)> onSessionRemoved;  // 1
    std::function<void(const std::string& sid, const std::string& profile, int32_t tier,
                       double mbps, int32_t rttMs)>
        onProfileInfo;                                                                      // 2
    std::function<void(const std::string& text)> onHostError;                               // 5
    std::function<void(const std::string& sid, const std::string& reason)> onSessionError;  // 6
    std::function<void(uint32_t epoch)> onBootstrapReady;                                   // 11
    std::function<void(const std::string& sid, uint32_t epoch)> onDesktopTransitionReady;   // 12
    // The last viewer left, the user asked to lock then, and the lock failed (`error`: why).
    std::function<void(const std::string& error)> onWorkstationLockFailed;
  };

  HostServer(CaptureApi& capture, HostServerOptions options = {});
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  Callbacks callbacks;  // set before the first session

  // --- sessions (HostServer.cpp)
  // A new session for an approved viewer, with its governor whose onApply reaches the primary
  // target's pending sender policy. False when the id is taken.
  bool createSession(const std::string& sid, std::shared_ptr<HostPeerLink> peer,
                     const ViewerPermissions& permissions, const std::string& viewerName = "");
  bool hasSession(const std::string& sid) const;
  // Runs `fn` on the session under the sessions lock; false when it is missing.
  bool withSession(const std::string& sid, const std::function<void(HostSession&)>& fn);
  // Stops the stream, removes the session and fires onSessionRemoved.
  void handleSessionDisconnect(const std::string& sid);
  void disconnectSession(const std::string& sid) { handleSessionDisconnect(sid); }
  void stopAllSessions();
  [[nodiscard]] size_t sessionCount() const;

  // --- streaming start (HostStreaming.cpp)
  void startStreaming(const std::string& sid, bool isRestart);
  [[nodiscard]] int32_t chooseDisplay();
  // A keyframe went out to the target `targetSid` (the capture's keyframe-sent report, on a
  // capture thread): the session's governor is told, so recovery windows and the startup stage
  // follow what the encoder really sent. Unknown targets are ignored.
  void onIdrConfirmed(const std::string& targetSid, uint32_t bytes, const std::string& reason);

  // --- display registry (DisplayRegistry.cpp)
  DisplayAcquireResult registryAcquire(int32_t display);
  void registryRelease(int32_t display, const std::function<void(int32_t)>& onStop = {});
  RegistryLookup registryLookup(int32_t display) const;
  void registryForget(int32_t display, int32_t expectedCaptureId);
  bool registryPromoteSecondary(const DisplayInfo& info);
  void registryDrain();
  void addSharedSecondary(int32_t display, int32_t captureId);

  // --- endpoint announcement and route (UdpEndpoint.cpp)
  void startUdpEndpointThread(const std::string& sid);
  // "udp-endpoint-ack": the viewer's claimed route. Only unicast IPv4 with a port is taken, and
  // only for the current epoch (when the ack carries one); it is used once a nonce sent to it
  // comes back ("udp-route-check"). Relay routes, which the relay proved, are taken at once.
  // False when refused.
  bool onUdpEndpointAck(const std::string& sid, const nlohmann::json& ack, bool relay = false);
  // "udp-route-check": a nonce sent to a claimed route proves it (routeProven); one sent to the
  // route in use renews its consent. False when the nonce is none of ours.
  bool onUdpRouteCheck(const std::string& sid, const nlohmann::json& message);
  // The claimed route `from` answered: it becomes ready, the target is aimed at it, the RTT
  // echo and the startup probe start.
  void routeProven(const std::string& sid, const platform::SocketAddress& from);

  // --- probing (HostProbe.cpp)
  bool startProbe(const std::string& sid, int32_t phase);
  // "rtt-pong": one RTT sample from the echoed hostTime.
  void onRttPong(const std::string& sid, const nlohmann::json& pong);
  // The viewer's "rtt-ping" (it asks whether the host still answers): "rtt-pong" with its seq.
  void answerRttPing(const std::string& sid, const nlohmann::json& ping);
  // "probe-response": the result for the governor; answered with "probe-ack".
  void onProbeResponse(const std::string& sid, const nlohmann::json& response);

  // --- RTT and profile (HostProfile.cpp)
  void startRttEcho(const std::string& sid);
  // One echo: the host's own send time of the echoed token and the viewer's clock.
  void onRttSample(const std::string& sid, uint64_t sentMs, uint64_t viewer);
  void sendProfileInfo(const std::string& sid, const std::string& reason, bool force);
  // "congestion-feedback": the governor's input fields from the viewer's report.
  void onCongestionFeedback(const std::string& sid, const nlohmann::json& feedback);

  // --- stop, disconnect, rebuild; heartbeat and diagnostics (HostLifecycle*.cpp)
  LifecycleHooks lifecycleHooks;      // set before the first session
  LifecycleOptions lifecycleOptions;  // set before the first session
  // Stops one session's stream in seven logged stages; the session stays in the map.
  void stopSession(const std::string& sid, StopMode mode);
  // Takes the session out of the server, joins its workers, closes its peer.
  void removeSession(const std::string& sid);
  // Restarts the listed sessions' pipelines after a pause (which the server's end cuts short),
  // re-attaches or finalises a pending recording and restarts further displays.
  void rebuildPipelines(const std::vector<std::string>& rebuildList,
                        const std::vector<std::string>& multiMonitorList);
  // "switch-screen": the session's route is reset and its pipeline rebuilt on `display`.
  // False when the session or the display is unknown, or nothing changes.
  bool switchScreen(const std::string& sid, int32_t display);
  // Ends the host's input block and blank screen when they are on.
  void unblockHostInput();
  std::atomic<bool> hostInputBlocked{false};  // set by blockInput
  std::atomic<bool> blankScreenOn{false};     // set by blankScreen
  void startHeartbeatThread(const std::string& sid);
  void startDiagPoller(const std::string& sid);
  // The bodies' single passes, for tests that drive them without threads. diagPass returns
  // false when the poller must end.
  void heartbeatPass(const std::string& sid);
  bool diagPass(const std::string& sid, uint32_t generation);
  void logPipelineState(const PipelineStateRecord& record);
  // Arms the PIPELINE-STATE ticks: after a probe result or time-out, after a display switch.
  void armPostProbeTicks(const std::string& sid);

  // --- cadence policy, recovery transactions (HostCadence.cpp, HostRecovery.cpp)
  // Sets the cadence rate of each display target of the session from activity, pressure, tier
  // and caps; a null trigger prints "?". Does nothing until the session has a grant.
  void applyDisplayCadence(const std::string& sid, const char* trigger);
  // Cadence inputs. The grant is every decision the governor applies (`isLan`: its path is not
  // WAN). Activity: an input event on `displayIndex` (-1 = the main display; keys go to the
  // display of the last pointer event) keeps it active for 1.5 s. Presentation caps come from
  // "congestion-feedback"'s "displayPresentation" entries. Sender pressure is the heartbeat's.
  void noteSessionGrant(const std::string& sid, const ApplyDecision& decision, bool isLan);
  void noteDisplayActivity(const std::string& sid, int32_t displayIndex, bool pointer);
  void notePresentationCaps(const std::string& sid, const nlohmann::json& feedback);
  // `targetId` is the session id for the main display or a further display's target id.
  void noteSenderPressure(const std::string& sid, const std::string& targetId, bool pressure);
  // The heartbeat's sender-limited rule for each target of the session, before the policy
  // runs: more than one pre-encode skip per second since the last check, or a frame that
  // waited over 30 ms in the queue.
  void refreshSenderPressure(const std::string& sid);
  // The repair-served report of a capture (after an accepted NACK): counts repairs of the open
  // recovery transaction's keyframe. `flag`: the viewer asked for the whole frame.
  void onRepairServed(const std::string& targetId, uint16_t frameSeq, bool flag);
  // Seams to the capture's cadence setter and a target's recovery cache; unset, the process's
  // capture registry is used.
  std::function<void(int32_t captureId, const std::string& targetId, uint32_t fps)>
      setTargetCadence;
  struct RecoveryCacheInfo {
    uint16_t lastRecoveryIdrSeq = 0;
    int64_t lastRecoveryIdrMs = 0;
  };
  std::function<std::optional<RecoveryCacheInfo>(int32_t captureId, const std::string& targetId)>
      recoveryCacheInfo;

  // --- further displays, permissions and audio (HostMultiMonitor.cpp, HostPermissions.cpp)
  // Starts (or restarts) the further displays of a streaming session: up to three, logical ids
  // 1..3 in inventory order, sending through the primary target's socket.
  void startMultiMonitor(const std::string& sid);
  // Releases every further display of the session ("display-feed-state" "session-stopped").
  void stopSecondaryTargets(const std::string& sid);
  void releaseSecondaryCapture(const std::string& sid, const SecondaryDisplayTarget& target);
  void clearMultiMonitorStartInFlight(const std::string& sid);
  // Answers a viewer NACK that names a further display ("displayIndex" of one of the
  // session's further displays) from that target's recovery cache into its queue. kUnknownDisplay
  // when the session streams no such display.
  RepairService::Outcome serveFurtherDisplayNack(const std::string& sid, RepairService& repair,
                                                 const nlohmann::json& nack);

  // The host's input block opens its connection to the display here; empty: XInput 2 (tests
  // stand in devices that refuse to be detached or that come and go). HostInputBlock.cpp.
  std::function<std::unique_ptr<platform::InputBlock>(const std::string& display,
                                                      std::string& error)>
      openInputBlock;

  // --- the host's input block and blank screen (HostInputBlock.cpp)
  // "block-input" / "blank-screen" {"enable"} from the session's viewer, taken only while the
  // session may control input. The block switches off the host's physical keyboards and mice
  // (injected input goes on); the blank keeps the monitors off by DPMS. Each lasts while some
  // session that asked for it may control input: it ends with the last such request's "enable"
  // false, its input being revoked, its session leaving, or the server stopping. Call without
  // the sessions lock.
  void blockInput(const std::string& sid, bool on);
  void blankScreen(const std::string& sid, bool on);
  // The X display both act on; empty: $DISPLAY. The block's record file; empty: the default.
  std::string controlsDisplay;
  std::string inputBlockRecordPath;
  int32_t controlsRefreshMs = 500;  // how often the threads switch devices and monitors off again
  // Once Ctrl+Alt+End ended a block at the host, "block-input" and "blank-screen" are refused
  // from every viewer until the host's user allows them again; the callback (set before the
  // first session; any thread, may be under host locks) tells the host's GUI either way.
  std::atomic<bool> inputBlockEscaped{false};
  std::function<void(bool escaped)> onInputBlockEscapeChanged;
  void allowInputBlockAgain();
  // A block whose every asking viewer has been silent this long ends (a viewer that vanished).
  int32_t blockViewerSilenceMs = 4000;
  // Any message from the viewer: it is still there.
  void noteViewerHeard(const std::string& sid);

  // --- permissions and audio (HostPermissions.cpp, HostAudio.cpp)
  // Each toggle inverts one switch of the session under the sessions lock, tells the viewer
  // (when it has a peer) and fires onPermissionsChanged. Unknown ids change nothing.
  void toggleInputControl(const std::string& sid);
  void toggleVideo(const std::string& sid);
  void toggleAudio(const std::string& sid);
  void toggleFileTransfer(const std::string& sid);
  // Slot 4: (sid, inputAllowed, videoPaused, audioMuted, fileTransferAllowed) after a change.
  // Fired with the sessions lock held: it must only post.
  std::function<void(const std::string& sid, bool inputAllowed, bool videoPaused, bool audioMuted,
                     bool fileTransferAllowed)>
      onPermissionsChanged;
  // Attaches and detaches every streaming session's sound to match its switches.
  void reconcileAudio();
  // "request-audio": the session wants sound from `deviceId`, which is taken only when it names
  // an output (sink) of this host; otherwise the default output's sound is captured. The shared
  // capture is created when none runs; a running one keeps its device.
  void requestAudio(const std::string& sid, const std::string& deviceId);
  // "stop-audio" and a final session stop. The last viewer's leaving stops the shared capture
  // (after the sessions lock is released).
  void stopSessionAudio(const std::string& sid);
  // Detaches every viewer and stops the shared capture; before any sender queue goes away.
  void stopAudioCapture();
  // "audio-devices" with the host's outputs, to the session's viewer.
  void sendAudioDevices(const std::string& sid);
  // "display-feed-state" to the session's viewer; callers hold the sessions lock.
  void sendDisplayFeedState(HostSession& s, const std::string& sid, int32_t displayIndex,
                            const std::string& state, const std::string& reason);
  [[nodiscard]] bool audioCaptureActive() const;
  // Seams: the shared capture, the host's outputs and a target's pause switch; unset, the
  // sound server and the process's capture registry are used.
  std::function<std::unique_ptr<channels::AudioCapture>()> makeAudioCapture;
  std::function<std::vector<platform::AudioEndpoint>()> listAudioOutputs;
  std::function<void(int32_t captureId, const std::string& targetId, bool paused)> setTargetPaused;

  // --- cursor shapes, content classes, resolution, recording (HostCursor*.cpp, HostResolution.cpp,
  // HostRecording.cpp) Stops the recording this server started (its capture's, or the one parked
  // during a display switch) and finalises its file. Host server thread; takes no session lock.
  void stopRecording();

  // --- relay routes (HostRelay.cpp)
  // "congestion-feedback" straight from the data channel's text (FeedbackReader.h), without a
  // JSON tree: false when the text is not a well-formed feedback. In HostProfile.cpp.
  bool onCongestionFeedbackText(const std::string& sid, std::string_view text);
  void onCongestionFeedbackFields(const std::string& sid, const FeedbackFields& fields);
  // The adaptation's own tick while no report comes (the heartbeat calls it once a second).
  void onPathTick(const std::string& sid);
  PathAction adaptPathLocked(HostSession& s, const std::string& sid, int64_t now, PathSample sample,
                             uint32_t queueAgeMs);
  void logPathState(HostSession& s, const std::string& sid, int64_t now, const PathView& view,
                    const RttEstimate& rtt);
  void carryOutPathAction(HostSession& s, const std::string& sid, int64_t now,
                          const PathAction& action, const PathView& view, const PathSample& sample,
                          const RttEstimate& rtt);
  // Hands the relay's signaling messages ("relay-allocate") to the server; set by the host
  // process before the first session. Unset: no relay is asked for.
  std::function<void(const nlohmann::json& message)> sendRelayControl;
  // Whether the viewer `sid` may be reached at the source of its direct-route datagrams; false
  // leaves the route unused. Unset: every source is taken. Set by the host process before the
  // first session; called on a route thread, never under the sessions' lock.
  std::function<bool(const std::string& sid, const platform::SocketAddress& from)>
      udpSourceAllowed;
  // Whether the viewer `sid` is on this machine (observed at one of its addresses). A viewer
  // elsewhere may not name this host's own addresses, loopback included, as its route: they are
  // never checked. Unset: every viewer counts as local. Set by the host process before the
  // first session; called on the thread of the viewer's messages, never under the sessions'
  // lock.
  std::function<bool(const std::string& sid)> viewerOnThisMachine;
  // This host's own IPv4 addresses (host byte order) besides loopback; unset: its interfaces'.
  std::function<std::vector<uint32_t>()> ownAddresses;
  // True for loopback, one of ownAddresses() and the public address STUN gave a session.
  [[nodiscard]] bool isOwnAddress(uint32_t ip);
  // Checks one claimed address gets without an answer before it is checked no more (per
  // session), and how many addresses a session keeps that count for.
  static constexpr int32_t kMaxUnansweredRouteChecks = 10;
  static constexpr size_t kMaxCheckedRoutes = 16;
  // Asks the signaling server for a UDP relay to the viewer `sid`, once per session: when the
  // host has no endpoint of its own to announce, or the viewer's direct route never answered.
  void requestRelay(const std::string& sid, const char* reason);
  // "udp-relay-offer" for one of our viewers ("viewerId", "hostTokenHex"): the target socket
  // is bound to the allocation with hellos, kept alive, and, when the host announced nothing
  // yet, the relay's address is announced as the host's endpoint. False when refused.
  bool onUdpRelayOffer(const nlohmann::json& offer);
  // "udp-relay-bound" forwarded from the viewer: its side of the current allocation is bound,
  // so the relay becomes the session's (trusted) route unless a direct one is ready.
  bool onUdpRelayBound(const nlohmann::json& message);
  // A datagram that reached the target socket of `sid`: true when it is a relay control packet
  // (taken here; an acknowledgement of the current allocation from the relay ends the binding
  // hellos), false when it belongs to someone else.
  bool onRelayControlDatagram(const std::string& sid, std::span<const uint8_t> datagram,
                              const platform::SocketAddress& from);

  ViewerArbiter& arbiter() { return arbiter_; }

  // --- cursor shapes (HostCursor.cpp; types in HostCursor.h)
  // A capture's pointer report for `displayIndex` (the capture's frameData callback, on its
  // thread): position and kind to every viewer of the display, a changed image to the
  // cursor-capable ones (at most every 33 ms per display). Takes the sessions lock.
  void onCaptureFrameData(int32_t displayIndex, FrameData&& report);
  // The viewer's whole pointer state for its displays, then every image it shows, unthrottled.
  void resyncCursorShapes(const std::string& sid, const std::string& reason);
  // Arms each capture's background snapshot while a cursor-capable streaming viewer watches it.
  void updateCursorSnapshotInterest();
  // "viewer-capabilities": "cursorShapeV1" says whether the viewer takes images, sent over
  // `link` (null keeps the link it has). Turning capable re-arms the snapshots and resyncs.
  void onViewerCapabilities(const std::string& sid, const nlohmann::json& message,
                            std::shared_ptr<class CursorShapeLink> link);
  // "toggle-cursor" {show}: false stops the viewer's pointer messages and images; true resumes
  // them with a resync.
  void onToggleCursor(const std::string& sid, const nlohmann::json& message);
  // Forgets the display origins (the display layout changed); sessions lock taken.
  void resetCursorTracking();
  // Where cursor kinds and windows come from; replaces what was there.
  void setCursorSources(const struct CursorSources& sources);
  // Opens the XFixes kind source and the window probe on `display`, once.
  void openCursorSources(const std::string& display);
  static std::shared_ptr<class CursorShapeLink> cursorShapeLinkFor(
      std::shared_ptr<net::WebRtcPeer> peer);
  // Seam to the capture's snapshot switch; unset, the process's capture registry is used.
  std::function<void(int32_t captureId, bool armed)> setCursorSnapshotArmed;
  // A copy of the display's state (tests, diagnostics).
  struct CursorShapeState cursorShapeState(int32_t displayIndex) const;
  struct CursorKindState cursorKindState(int32_t displayIndex) const;

 private:
  struct CursorTracking& cursorLocked() const;
  bool isCursorOverViewerWindowLocked(int32_t x, int32_t y);
  bool isViewerProcessLocked(uint32_t pid);
  bool sessionShowsDisplay(const HostSession& s, int32_t displayIndex) const;
  mutable std::shared_ptr<struct CursorTracking> cursorTracking_;  // under sessionsMutex_

 public:
  // Server state the host process sets.
  bool recordingEnabled = false;
  std::string recordingPath;
  int32_t recordingDisplayIndex = -1;  // from the shared settings; -1 = the primary display
  int32_t pinnedDisplay = -1;
  bool managedBootstrap = false;
  uint32_t managedEpoch = 0;
  uint32_t activeTransitionEpoch = 0;
  bool secureDesktopOverride = false;

  struct InputGeometry {
    int32_t width = 0, height = 0, left = 0, top = 0;
  };
  InputGeometry inputGeometry() const;
  int32_t hostCaptureId() const;
  int32_t recordingCaptureId() const { return recordingCaptureId_.load(); }

 private:
  struct Detached;  // the one-shot threads' counter and wake-up, shared with them
  using SessionLock = std::unique_lock<std::recursive_mutex>;

  // Holds the session's primary target while a one-shot thread uses its socket or sender.
  class TargetLease {
   public:
    TargetLease(HostServer& server, const std::string& sid, int32_t captureId);
    ~TargetLease();
    TargetLease(const TargetLease&) = delete;
    TargetLease& operator=(const TargetLease&) = delete;
    explicit operator bool() const { return held_; }

   private:
    HostServer& server_;
    const std::string& sid_;
    bool held_ = false;
  };

  HostSession* findLocked(const std::string& sid) const;
  void stopStream(const std::string& sid);
  // Starts a one-shot thread that the destructor waits for; false once the server is going.
  bool spawn(std::function<void()> body);
  void countSelfDetachedWorker();
  bool sleepMs(int64_t ms);
  bool alive() const;
  void spinUntilUs(int64_t untilUs);
  int64_t nowMs() const { return clock_.steadyMs(); }
  void applyToTarget(const std::string& sid, const ApplyDecision& decision,
                     const std::string& reason);
  void carryOutProbeActions(const std::string& sid, const ProbeResultActions& actions,
                            const char* source);
  void sendStartMessages(HostSession& s, bool fallback, int32_t previousIndex);
  void failStart(const std::string& sid, bool isRestart, bool noDisplays);
  void udpEndpointThread(const std::string& sid);
  void routeVerifyThread(const std::string& sid);
  // Renews the direct route's consent while it is used; drops the route when it lapses.
  void routeConsentThread(const std::string& sid, uint32_t epoch);
  // An interruptible wait in real time, whatever sleeper the options set.
  bool realSleepMs(int64_t ms);
  void onRouteReady(const std::string& sid);
  void startupProbeResumeThread(const std::string& sid, int32_t phase, int32_t delayMs);
  void probePingThread(const std::string& sid, int32_t phase);
  void sendProbeBurst(const std::string& sid, double medianRttMs, int32_t phase);
  struct SustainContext;
  ProbePlan probePlanFor(const std::string& sid, double medianRttMs, int32_t phase);
  void probeWithoutRoute(const std::string& sid);
  bool prepareProbeLink(SustainContext& ctx, int32_t phase);
  void sendProbeBurstDatagrams(SustainContext& ctx);
  void probeSustainThread(std::shared_ptr<SustainContext> ctx);
  // What the video sent while a train beside it ran, on record for the answer.
  void recordProbeVideo(SustainContext& ctx);
  // After the train: the link back to the video (unless a newer burst owns it), the window shut.
  void endProbeTrain(SustainContext& ctx);

  // --- lifecycle members
  friend struct LifecycleTestAccess;
  void stopSessionAudioStage(const std::string& sid, StopMode mode, bool& stop);
  void finishPendingRecording();
  // Waits up to `ms` on the server's end; false when the server is going away.
  bool waitUnlessEnding(int64_t ms);
  void heartbeatThread(const std::string& sid, uint32_t generation);
  void diagPollerThread(const std::string& sid, uint32_t generation);
  // One of a session's two workers: where its thread, run flag and generation live, and its body.
  struct WorkerSlot {
    std::thread SessionWorkers::*worker;
    std::atomic<bool> SessionWorkers::*running;
    uint32_t SessionWorkers::*generation;
    void (HostServer::*body)(const std::string&, uint32_t);
  };
  void startSessionWorker(const std::string& sid, WorkerSlot slot);
  // Clears the run flags and wakes the workers; the threads are moved into `out`.
  static void signalWorkersLocked(HostSession& s, std::vector<std::thread>& out);
  static void takeSelfWorkers(HostSession& s, std::vector<std::thread>& out);
  void joinAll(std::vector<std::thread>& threads);
  // A session worker's body; when the worker let itself go while stopping its own session, the
  // rest of its run is counted with the one-shot threads, which the destructor waits for.
  void runSessionWorker(const std::function<void()>& body);
  std::mutex pipelineRebuildMutex_;
  PendingRecordingHandle pendingRecording_;  // under sessionsMutex_
  std::atomic<bool> ending_{false};

  // --- cadence and recovery members
  void setCadence(int32_t captureId, const std::string& targetId, uint32_t fps);
  std::optional<RecoveryCacheInfo> cacheInfo(int32_t captureId, const std::string& targetId);

  // --- further display members
  class MultiMonitorStartGuard;

  // --- permissions and audio members
  void firePermissionsChanged(const std::string& sid, const HostSession& s);
  // Adds the session as a target of the shared capture; false when its queue is missing.
  bool attachAudioLocked(const std::string& sid, HostSession& s);
  void pauseTarget(int32_t captureId, const std::string& targetId, bool paused);
  // Changes only under sessionsMutex_; stopped and destroyed after it is released.
  std::unique_ptr<channels::AudioCapture> audioCapture_;
  std::string audioCaptureDeviceId_;

  // --- cursor, content, resolution, recording members
  // A recording detached by a display switch, waiting for the next capture (or the stop).
  std::shared_ptr<class Recording> pendingRecording;

  // --- relay members
  void relayHelloThread(const std::string& sid, uint64_t allocationId, bool signedHellos);
  // Waits `ms` between binding hellos reading the target socket for the relay's answer (and
  // the viewer's punches of a claimed route) unless the RTT echo listener reads it. False when
  // the server stops.
  bool relayHelloWait(const std::string& sid, int32_t captureId, int64_t ms);
  // Input block (HostInputBlock.cpp): a start refused after the escape chord; whether some
  // viewer that asks for the block was heard from lately.
  bool refusedAfterEscape(const std::string& sid, const char* type);
  bool blockAskerHeard();

  // Lines that a viewer's messages cause: a few a second per viewer and kind, with the count
  // held back before in `suffix` (" suppressed=N" or ""). Any thread, with or without the
  // sessions lock (its own lock is a leaf).
  bool viewerLineAllowed(const std::string& sid, const char* kind, std::string& suffix);
  LogLimitTable<std::pair<std::string, std::string>> viewerLines_{4096, 1000 * 1000000LL, 10};
  // Sends "udp-endpoint" and repeats it (the input channel may drop it) until acknowledged.
  void announceEndpoint(const std::string& sid, int32_t captureId, const nlohmann::json& message,
                        uint32_t epoch);

  CaptureApi& capture_;
  platform::Clock& clock_;
  const platform::Env& env_;
  HostServerOptions options_;
  std::shared_ptr<Detached> detached_;

  mutable std::mutex registryMutex_;
  std::map<int32_t, RegistryEntry> displayRegistry_;
  std::map<int32_t, int32_t> sharedSecondaries_;

  int32_t hostCaptureId_ = -1;
  int32_t hostCaptureDisplay_ = -1;
  int32_t hostCaptureWidth_ = 0;
  int32_t hostCaptureHeight_ = 0;
  bool recordingDecided_ = false;
  int32_t recordingDisplay_ = -1;
  std::atomic<int32_t> recordingCaptureId_{-1};
  InputGeometry inputGeometry_;
  std::string resolutionOwnerSid_;
  bool resolutionApplied_ = false;
  bool resolutionPolicyAllowed_ = false;

  mutable std::recursive_mutex sessionsMutex_;
  std::condition_variable_any leaseCv_;  // a target lease was returned
  std::map<std::string, std::unique_ptr<HostSession>> sessions_;
  ViewerArbiter arbiter_;

  // --- lifecycle leftovers
 public:
  // A preserving stop's audio step: the session leaves the shared capture's targets and keeps
  // its request, so the reconcile after its restart attaches it again. The capture runs on.
  void detachSessionAudio(const std::string& sid);

 private:
  // Points the lifecycle hooks that default to the server's own steps at them. A member
  // initialiser: it runs after `lifecycleHooks` exists and before the constructor's body.
  bool installLifecycleDefaults();
  [[maybe_unused]] bool lifecycleDefaultsInstalled_ = installLifecycleDefaults();
  // Under sessionsMutex_: the session's route starts over for a rebuild (HostLifecycle.cpp).
  static void resetRouteForRebuild(HostSession& s);
  // --- end lifecycle leftovers

  // --- input block and blank screen members (HostInputBlock.cpp)
  // Ends the block and the blank when no session that may control input asks for them.
  void refreshHostControls();
  void startInputBlock(const std::string& sid);
  void startBlankScreen(const std::string& sid);
  // Each stops its thread through its lifecycle hook and logs; under controlsMutex_
  // (HostLifecycle.cpp).
  void endInputBlock();
  void endBlankScreen();
  // The hooks' defaults: the thread ends, the devices and monitors come back on.
  void stopInputBlockWorker();
  void stopBlankScreenWorker();
  bool installControlsHooks();
  [[nodiscard]] std::string controlsDisplayName() const;
  [[nodiscard]] std::string controlsRecordPath() const;
  // Starts and ends both; never held while the sessions lock is taken.
  std::mutex controlsMutex_;
  std::mutex controlsWakeMutex_;
  std::condition_variable_any controlsWake_;
  bool blankUnavailableLogged_ = false;  // under controlsMutex_
  // Declared after what their bodies use, so they are joined first.
  std::jthread inputBlockThread_;
  std::jthread blankScreenThread_;
  [[maybe_unused]] bool controlsHooksInstalled_ = installControlsHooks();

  // --- recording wiring (HostRecording.cpp)
 public:
  // Recordings' sound: each recording captures the loopback of output `deviceId` ("" = the
  // default output) on its own. For CaptureSetRecordingPcmSourceFactory.
  static std::function<std::unique_ptr<class PcmSource>()> recordingPcmSourceFactory(
      std::string deviceId = "");
  // recordingEnabled, recordingPath and recordingDisplayIndex from the shared settings
  // ("autoRecordSessions", "recordingSavePath", "recordingDisplayIndex"), applied at once to a
  // running server: a recording stops, starts or moves to the chosen display.
  void loadRecordingSettings();
  // The display recordings show: recordingDisplayIndex when attached, else the primary one.
  int32_t recordingTargetDisplay();

 private:
  // Points the stop, rebuild and shutdown paths' recording hooks at the capture's recording
  // calls and stopRecording; runs as the server is built, so every server has them.
  bool installRecordingHooks();
  // The first session's capture `captureId` of `display` was created: decides the recording
  // and starts it there when that display is the one to record. Called without the sessions
  // lock (it asks for the displays and starts the recording's sound); a start that fails
  // leaves the recording undecided for the next start.
  void startFirstRecording(int32_t captureId, int32_t display);
  // Starts the decided recording of `display` on `captureId` in `folder`; a failure is logged
  // and leaves the recording undecided. Without the sessions lock.
  bool startDecidedRecording(int32_t captureId, int32_t display, const std::string& folder);
  [[maybe_unused]] bool recordingHooksInstalled_ = installRecordingHooks();

  // --- content classes and resolution (HostContentPoller.cpp, HostResolution.cpp)
  // Declared last: the pollers are joined before the sessions they read go away.
 public:
  // Starts the session's content-class poller ("DDA stats poller") unless one runs. Call
  // without the sessions lock.
  void startDdaStatsPoller(const std::string& sid);
  // Stops and joins the session's poller (its class is kept for the next start); every
  // poller with the second form. Never with the sessions lock held.
  void stopDdaStatsPoller(const std::string& sid);
  void stopAllDdaStatsPollers();
  // One pass of the poller of generation `generation` at steady `nowMs`; false when that
  // poller must end. For tests that drive passes without the thread.
  bool ddaStatsPass(const std::string& sid, uint32_t generation, int64_t nowMs);
  [[nodiscard]] uint32_t ddaStatsGeneration(const std::string& sid) const;
  [[nodiscard]] ContentClassState contentClassState(const std::string& sid) const;
  int32_t ddaStatsPeriodMs = 500;
  bool ddaStatsThreads = true;  // false: a start arms the poller without its thread

  // "allowRemoteResolutionChange": viewers may change the host's display modes.
  void setResolutionPolicy(bool allowed);
  // "viewer-screen" and "restore-resolution" from the session's viewer.
  void onViewerScreen(const std::string& sid, const ViewerScreenRequest& request);
  void onRestoreResolution(const std::string& sid);
  // Puts back every display mode changed for a viewer; the lifecycle's restore hook.
  ResolutionResult restoreAllResolutions();
  // The displays' modes; unset, RandR on $DISPLAY is opened at the first use.
  std::function<std::unique_ptr<platform::DisplayModes>()> makeDisplayModes;

 private:
  struct ContentPollers;
  struct ContentPollersDeleter {
    void operator()(ContentPollers* p) const;
  };
  ContentPollers* makeContentPollers();
  void ddaStatsPollerThread(const std::string& sid, uint32_t generation,
                            std::shared_ptr<struct DdaStatsStop> stop);
  bool installResolutionHook();
  ResManager* resManagerLocked();  // under resolutionMutex_
  void rebuildForResolutionChange();
  nlohmann::json resolutionStateLocked(const HostSession& s, const std::string& sid,
                                       const ViewerScreenRequest* request,
                                       const std::string& reason, const std::string& error) const;
  std::mutex resolutionMutex_;  // before sessionsMutex_; serialises the ResManager
  std::unique_ptr<ResManager> resManager_;
  bool resolutionHookInstalled_ = installResolutionHook();
  std::unique_ptr<ContentPollers, ContentPollersDeleter> contentPollers_{makeContentPollers()};
};

}  // namespace quendix::host
