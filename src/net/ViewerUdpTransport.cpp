/*
 * Opens a UDP socket, learns the viewer's public address over STUN, reports it to the host and
 * starts a receive thread that sorts datagrams into control, probe, audio and video. Relay, hello
 * and route-check messages are recognised first, each under its own checks; media must then pass
 * the source test before it reaches a hook. A verified hello can teach that test a source the host
 * did not announce. The announcement's fields are filled before the thread starts and belong to it
 * afterwards, so they carry no lock, while state shared with other threads is atomic or guarded by
 * a mutex.
 */
#include "net/ViewerUdpTransport.h"

#include <algorithm>
#include <cmath>

#include "foundation/Logger.h"
#include "net/ByteOrder.h"
#include "net/CongCtrlConfig.h"
#include "net/HostHello.h"
#include "net/LocalAddress.h"
#include "net/UdpMessages.h"
#include "net/VideoPacketHeader.h"

namespace quendix::net {
namespace {

using platform::SocketAddress;
using platform::UdpSocket;

// Datagrams below a header's size carry no media.
constexpr size_t kMinMediaBytes = 32;
constexpr size_t kAudioHeaderBytes = 32;
// First bytes from 0x10 to 0x3F are logged as unusual, except exactly 0x20, which is plain audio.
// The log drops nothing: 0x21 is reported and then routed like any other datagram.
constexpr uint8_t kDiagFirst = 0x10;
constexpr uint8_t kDiagLast = 0x3F;
// Consecutive data datagrams closer than this belong to one burst.
constexpr double kBurstGapUs = 100.0;
constexpr double kStatsWindowSeconds = 5.0;
// A probe whose datagrams stop this long is over; its partial result is sent.
constexpr double kProbeStallMs = 500.0;
constexpr int32_t kProbeResends = 4;
constexpr int64_t kProbeResendIntervalNs = 200 * 1000000LL;

}  // namespace

// Members are initialised in declaration order, so config_ is already filled when holePunch_ and
// relay_ read its sleeper. The parameter itself has been moved from by then and must not be used
// for them.
ViewerUdpTransport::ViewerUdpTransport(ViewerUdpConfig config, ViewerUdpHooks hooks,
                                       const platform::Clock& clock,
                                       const platform::Resolver& resolver,
                                       const platform::NetworkAdapters& adapters)
    : config_(std::move(config)),
      hooks_(std::move(hooks)),
      clock_(clock),
      resolver_(resolver),
      adapters_(adapters),
      holePunch_(config_.sleeper),
      relay_(resolver, config_.sleeper, clock) {
  relay_.setRelayControlSender(hooks_.sendRelayControl);
  stats_.startNs = clock_.steadyNs();
}

// The explicit stop is needed although receiveThread_ is a jthread: stats_, buffer_ and other
// members the loop uses are declared after it and so are destroyed before its own destructor would
// join.
ViewerUdpTransport::~ViewerUdpTransport() { stopUdpReceiver(); }

// Until the lifecycle lock is taken, the new socket and the addresses live in local variables, so
// an early return leaves no half-started receiver behind.
bool ViewerUdpTransport::startUdpReceiver(const HostUdpEndpoint& host, uint32_t transportEpoch) {
  stopUdpReceiver();
  // The socket and the STUN query (a lookup and up to the time-out) run outside the lifecycle
  // lock, so that a stop from another thread neither waits for them nor misses them.
  std::stop_token stop;
  {
    // A stop source stays stopped once requested, and stopUdpReceiver() has just requested the old
    // one. Without a new source every start would abandon itself after the STUN query.
    std::lock_guard lock(pendingStartMutex_);
    pendingStart_ = std::stop_source();
    stop = pendingStart_.get_token();
  }

  std::shared_ptr<UdpSocket> socket = UdpSocket::open();
  if (!socket) {
    QLOG(1, "Viewer", "Failed to create UDP socket");
    return false;
  }
  const int granted = socket->setReceiveBuffer(kReceiveBufferRequest);
  QLOG(1, "Viewer", "UDP viewer socket: requested SO_RCVBUF=%d actual=%d", kReceiveBufferRequest,
       granted);
  if (!socket->setTypeOfService(kTypeOfService)) {
    QLOG(2, "Viewer", "UDP type of service not set (errno=%d)", socket->lastError());
  }
  // Port 0 lets the system choose a free port, which is why the real one is read back below before
  // it can be reported to the host.
  if (!socket->bind(SocketAddress{0, 0})) {
    QLOG(1, "Viewer", "UDP bind failed");
    return false;
  }
  const uint16_t port = socket->localAddress().value_or(SocketAddress{}).port;
  QLOG(1, "Viewer", "UDP socket bound to port %u", static_cast<unsigned>(port));

  const std::string localAddress = primaryLocalIPv4(adapters_);
  std::string publicAddress;
  uint16_t publicPort = 0;
  // The query goes out on the media socket itself because a NAT mapping belongs to the sending
  // port; another socket would learn a port that is of no use here. It also runs before the
  // receive thread exists, which would otherwise take the reply.
  const StunResult stun =
      // A real wait on a real socket: it reads the real clock even when timing rules are faked.
      stunQuery(*socket, resolver_, config_.stunHost, config_.stunPort, config_.stunTimeout,
                platform::systemClock(), stop);

  std::lock_guard lifecycle(lifecycleMutex_);
  // A stop requests the token before it takes the lifecycle lock. So either the request is seen
  // here and nothing is started, or the stop comes later, waits for the lock and finds a complete
  // receiver to tear down.
  if (stop.stop_requested()) {
    QLOG(1, "Viewer", "UDP receiver start abandoned: stopped during STUN");
    socket->close();
    return false;
  }
  if (stun.ok) {
    publicAddress = stun.ip;
    publicPort = stun.port;
    QLOG(1, "Viewer", "STUN discovered: %s:%u", publicAddress.c_str(),
         static_cast<unsigned>(publicPort));
  } else {
    // A lookup failure already said once is not said again on every connect.
    QLOG(stun.lookupRemembered ? 2 : 1, "Viewer", "STUN failed: %s \xE2\x80\x94 LAN-only fallback",
         stun.error.c_str());
  }
  lastFromRelay_ = false;
  localPort_ = port;

  if (hooks_.sendInput && hooks_.sendInput(buildUdpEndpointAck(localAddress, port, publicAddress,
                                                               publicPort, transportEpoch))) {
    QLOG(1, "Viewer", "Sent udp-endpoint-ack: local=%s:%u pub=%s:%u transportEpoch=%u",
         localAddress.c_str(), static_cast<unsigned>(port), publicAddress.c_str(),
         static_cast<unsigned>(publicPort), transportEpoch);
  }

  // The loop reads these fields without a lock; creating the thread afterwards is what makes them
  // visible to it. Moving this call below the thread's creation would be a data race.
  applyAnnouncement(host, transportEpoch, port);
  {
    std::lock_guard lock(socketMutex_);
    socket_ = socket;
  }
  // Set before the thread is created, as the loop tests it on entry and would return at once if it
  // were still false.
  active_ = true;
  receiveThread_ =
      std::jthread([this, socket](std::stop_token token) { receiveLoop(token, socket); });
  QLOG(1, "Viewer", "UDP receiver started");

  relay_.attachSocket(socket);
  // Sent after the thread is running, so that the host is not told the viewer is ready while
  // nobody reads the socket.
  if (hooks_.sendInput) (void)hooks_.sendInput(buildUdpViewerReady());

  HolePunchTargets targets;
  targets.add(host.localAddress, host.localPort);
  targets.add(host.publicAddress, host.publicPort);
  holePunch_.start(socket, std::move(targets));
  return true;
}

void ViewerUdpTransport::cancelStart() {
  std::lock_guard lock(pendingStartMutex_);
  pendingStart_.request_stop();
}

// The loop is joined before the socket is closed, so a close never happens under a running receive
// call. The join is short, as the loop waits at most kWait before it looks at its flags again.
// With nothing running the call is harmless: no thread is joinable and socket_ is null.
void ViewerUdpTransport::stopUdpReceiver() {
  cancelStart();
  std::lock_guard lifecycle(lifecycleMutex_);
  active_ = false;
  relay_.stopUdpReceiver();
  holePunch_.stop();
  if (receiveThread_.joinable()) {
    receiveThread_.request_stop();
    receiveThread_.join();
  }
  // Swapping under the lock means replyRttEcho() sees either the socket or null. If it already
  // took its own reference, the object outlives this function and only its isOpen() answer
  // changes.
  std::shared_ptr<UdpSocket> socket;
  {
    std::lock_guard lock(socketMutex_);
    socket.swap(socket_);
  }
  if (socket) socket->close();
}

void ViewerUdpTransport::receiveLoop(std::stop_token token, std::shared_ptr<UdpSocket> socket) {
  // A restart begins a fresh window. With startNs left at 0, the first elapsed time would be the
  // clock's whole reading and the first rates would be meaningless.
  stats_ = StatsWindow{};
  stats_.startNs = clock_.steadyNs();
  while (!token.stop_requested() && active_.load(std::memory_order_relaxed)) {
    const bool readable = socket->waitReadable(kWait);
    if (hooks_.tick) hooks_.tick();
    if (!readable) continue;
    // A stop ends the drain too: datagrams that keep arriving never run the socket dry.
    while (!token.stop_requested() && active_.load(std::memory_order_relaxed)) {
      const UdpSocket::RecvResult got = socket->recvFrom(buffer_);
      // A truncated datagram is longer than anything the host sends: it ends the drain.
      if (got.status != UdpSocket::RecvStatus::kOk || got.size == 0) break;
      routeDatagram(buffer_.data(), got.size, got.from);
    }
    serviceProbeTimers();
    serviceStatistics();
  }
}

// The order of the tests matters. Control messages come first because they may arrive from senders
// the source test would refuse, and the length test precedes the fixed-offset header reads further
// down. The first byte chooses a media hook only once the sender is accepted.
void ViewerUdpTransport::routeDatagram(const uint8_t* data, size_t size,
                                       const SocketAddress& from) {
  if (size == 0) return;
  if (relay_.handleRelayControlPacket(data, size, from)) {
    ++stats_.small;
    return;
  }
  if (HostHello::looksLike(data, size)) {
    onHostHello(data, size, from);
    return;
  }
  if (const auto nonce = parseRouteCheck(data, size)) {
    onRouteCheck(*nonce, from);
    return;
  }
  const bool fromRelay = relay_.isFromRelay(from);
  if (fromRelay) lastFromRelay_.store(true, std::memory_order_relaxed);
  const uint8_t b = data[0];
  unsigned long long heldBack = 0;
  if (b >= kDiagFirst && b <= kDiagLast && b != kVideoFlagAudio &&
      unusualLog_.allow(clock_.steadyNs(), heldBack)) {
    uint8_t first[8] = {};
    std::copy_n(data, std::min<size_t>(size, 8), first);
    QLOG(1, "Viewer",
         "DIAG: unusual pkt flag=0x%02X size=%d from=%s:%u bytes=[%02X %02X %02X %02X %02X %02X "
         "%02X %02X]%s",
         b, static_cast<int>(size), from.ipText().c_str(), static_cast<unsigned>(from.port),
         first[0], first[1], first[2], first[3], first[4], first[5], first[6], first[7],
         heldBackSuffix(heldBack).c_str());
  }
  if (size == kHolePunchPacket.size() && data[0] == 'Q' && data[1] == 'X') {
    ++stats_.holePunch;
    return;
  }
  if (size < kMinMediaBytes) {
    ++stats_.small;
    return;
  }
  if (!fromHostSource(from, fromRelay)) {
    dropStranger(from, b, size);
    return;
  }
  // Only the host's own datagrams say which route it uses: a stranger cannot flip it.
  if (!fromRelay) lastFromRelay_.store(false, std::memory_order_relaxed);
  learnEchoTarget(from, fromRelay, size);
  // The probe test must come before the audio and slot tests: 0xFE also has the audio bit 0x20 set
  // and its top two bits read as slot 3, so a probe would otherwise be handed on as audio.
  if (b == kProbeMarker) {
    int64_t windowEnd = 0;
    if (!probeOpen(clock_.steadyNs(), windowEnd)) {
      ++stats_.probeUnannounced;
      droppedTotal_.fetch_add(1, std::memory_order_relaxed);
      if (strangerLog_.allow(clock_.steadyNs(), heldBack)) {
        QLOG(1, "Viewer", "UDP probe datagram from %s:%u dropped: no probe announced%s",
             from.ipText().c_str(), static_cast<unsigned>(from.port),
             heldBackSuffix(heldBack).c_str());
      }
      return;
    }
    ++stats_.probe;
    if (hooks_.probe) hooks_.probe(data, size);
    // The probe is over once it is answered: a further probe needs a new announcement.
    if (!probe_.probeActive) closeProbeWindow(windowEnd);
    return;
  }
  recordGap();
  ++stats_.data;
  if (b & kVideoFlagAudio) {
    const uint16_t length = loadU16(data + 22);
    // The length comes from the datagram, so it is checked against the bytes received: a length of
    // 100 needs at least 132 bytes. Extra bytes are ignored, and a datagram that fails is dropped
    // here rather than falling through to video.
    if (hooks_.audio && length != 0 && size >= length + kAudioHeaderBytes) {
      hooks_.audio(data + kAudioHeaderBytes, length, loadU16(data + 2));
    }
    return;
  }
  // The top two bits pick the display: 0x41 is a keyframe for slot 1, 0x01 one for slot 0. Unlike
  // the audio hook, the video hooks receive the whole datagram with its header.
  if (const auto slot = static_cast<uint8_t>(b >> kVideoSlotShift); slot != 0) {
    if (hooks_.subDisplayVideo) hooks_.subDisplayVideo(slot, data, size);
    return;
  }
  if (hooks_.primaryVideo) hooks_.primaryVideo(data, size);
}

bool ViewerUdpTransport::announcedIp(uint32_t ip) const {
  return std::find(announcedIps_.begin(), announcedIps_.end(), ip) != announcedIps_.end();
}

void ViewerUdpTransport::applyAnnouncement(const HostUdpEndpoint& host, uint32_t transportEpoch,
                                           uint16_t viewerPort) {
  // Only the host's announced addresses (and the relay) may become the RTT echo target; a new
  // announcement forgets the media source learned for the previous one.
  announcedIps_.clear();
  announcedEndpoints_.clear();
  for (const auto& [text, announcedPort] : {std::pair{host.localAddress, host.localPort},
                                            std::pair{host.publicAddress, host.publicPort}}) {
    // An address whose port is out of range is still kept in announcedIps_, so a hello may come
    // from it, but it is no endpoint and its media is not accepted on the announcement alone.
    // Equal local and public addresses give duplicates, which the searches tolerate.
    if (auto parsed = SocketAddress::parse(text, 0); parsed && parsed->ip != 0) {
      announcedIps_.push_back(parsed->ip);
      if (announcedPort > 0 && announcedPort <= 65535) {
        announcedEndpoints_.push_back({parsed->ip, static_cast<uint16_t>(announcedPort)});
      }
    }
  }
  publicAnnounced_ = false;
  if (auto parsed = SocketAddress::parse(host.publicAddress, 0); parsed && parsed->ip != 0) {
    publicAnnounced_ = true;
  }
  // A secret of the wrong length counts as none, so every hello is refused before any MAC is
  // computed.
  helloSecret_ = host.helloSecret.size() == HostHello::kSecretBytes ? host.helloSecret : "";
  helloEpoch_ = transportEpoch;
  helloHostPort_ =
      host.localPort > 0 && host.localPort <= 65535 ? static_cast<uint16_t>(host.localPort) : 0;
  helloViewerPort_ = viewerPort;
  // While this is false the counter is not compared, so the first hello of an announcement may
  // carry any counter, even 0.
  helloSeen_ = false;
  lastHelloCounter_ = 0;
  sourceLearned_ = false;
  learnedSource_ = {};
  loggedSources_.clear();
  routeCheckLogged_ = false;
}

// Address and port must both match. Media from an announced address but another port, as after a
// NAT rewrite, is refused until a verified hello has taught that exact source.
bool ViewerUdpTransport::fromHostSource(const SocketAddress& from, bool fromRelay) {
  const char* how = nullptr;
  if (fromRelay) {
    how = "the relay";
  } else if (std::find(announcedEndpoints_.begin(), announcedEndpoints_.end(), from) !=
             announcedEndpoints_.end()) {
    how = "announced endpoint";
  } else if (sourceLearned_ && from == learnedSource_ && !relay_.isOffered()) {
    // A relay offer that came after the hello makes the relay the only unannounced source.
    how = "authenticated hello";
  } else {
    return false;
  }
  if (std::find(loggedSources_.begin(), loggedSources_.end(), from) == loggedSources_.end()) {
    loggedSources_.push_back(from);  // at most the relay, two endpoints and one learned source
    QLOG(1, "Viewer", "Host media source: %s:%u (%s)", from.ipText().c_str(),
         static_cast<unsigned>(from.port), how);
  }
  return true;
}

void ViewerUdpTransport::onHostHello(const uint8_t* data, size_t size, const SocketAddress& from) {
  if (helloSecret_.empty()) return refuseHello(from, "no hello secret announced");
  // The MAC proves the secret, not the source: a copy sent from elsewhere carries it too. A host
  // that announced its public address sends from that address (a NAT may change the port); only
  // a host that knows no public address of its own may show up anywhere.
  if (publicAnnounced_ && !announcedIp(from.ip)) return refuseHello(from, "unannounced address");
  // The epoch and counter are read only after the MAC holds, as before that they are unproven
  // bytes.
  const auto hello = HostHello::verify(helloSecret_, data, size, helloHostPort_, helloViewerPort_);
  if (!hello) return refuseHello(from, "bad MAC");
  if (hello->epoch != helloEpoch_) return refuseHello(from, "another transport epoch");
  // The counter must rise strictly. After 7, another 7 from the learned source is a harmless
  // repeat, 7 from elsewhere is refused, and 8 may move the source.
  if (helloSeen_ && hello->counter <= lastHelloCounter_) {
    // Repeats of a hello already taken come from its own source; anything else is a replay.
    if (sourceLearned_ && from == learnedSource_) {
      ++stats_.hello;
      return;
    }
    return refuseHello(from, "replayed");
  }
  if (!helloSeen_) {
    QLOG(1, "Viewer", "Host hello verified from %s:%u (counter=%u)", from.ipText().c_str(),
         static_cast<unsigned>(from.port), hello->counter);
  }
  helloSeen_ = true;
  // The counter is spent before the relay test below. A hello refused there cannot teach its
  // source later, when the offer is gone; that takes a higher counter.
  lastHelloCounter_ = hello->counter;
  ++stats_.hello;
  const bool announced = std::find(announcedEndpoints_.begin(), announcedEndpoints_.end(), from) !=
                         announcedEndpoints_.end();
  if (announced || (sourceLearned_ && from == learnedSource_)) return;
  if (relay_.isOffered()) return refuseHello(from, "a relay offer stands");
  const bool moved = sourceLearned_;
  learnedSource_ = from;
  sourceLearned_ = true;
  QLOG(1, "Viewer", "Host hello from %s:%u: host media source %s (counter=%u)",
       from.ipText().c_str(), static_cast<unsigned>(from.port), moved ? "moved" : "learned",
       hello->counter);
}

void ViewerUdpTransport::onRouteCheck(const RouteCheckNonce& nonce, const SocketAddress& from) {
  ++stats_.routeCheck;
  // The host sent the nonce to this socket's address; only the host hears it back, over the
  // data channel. Bounded, as anyone may send such datagrams with any source. The host's own
  // endpoints (announced, learned, the relay) each have a budget of their own. Any other sender
  // has one per address whatever its port, as a forger picks ports at will; those not on the
  // host's addresses share one more, which the host's never draw on.
  const int64_t now = clock_.steadyNs();
  const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now));
  const bool hostEndpoint = std::find(announcedEndpoints_.begin(), announcedEndpoints_.end(),
                                      from) != announcedEndpoints_.end() ||
                            (sourceLearned_ && from == learnedSource_) || relay_.isFromRelay(from);
  const bool hostAddress =
      hostEndpoint || announcedIp(from.ip) || (sourceLearned_ && from.ip == learnedSource_.ip);
  // Bit 48 keeps the two kinds of key apart, since an address and port fill only the lower 48
  // bits. Address 1 with port 5 gives 65541 as an endpoint, but 2^48 + 1 as a plain address.
  const uint64_t key = hostEndpoint ? (static_cast<uint64_t>(from.ip) << 16) | from.port
                                    : (uint64_t{1} << 48) | from.ip;
  if (!(hostAddress ? hostRouteCheckBuckets_ : routeCheckBuckets_).take(key, at)) return;
  if (!hostAddress) {
    // A fixed one-second window: the 20th check in it is answered, the 21st raises the count to 21
    // and is not. Checks already refused by their own bucket do not use up this shared allowance.
    if (now - routeCheckWindowNs_ >= 1000000000LL) {
      routeCheckWindowNs_ = now;
      routeChecksInWindow_ = 0;
    }
    if (++routeChecksInWindow_ > kMaxRouteChecksPerSecond) return;
  }
  if (!hooks_.sendInput) return;
  if (!hooks_.sendInput(buildUdpRouteCheckReply(nonce))) return;
  if (!routeCheckLogged_) {
    routeCheckLogged_ = true;
    QLOG(1, "Viewer", "Route check from %s:%u answered", from.ipText().c_str(),
         static_cast<unsigned>(from.port));
  }
}

void ViewerUdpTransport::refuseHello(const SocketAddress& from, const char* why) {
  ++stats_.helloRefused;
  unsigned long long heldBack = 0;
  if (helloLog_.allow(clock_.steadyNs(), heldBack)) {
    QLOG(1, "Viewer", "UDP host hello from %s:%u refused: %s%s", from.ipText().c_str(),
         static_cast<unsigned>(from.port), why, heldBackSuffix(heldBack).c_str());
  }
}

// Tests the probe marker before the audio bit, as routeDatagram() does, because 0xFE contains that
// bit. The counts in stats_ start again with each window, while droppedTotal_ keeps growing.
void ViewerUdpTransport::dropStranger(const SocketAddress& from, uint8_t first, size_t size) {
  if (first == kProbeMarker) {
    ++stats_.strangerProbe;
  } else if (first & kVideoFlagAudio) {
    ++stats_.strangerAudio;
  } else {
    ++stats_.strangerVideo;
  }
  stats_.lastStranger = from;
  droppedTotal_.fetch_add(1, std::memory_order_relaxed);
  unsigned long long heldBack = 0;
  if (strangerLog_.allow(clock_.steadyNs(), heldBack)) {
    QLOG(1, "Viewer",
         "UDP datagram from %s:%u dropped: not the host's source (flag=0x%02X size=%d)%s",
         from.ipText().c_str(), static_cast<unsigned>(from.port), first, static_cast<int>(size),
         heldBackSuffix(heldBack).c_str());
  }
}

void ViewerUdpTransport::onProbeAnnounced() {
  probeOpenUntilNs_.store(
      clock_.steadyNs() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(kProbeAnnounceWindow).count());
}

// A probe under way stays open past the window's end: with an announcement at 10 s the window ends
// at 15 s, yet a probe active since 14.9 s is still taken at 15.2 s. The caller gets the window
// value it was judged by, for closeProbeWindow().
bool ViewerUdpTransport::probeOpen(int64_t nowNs, int64_t& windowEnd) {
  windowEnd = probeOpenUntilNs_.load();
  return probe_.probeActive || (windowEnd != 0 && nowNs < windowEnd);
}

// Clears the window only if it still holds the value read earlier. If that was 15 s and a new
// announcement has since stored 18 s, the exchange fails and 18 s stands.
void ViewerUdpTransport::closeProbeWindow(int64_t windowEnd) {
  // An announcement that came meanwhile stays open.
  probeOpenUntilNs_.compare_exchange_strong(windowEnd, 0);
}

// Once learned, the target moves only when the route changes between direct and relay. Datagrams
// from a second direct endpoint leave it alone, so two direct paths in use at once cannot make it
// flap. The announced test compares addresses only, so a changed port still qualifies.
void ViewerUdpTransport::learnEchoTarget(const SocketAddress& from, bool fromRelay, size_t size) {
  const bool announced = fromRelay || std::find(announcedIps_.begin(), announcedIps_.end(),
                                                from.ip) != announcedIps_.end();
  if (!announced) {
    // Still media (NATs may rewrite the source), but never an echo target.
    if (stats_.unannounced++ == 0) {
      QLOG(2, "Viewer", "UDP datagram from unannounced sender %s:%u size=%d (not an echo target)",
           from.ipText().c_str(), static_cast<unsigned>(from.port), static_cast<int>(size));
    }
    return;
  }
  // The echo goes back the way the host's media comes: the host takes echoes from its peer
  // only, and moves its media to the relay (and back) when a route's consent lapses. Only this
  // (the receive) thread writes the target, so it reads it unlocked; the lock is for the change.
  if (hostAddressLearned_ && (from == hostAddress_ || fromRelay == echoViaRelay_)) return;
  {
    std::lock_guard lock(socketMutex_);
    hostAddress_ = from;
    hostAddressLearned_ = true;
    echoViaRelay_ = fromRelay;
  }
  QLOG(1, "Viewer", "Learned host UDP address: %s:%u (RTT echo target)", from.ipText().c_str(),
       static_cast<unsigned>(from.port));
}

// Counts a burst when it ends, not when it begins. Arrivals at 0, 50, 90 and 400 us give two short
// gaps, then one of 310 us that adds one burst and clears the run. A run still open when the
// window is reset is not counted.
void ViewerUdpTransport::recordGap() {
  const int64_t now = clock_.steadyNs();
  if (stats_.havePrevious) {
    const double gapUs = static_cast<double>(now - stats_.previousNs) / 1000.0;
    stats_.gapSumUs += gapUs;
    ++stats_.gapCount;
    stats_.gapMaxUs = std::max(stats_.gapMaxUs, gapUs);
    if (gapUs < kBurstGapUs) {
      ++stats_.shortRun;
    } else {
      if (stats_.shortRun > 0) ++stats_.bursts;
      stats_.shortRun = 0;
    }
  }
  stats_.havePrevious = true;
  stats_.previousNs = now;
}

void ViewerUdpTransport::serviceStatistics() {
  const int64_t now = clock_.steadyNs();
  const double elapsed = static_cast<double>(now - stats_.startNs) / 1e9;
  if (elapsed < kStatsWindowSeconds) return;
  const StatsWindow& s = stats_;
  // The KB/s figure is an estimate that takes 1,100 bytes for each data datagram: 5,000 of them in
  // 5 s print as 1000 pkt/s and about 1074 KB/s.
  QLOG(1, "Viewer",
       "UDP stats: %d pkts in %.1fs (%.0f pkt/s, %.0f KB/s) probe=%d holePunch=%d small=%d | gap "
       "avg=%.0fus max=%.0fus bursts=%d",
       s.data, elapsed, s.data / elapsed, s.data * 1100.0 / 1024.0 / elapsed, s.probe, s.holePunch,
       s.small, s.gapCount > 0 ? s.gapSumUs / s.gapCount : 0.0, s.gapMaxUs, s.bursts);
  const int stranger = s.strangerVideo + s.strangerAudio + s.strangerProbe;
  if (stranger > 0 || s.probeUnannounced > 0) {
    QLOG(1, "Viewer",
         "UDP stats: dropped stranger=%d (video=%d audio=%d probe=%d, last from %s:%u) "
         "probeUnannounced=%d",
         stranger, s.strangerVideo, s.strangerAudio, s.strangerProbe,
         s.lastStranger.ipText().c_str(), static_cast<unsigned>(s.lastStranger.port),
         s.probeUnannounced);
  }
  if (s.hello > 0 || s.helloRefused > 0) {
    QLOG(2, "Viewer", "UDP stats: host hello=%d refused=%d", s.hello, s.helloRefused);
  }
  if (s.unannounced > 0) {
    QLOG(2, "Viewer", "UDP stats: unannounced=%d (media from senders the host did not announce)",
         s.unannounced);
  }
  // The reference s names this same object, so the reset has to follow the last log line that
  // reads it.
  stats_ = StatsWindow{};
  stats_.startNs = now;
}

// Sends the figures stored in probe_ rather than computing them, so each repeat carries the same
// result as the first response.
void ViewerUdpTransport::sendProbeResponse() {
  if (!hooks_.sendInput) return;
  (void)hooks_.sendInput(buildProbeResponse(probe_.responseBurstBps, probe_.responseSustainedBps,
                                            probe_.responsePackets, probe_.responseDesignedBps));
}

void ViewerUdpTransport::serviceProbeTimers() {
  ProbeRecord& p = probe_;
  const int64_t nowNs = clock_.steadyNs();
  const double nowMs = static_cast<double>(nowNs) / 1e6;
  if (p.probeActive && p.received > 0) {
    // The stall is measured from the later of the two phases' last arrivals, so a pause in one
    // phase does not end a probe while the other still receives.
    const double gapMs = nowMs - std::max(p.burstLastMs, p.sustainedLastMs);
    if (gapMs > kProbeStallMs) {
      const int64_t windowEnd = probeOpenUntilNs_.load();
      // Gives bits per second: 125,000 bytes over 100 ms are 10,000,000. A span of 1 ms or less
      // gives 0, which avoids dividing by zero or by a span too short to mean anything.
      const auto rate = [](int64_t bytes, double spanMs) {
        return spanMs > 1.0 ? static_cast<double>(bytes) * 8.0 / (spanMs / 1000.0) : 0.0;
      };
      const double burst = rate(p.burstBytes, p.burstLastMs - p.probeStartMs);
      const double sustained = rate(p.sustainedBytes, p.sustainedLastMs - p.sustainedFirstMs);
      unsigned long long heldBack = 0;
      if (probeLog_.allow(nowNs, heldBack)) {
        QLOG(1, "Viewer", "Probe timeout: sending partial result (%d/%d pkts after %.0fms gap)%s",
             p.received, p.expectedPackets, gapMs, heldBackSuffix(heldBack).c_str());
        QLOG(1, "Viewer", "Probe partial: burst=%.1fMbps sustained=%.1fMbps", burst / 1e6,
             sustained / 1e6);
      }
      if (peerConnected()) {
        const CongCtrlConfig& config = CongCtrlConfig::instance();
        // The designed rate covers the packets after the burst, each with 32 bytes added to its
        // payload. With 400 such packets of 1,000 bytes over 200 ms it is 400 * 1,032 * 8 * 1000 /
        // 200 = 16,512,000 bit/s.
        const double durationMs = config.probeSustainedMs;
        const double packets = std::max(p.expectedPackets - p.announcedBurst, 0);
        p.responseDesignedBps = durationMs < 1.0 ? 0.0
                                                 : packets * (config.probePayloadBytes + 32) * 8.0 *
                                                       1000.0 / durationMs;
        p.responseBurstBps = static_cast<int64_t>(burst);
        p.responseSustainedBps = static_cast<int64_t>(sustained);
        p.responsePackets = p.received;
        p.probeResendCount = kProbeResends;
        p.nextResendAtNs = nowNs + kProbeResendIntervalNs;
        // An acknowledgement of an earlier probe leaves this flag set, which would suppress the
        // repeats of the new response.
        p.probeAcked = false;
        sendProbeResponse();
      }
      p.probeActive = false;
      closeProbeWindow(windowEnd);
    }
  }
  // Read once, so the test, the log line and the exchange below use the same count. A repeat that
  // falls due without a connected peer is used up unsent, so the repeats end either way.
  const int32_t left = p.probeResendCount.load();
  if (!p.probeAcked.load() && left > 0 && nowNs >= p.nextResendAtNs) {
    unsigned long long heldBack = 0;
    if (peerConnected()) {
      sendProbeResponse();
      if (retryLog_.allow(nowNs, heldBack)) {
        QLOG(1, "Viewer", "Probe: retry probe-response (%d left)%s", left,
             heldBackSuffix(heldBack).c_str());
      }
    }
    // "probe-ack" may have zeroed the count meanwhile; never push it below 0.
    int32_t expected = left;
    p.probeResendCount.compare_exchange_strong(expected, left - 1);
    p.nextResendAtNs = nowNs + kProbeResendIntervalNs;
  }
}

void ViewerUdpTransport::onProbeAck() {
  probe_.probeAcked = true;
  probe_.probeResendCount = 0;
}

// Jitter is the smoothed change between successive arrival intervals. Stamps at 1000, 1100 and
// 1210 ms give intervals of 100 and 110 and a first jitter of 10; one at 1340 ms gives a sample of
// 20 and 0.9 * 10 + 0.1 * 20 = 11. The timing is updated even when no echo target is known yet.
void ViewerUdpTransport::replyRttEcho(uint64_t stamp) {
  const double now = static_cast<double>(clock_.steadyNs()) / 1e6;
  const double lastArrival = lastEchoArrivalMs_.load();
  if (lastArrival > 0) {
    const double interval = now - lastArrival;
    const double lastInterval = lastEchoIntervalMs_.load();
    if (lastInterval > 0) {
      const double sample = std::fabs(interval - lastInterval);
      const double jitter = arrivalJitterMs_.load();
      arrivalJitterMs_ = jitter == 0 ? sample : 0.9 * jitter + 0.1 * sample;
    }
    lastEchoIntervalMs_ = interval;
  }
  lastEchoArrivalMs_ = now;
  std::shared_ptr<UdpSocket> socket;
  SocketAddress target;
  {
    // Copies the socket and target under the lock and sends after releasing it, so a slow send
    // does not hold up a stop or a change of target.
    std::lock_guard lock(socketMutex_);
    if (!hostAddressLearned_) return;
    socket = socket_;
    target = hostAddress_;
  }
  if (socket && socket->isOpen()) {
    (void)socket->sendTo(target, buildRttEchoReply(stamp, clock_.wallMs()));
  }
}

// Zero means "no value yet" in all three fields, so after a reset it takes three stamps, hence two
// intervals, before a new jitter value appears.
void ViewerUdpTransport::resetEchoTiming() {
  lastEchoArrivalMs_ = 0;
  lastEchoIntervalMs_ = 0;
  arrivalJitterMs_ = 0;
}

}  // namespace quendix::net
