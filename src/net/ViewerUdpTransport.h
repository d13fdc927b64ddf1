#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/LogLimit.h"
#include "foundation/TokenBuckets.h"
#include "net/HolePunch.h"
#include "net/ProbeRecord.h"
#include "net/StunClient.h"
#include "net/UdpMessages.h"
#include "net/UdpRelayClient.h"
#include "platform/Clock.h"
#include "platform/NetworkAdapters.h"
#include "platform/Resolver.h"
#include "platform/UdpSocket.h"

namespace quendix::net {

// Where the receive loop hands datagrams and where it sends its messages. Set before
// startUdpReceiver(); the datagram hooks run on the UDP receive thread.
struct ViewerUdpHooks {
  std::function<void()> tick;  // every pass (at least every 10 ms): the receivers' timers
  std::function<void(const uint8_t* data, size_t size)> primaryVideo;  // display slot 0
  std::function<void(uint8_t slot, const uint8_t* data, size_t size)> subDisplayVideo;
  std::function<void(const uint8_t* data, size_t size)> probe;  // the probe responder
  // An audio datagram's payload; the owner keeps its player alive for the call.
  std::function<void(const uint8_t* payload, size_t size, uint16_t sequence)> audio;
  // Sends on the "input" channel; false when there is no peer or nothing was sent.
  std::function<bool(const std::string& json)> sendInput;
  std::function<bool()> peerConnected;                  // a peer exists and is connected
  UdpRelayClient::RelayControlSender sendRelayControl;  // "udp-relay-bound"
};

struct ViewerUdpConfig {
  std::string stunHost;  // the first ICE server's host
  uint16_t stunPort = kStunDefaultPort;
  std::chrono::milliseconds stunTimeout = kViewerStunTimeout;
  StopSleeper sleeper = sleepUnlessStopped;  // hole-punch and relay-hello pauses
};

// What the host announced in "udp-endpoint".
struct HostUdpEndpoint {
  HostUdpEndpoint() = default;
  HostUdpEndpoint(std::string local, int localPortIn, std::string publicText, int publicPortIn,
                  std::string secret = {})
      : localAddress(std::move(local)),
        localPort(localPortIn),
        publicAddress(std::move(publicText)),
        publicPort(publicPortIn),
        helloSecret(std::move(secret)) {}

  std::string localAddress;
  int localPort = 0;
  std::string publicAddress;
  int publicPort = 0;
  // The raw secret of "helloSecret": the host proves its datagrams' source with it (HostHello).
  // Empty when the host sent none: then only the announced endpoints and the relay are taken.
  std::string helloSecret;
};

// The viewer's own UDP socket: opened when the host announces its endpoint, reports the
// viewer's endpoint, routes every datagram by size and first byte, answers RTT stamps, ends
// stalled probes and repeats probe responses, punches holes and runs the relay client. Owns
// the receive, hole-punch and relay-hello threads; all are joined by stopUdpReceiver().
//
// Media (video, audio, probe) is taken only from the host's source: the relay of a standing
// offer, an endpoint the host announced, or, for a host whose NAT rewrites its source, the
// sender of the host's authenticated hello (HostHello: a MAC under the secret of its
// "udp-endpoint", with a counter that must rise, so a replay from elsewhere moves nothing).
// Who speaks first decides nothing; while a relay offer stands no unannounced source is taken
// besides the relay. Every other sender is counted and dropped. Probe datagrams are taken only
// while a probe the host announced is open (onProbeAnnounced()).
class ViewerUdpTransport {
 public:
  // The clock, resolver and adapters must outlive the transport.
  ViewerUdpTransport(ViewerUdpConfig config, ViewerUdpHooks hooks, const platform::Clock& clock,
                     const platform::Resolver& resolver, const platform::NetworkAdapters& adapters);
  ~ViewerUdpTransport();
  ViewerUdpTransport(const ViewerUdpTransport&) = delete;
  ViewerUdpTransport& operator=(const ViewerUdpTransport&) = delete;

  static constexpr int kReceiveBufferRequest = 4194304;  // holds keyframe bursts while busy
  static constexpr int kTypeOfService = 0x88;            // AF41: interactive video
  static constexpr size_t kDatagramBufferBytes = 1496;   // the largest datagram on the path
  static constexpr std::chrono::milliseconds kWait{10};  // receivers' timers need 10 ms ticks
  // Route checks answered a second: to one sender (see onRouteCheck), and to all senders off
  // the host's addresses together.
  static constexpr double kRouteChecksPerSource = 5;
  static constexpr int kMaxRouteChecksPerSecond = 20;

  // Control worker thread. Restarts everything: a new socket, STUN, "udp-endpoint-ack", the
  // receive thread, relay hellos, "udp-viewer-ready", hole punching. Blocks for the STUN
  // query, which a stop from another thread ends. False when no socket could be opened or
  // bound, or when a stop came before the receiver started (nothing is then left running).
  bool startUdpReceiver(const HostUdpEndpoint& host, uint32_t transportEpoch);
  // Any thread but the transport's own. Ends a start still in its STUN query, joins every
  // thread, then closes the socket; never waits for a query.
  void stopUdpReceiver();
  // Any thread, without blocking: a start still in its STUN query gives up (see above).
  void cancelStart();

  // The primary receiver's echo-stamp callback (UDP receive thread).
  void replyRttEcho(uint64_t stamp);
  // Control worker: "probe-ack" ends the repeats.
  void onProbeAck();
  // Control worker, on each "rtt-ping" (the host pings before every probe): the host's probe
  // datagrams are taken until kProbeAnnounceWindow after the latest call, or until the probe
  // they start is over (complete or stalled). Any thread.
  void onProbeAnnounced();
  static constexpr std::chrono::milliseconds kProbeAnnounceWindow{5000};
  // Signaling callback thread: "udp-relay-offer".
  bool onUdpRelayOffer(const nlohmann::json& message) { return relay_.onUdpRelayOffer(message); }

  ProbeRecord& probeRecord() { return probe_; }  // UDP receive thread only
  UdpRelayClient& relay() { return relay_; }
  bool udpActive() const { return active_.load(); }
  uint16_t udpLocalPort() const { return localPort_.load(); }
  bool lastFromRelay() const { return lastFromRelay_.load(); }
  double arrivalJitterMs() const { return arrivalJitterMs_.load(); }
  // Media datagrams dropped since construction: from a sender other than the host's source,
  // or probes outside an announced probe.
  uint64_t droppedDatagrams() const { return droppedTotal_.load(std::memory_order_relaxed); }
  // Sets the echo timing back to "none" (session start, display change, feedback reset).
  void resetEchoTiming();

  // Steps of one loop pass, public for tests and the benchmark: UDP receive thread only.
  // applyAnnouncement() forgets the sources of the previous announcement; startUdpReceiver()
  // calls it before the loop starts.
  void applyAnnouncement(const HostUdpEndpoint& host, uint32_t transportEpoch, uint16_t viewerPort);
  void routeDatagram(const uint8_t* data, size_t size, const platform::SocketAddress& from);
  void serviceProbeTimers();
  void serviceStatistics();

 private:
  struct StatsWindow {
    int data = 0, probe = 0, holePunch = 0, small = 0, unannounced = 0;
    int hello = 0, helloRefused = 0, routeCheck = 0;
    int strangerVideo = 0, strangerAudio = 0, strangerProbe = 0, probeUnannounced = 0;
    platform::SocketAddress lastStranger;
    double gapSumUs = 0, gapMaxUs = 0;
    int gapCount = 0, shortRun = 0, bursts = 0;
    bool havePrevious = false;
    int64_t previousNs = 0;
    int64_t startNs = 0;
  };
  void receiveLoop(std::stop_token token, std::shared_ptr<platform::UdpSocket> socket);
  void learnEchoTarget(const platform::SocketAddress& from, bool fromRelay, size_t size);
  // True when `from` is the host's media source.
  bool fromHostSource(const platform::SocketAddress& from, bool fromRelay);
  void onHostHello(const uint8_t* data, size_t size, const platform::SocketAddress& from);
  void refuseHello(const platform::SocketAddress& from, const char* why);
  // The host's check of this route: its nonce goes back over the data channel.
  void onRouteCheck(const RouteCheckNonce& nonce, const platform::SocketAddress& from);
  bool announcedIp(uint32_t ip) const;
  void dropStranger(const platform::SocketAddress& from, uint8_t first, size_t size);
  bool probeOpen(int64_t nowNs, int64_t& windowEnd);
  void closeProbeWindow(int64_t windowEnd);
  void recordGap();
  void sendProbeResponse();
  bool peerConnected() const { return hooks_.peerConnected && hooks_.peerConnected(); }

  const ViewerUdpConfig config_;
  const ViewerUdpHooks hooks_;
  const platform::Clock& clock_;
  const platform::Resolver& resolver_;
  const platform::NetworkAdapters& adapters_;

  std::mutex lifecycleMutex_;      // serialises start and stop; never held across the STUN query
  std::mutex pendingStartMutex_;   // guards pendingStart_ only
  std::stop_source pendingStart_;  // the latest start's; a stop requests it before locking
  std::mutex socketMutex_;         // guards socket_ and echo target changes for replyRttEcho
  std::shared_ptr<platform::UdpSocket> socket_;
  std::atomic<bool> active_{false};
  std::atomic<uint16_t> localPort_{0};
  std::atomic<bool> lastFromRelay_{false};
  std::jthread receiveThread_;
  HolePunch holePunch_;
  UdpRelayClient relay_;

  // Loop thread only (written before the thread starts).
  std::vector<uint32_t> announcedIps_;
  std::vector<platform::SocketAddress> announcedEndpoints_;  // address and port both non-zero
  // The announcement's hello secret and what its MAC covers; the source its latest hello came
  // from (learned only from a hello with a higher counter than any before).
  std::string helloSecret_;
  bool publicAnnounced_ = false;  // the host named its public address
  uint32_t helloEpoch_ = 0;
  uint16_t helloHostPort_ = 0;
  uint16_t helloViewerPort_ = 0;
  bool helloSeen_ = false;
  uint32_t lastHelloCounter_ = 0;
  bool sourceLearned_ = false;
  platform::SocketAddress learnedSource_;
  std::vector<platform::SocketAddress> loggedSources_;  // "Host media source" once per source
  // Route checks answered: per host endpoint, else per address whatever the port; senders off
  // the host's addresses at most kMaxRouteChecksPerSecond together. The host's few addresses
  // keep a table of their own, so that no flood of strangers evicts (and so refills) theirs.
  static constexpr size_t kRouteCheckSources = 256;
  static constexpr size_t kHostRouteCheckSources = 16;
  TokenBucketTable<uint64_t> routeCheckBuckets_{kRouteChecksPerSource, kRouteChecksPerSource,
                                                kRouteCheckSources};
  TokenBucketTable<uint64_t> hostRouteCheckBuckets_{kRouteChecksPerSource, kRouteChecksPerSource,
                                                    kHostRouteCheckSources};
  int64_t routeCheckWindowNs_ = 0;
  int routeChecksInWindow_ = 0;
  bool routeCheckLogged_ = false;
  LogLimit helloLog_;                   // the line for refused hellos
  LogLimit strangerLog_;                // the line for dropped datagrams
  LogLimit probeLog_;                   // probe time-out lines
  LogLimit retryLog_{100 * 1000000LL};  // lets the four 200 ms repeats through
  bool hostAddressLearned_ = false;     // kept for the transport's life
  bool echoViaRelay_ = false;           // the echo target is the relay
  platform::SocketAddress hostAddress_;
  StatsWindow stats_;
  LogLimit unusualLog_;  // the DIAG line for unusual first bytes
  ProbeRecord probe_;
  std::array<uint8_t, kDatagramBufferBytes> buffer_{};

  std::atomic<int64_t> probeOpenUntilNs_{0};  // steady ns; 0 = no probe announced
  std::atomic<uint64_t> droppedTotal_{0};

  std::atomic<double> lastEchoArrivalMs_{0};
  std::atomic<double> lastEchoIntervalMs_{0};
  std::atomic<double> arrivalJitterMs_{0};
};

}  // namespace quendix::net
