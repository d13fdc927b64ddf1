#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_session/CongCtrl.h"
#include "host_session/HostLifecycle.h"
#include "host_session/HostSeams.h"
#include "host_session/RttEchoListener.h"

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
      : congCtrl(clock, std::move(callbacks)) {}
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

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
  // Routes the viewer's ack named; one becomes the route once a datagram from it arrives.
  std::vector<platform::SocketAddress> claimedRoutes;
  bool rttEchoStarted = false;
  std::unique_ptr<RttEchoListener> rttEcho;

  CongCtrl congCtrl;

  // Probe state.
  bool probeOnRestart = false;
  bool probeRestartScheduled = false;
  std::vector<double> probeRttSamples;
  int32_t probePingsSent = 0;
  int64_t probeStartMs = 0;
  int32_t probePhase = 0;
  int32_t probeExpectedPackets = 0;
  double probeDesignedSustainedBps = 0;
  uint32_t probeGeneration = 0;
  bool probeDeferPending = false;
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

  int32_t displayIndex = -1;
  int32_t primaryCaptureId = -1;
  // One-shot threads using the primary target's socket or sender; the stream's stop waits for
  // them before the target (and with it the socket) goes away.
  int32_t targetLeases = 0;

  // --- lifecycle fields
  SessionWorkers workers;  // heartbeat, diagnostics poller, their ticks and previous counters
  bool deferredStartupProbe = false;

  // --- cadence and recovery fields

  // --- further display fields

  // --- cursor, resolution, recording fields

  // --- relay fields
};

}  // namespace quendix::host
