#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/HostLifecycle.h"
#include "host/HostSeams.h"
#include "host/SecondaryDisplayTarget.h"
#include "host_send/CongCtrl.h"
#include "host_send/PathAdaptation.h"
#include "host_send/RttEchoListener.h"
#include "host_send/SenderPressure.h"

namespace quendix::host {

// What the host's user approved for one connection request.
struct ViewerPermissions {
  bool allowInput = true;
  bool allowVideo = true;
  bool allowAudio = true;
  bool allowFileTransfer = true;
  bool extra = false;  // the fifth flag; nothing here reads it
};

// One viewer of the host. Every field another thread reads is guarded by the server's sessions
// lock; the server owns the session and deletes it after its threads have ended.
struct HostSession {
  HostSession(platform::Clock& clock, CongCtrlCallbacks callbacks)
      : congCtrl(clock, std::move(callbacks)) {
    congCtrl.attachPlanner(&pathAdaptation.planner());
  }
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // A reprobe that was never sent: no reading, so the planner asks again soon without backing
  // off. The owning server's lock is held.
  void dropReprobe(int64_t nowMs, std::string_view reason) {
    congCtrl.cancelReprobe(reason);
    pathAdaptation.noteReprobeSkipped(nowMs);
  }

  bool ppRefresh = false;
  std::string viewerId;
  std::string viewerName;  // reported as "ownerViewerName"
  std::string requestId;
  std::string deviceId;
  std::shared_ptr<HostPeerLink> peer;  // null until the peer exists
  std::string streamSid;
  std::atomic<bool> streaming{false};
  int32_t width = 0;
  int32_t height = 0;

  // The viewer's route: claimed by its "udp-endpoint-ack", used once verified.
  std::string viewerUdpAddress;
  uint16_t viewerUdpPort = 0;
  uint32_t transportEpoch = 0;
  bool routeReady = false;
  int64_t routeReadyMs = 0;  // steady ms; 0 = not ready
  bool relayRoute = false;   // the route is the relay's address
  bool desktopTransitionPending = false;
  uint32_t desktopTransitionEpoch = 0;
  bool desktopTransitionIdrSent = false;

  // The announced endpoint.
  uint16_t localPort = 0;
  std::string publicAddress;
  uint16_t publicPort = 0;
  std::atomic<bool> stun{false};
  bool endpointAcked = false;  // "udp-endpoint-ack" for the current epoch arrived
  // Routes the viewer's ack named; one becomes the route once the nonce sent to it comes back.
  std::vector<platform::SocketAddress> claimedRoutes;
  // Nonces sent to a claimed route or to the direct route in use (a few, newest last). The
  // route carries media only while one of them keeps coming back ("udp-route-check").
  struct RouteNonce {
    platform::SocketAddress route;
    std::array<uint8_t, 16> nonce{};
    int64_t sentMs = 0;  // steady ms
  };
  std::vector<RouteNonce> routeNonces;
  // Checks sent to each claimed address since it last answered (a few addresses): past a few,
  // an address that never answers is checked no more, whatever the viewer claims again.
  std::vector<std::pair<platform::SocketAddress, int32_t>> unansweredChecks;
  bool tooManyRoutesTold = false;   // the line for routes past that count was written
  int64_t routeConsentUntilMs = 0;  // steady ms; the direct route is dropped after it
  // The secret of the announcement's UDP hellos (hex; sent in "udp-endpoint" only), the
  // viewer's socket port from its ack and the last hello counter: the hellos prove to the
  // viewer that the target socket's datagrams are ours, whatever address a NAT gives them.
  std::string udpHelloSecretHex;
  uint16_t viewerLocalPort = 0;
  uint32_t udpHelloCounter = 0;
  bool rttEchoStarted = false;
  std::unique_ptr<RttEchoListener> rttEcho;

  CongCtrl congCtrl;
  // When the viewer's feedback calls for a tier step or a reprobe.
  PathAdaptation pathAdaptation;
  int64_t pathStateLoggedMs = 0;
  // The governor's sender-pressure inputs, read off the main target at every feedback sample;
  // the serial names the sender they were counted on (0 = none yet).
  SenderPressureTracker senderInputs;
  uint64_t senderInputsSerial = 0;
  // The governed bitrate below the applied decision that was last handed to the main target
  // because a sender or congestion ceiling holds it down (0 = none).
  uint32_t ceilingForwardedBps = 0;

  // Probe state.
  bool probeOnRestart = false;
  bool probeRestartScheduled = false;
  std::vector<double> probeRttSamples;
  int32_t probePingsSent = 0;
  int64_t probeStartMs = 0;
  int32_t probePhase = 0;
  int32_t probeExpectedPackets = 0;
  double probeDesignedSustainedBps = 0;
  double probePlannedBps = 0;
  int64_t lastFeedbackMs = 0;  // when the viewer's last congestion report arrived  // the tier
                               // planner's sustained rate for the next reprobe; 0 = table
  uint32_t probeGeneration = 0;
  bool probeDeferPending = false;
  // The last probe ran beside the video (no pause); the video's rate during its train.
  bool probeAlongside = false;
  double probeAlongsideVideoBps = 0;
  double probeTrainArrivedShare = -1;  // of the last answered train: arrived / designed
  bool secureDeferActive = false;
  int64_t secureDeferSinceMs = 0;
  bool probeAckPending = false;

  // The last profile report.
  std::string profileNameSent;
  int32_t profileTierSent = 0;
  double profileMbpsSent = 0;
  int32_t profileRttSent = 0;
  int64_t profileSentMs = 0;

  // Permissions.
  bool inputAllowed = true;
  bool videoPaused = false;
  bool audioRequested = false;
  bool audioAttached = false;
  bool audioMuted = false;
  std::string audioDeviceId;
  bool fileTransferAllowed = true;
  // The viewer asked for the host's input block / blank screen ("block-input", "blank-screen");
  // each lasts while some session that asked for it may control input.
  bool inputBlockRequested = false;
  bool blankScreenRequested = false;
  int64_t lastHeardMs = 0;  // steady ms of the viewer's latest message

  int32_t displayIndex = -1;
  int32_t primaryCaptureId = -1;
  // One-shot threads using the primary target's socket or sender; the stream's stop waits for
  // them before the target (and with it the socket) goes away.
  int32_t targetLeases = 0;

  // --- lifecycle fields
  SessionWorkers workers;  // heartbeat, diagnostics poller, their ticks and previous counters
  bool deferredStartupProbe = false;

  // --- cadence and recovery fields
  // Cadence policy inputs: the governor's grant (fps 0 = policy idle), the main display's own
  // grant, caps and sender pressure, and the per-display activity and presentation caps.
  DisplayRateGrant sessionGrant;
  DisplayRateGrant primaryGrant;
  uint8_t contentClass = 0;
  uint32_t viewerFpsCap = 0;
  int64_t viewerFpsCapUntilMs = 0;
  uint32_t activeProtectFps = 0;
  bool senderPressure = false;
  int64_t senderPressureSinceMs = 0;
  int64_t pressureSinceMs = 0;
  DisplayCadenceMap displayCadence;
  ViewerPresentationCapMap viewerPresentationCaps;
  int32_t lastActivityDisplay = -1;  // the display of the last pointer event (keys follow it)
  RecoveryIdrTxn recoveryTxn;        // the primary target's
  uint32_t preEncodeSkipsSeen = 0;   // the sender-pressure rule's last reading
  int64_t senderPressureCheckMs = 0;

  // --- further display fields
  std::vector<SecondaryDisplayTarget> secondaryTargets;  // in start order
  std::atomic<bool> multiMonitorStartInFlight{false};

  // --- cursor, resolution, recording fields

  // --- relay fields
  bool relayRequested = false;        // "relay-allocate" went out for this session
  bool relayAnnouncePending = false;  // no endpoint of its own: the relay's is announced
  // The relay's address is the announced endpoint: the viewer expects the stream from there,
  // so a route the viewer's ack names, even one that answers its nonce, is never aimed at.
  bool relayAnnounced = false;
  bool relayViewerBound = false;   // the viewer reported its side of the allocation bound
  bool relayHostBound = false;     // the relay acknowledged the host's hello
  uint64_t relayAllocationId = 0;  // 0: no offer in force
  uint32_t relayEpoch = 0;
  std::array<uint8_t, 16> relayHostToken{};
  bool relayNonceKnown = false;  // the relay's latest nonce to the target socket's address
  std::array<uint8_t, 16> relayNonce{};
  platform::SocketAddress relayEndpoint;
  int32_t relayKeepaliveMs = 0;
};

// The sender's side of a congestion-feedback sample: reads the main target's queue, sender and
// pre-encode skips into `inputs` (queue age and depth, slow sends, skips, the blocked and
// sender-limited flags, the NACK window) and hands the NACKs answered since the last sample to
// the governor. Called with the sessions lock held; a session without a target writes nothing.
void readSenderPressure(CaptureApi& capture, const LifecycleHooks& hooks, HostSession& s,
                        const std::string& sid, int64_t nowMs, CongestionInputs& inputs);

// After a feedback sample: hands the main target what the governor now holds that a settled
// session's decisions do not carry — a sender or congestion ceiling below the applied bitrate
// (and its lifting), and the adaptive frame deadline. Sessions lock held.
void forwardGovernedLimits(CaptureApi& capture, HostSession& s, const std::string& sid);

}  // namespace quendix::host
