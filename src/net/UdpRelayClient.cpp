/*
 * Binds the viewer's UDP socket at a relay and keeps it bound. An accepted offer and an attached
 * socket, in either order, start a hello thread, which looks up the relay's name if needed, sends
 * hellos until an acknowledgement comes or the attempts run out, and then sends keepalives.
 * Answers arrive through handleRelayControlPacket, which sets the bound flag and the nonce that
 * the thread reads under relayMutex_. Each accepted offer raises a counter that is copied into the
 * thread's record, so a thread whose offer was replaced notices it and leaves the new state alone.
 * Where both mutexes are needed, threadMutex_ comes first.
 */
#include "net/UdpRelayClient.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "foundation/Logger.h"
#include "foundation/Numeric.h"
#include "net/LookupThreads.h"

namespace quendix::net {
namespace {

using platform::SocketAddress;

// Sits just above the 48 bits of address and port, so a packed source cannot equal the 0 that
// stands for no usable relay address, not even for address 0 and port 0.
constexpr uint64_t kOfferedBit = uint64_t{1} << 48;

// Bits 16 to 47 hold the address and bits 0 to 15 the port: ip 0x0A000001 with port 5000 (0x1388)
// gives 0x10A0000011388.
uint64_t packSource(const SocketAddress& address) {
  return kOfferedBit | (uint64_t{address.ip} << 16) | address.port;
}

// Reads an unsigned field that must fit `Max`; a missing or mistyped field gives the default.
uint64_t readUnsigned(const nlohmann::json& message, const char* key, uint64_t fallback,
                      uint64_t max) {
  auto it = message.find(key);
  if (it == message.end()) return fallback;
  const std::optional<uint64_t> value = jsonUnsigned(*it);
  // A value above the maximum gives the default instead of being cut to fit: a transportEpoch of
  // 2^32 becomes 0, which onUdpRelayOffer rejects, and not some other epoch.
  return value && *value <= max ? *value : fallback;
}

// A signed field, saturated into int64; a missing or mistyped field gives the default.
int64_t readInteger(const nlohmann::json& message, const char* key, int64_t fallback) {
  auto it = message.find(key);
  return it == message.end() ? fallback : jsonInteger<int64_t>(*it).value_or(fallback);
}

std::string readText(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// One relay-name lookup, shared by the thread that runs it and the hello thread that waits.
struct RelayLookup {
  std::mutex mutex;
  // The _any variant is needed because its wait takes a stop token, which lets resolveRelay give
  // up before the lookup ends.
  std::condition_variable_any finishedChanged;
  bool finished = false;
  std::vector<SocketAddress> found;
};

// Relay-name lookups run on threads of their own: a stopping hello thread leaves its lookup
// behind instead of holding the stop, and so the GUI thread that ends the session.
std::shared_ptr<RelayLookup> startRelayLookup(const platform::Resolver& resolver,
                                              const std::string& host, uint16_t port) {
  // A function-local static, so the clients of the process share one set of lookup threads.
  static LookupThreads threads(8);
  auto lookup = std::make_shared<RelayLookup>();
  // The callbacks hold the shared state by shared_ptr, so a lookup can still store its result
  // after the hello thread has stopped waiting. The resolver is held by reference only and must
  // outlive the lookup.
  const bool started = threads.start(
      [&resolver, host, port, lookup] {
        // The blocking call runs before the lock is taken; otherwise the finished test below would
        // block for as long as the lookup does.
        std::vector<SocketAddress> found = resolver.resolveIPv4(host, port);
        std::lock_guard done(lookup->mutex);
        lookup->found = std::move(found);
        lookup->finished = true;
        lookup->finishedChanged.notify_all();
      },
      [lookup] {
        std::lock_guard done(lookup->mutex);
        return lookup->finished;
      });
  // Null means that no lookup runs; resolveRelay then goes on with an empty result and withdraws
  // the offer.
  return started ? lookup : nullptr;
}

}  // namespace

// In the text form, reading stops at the first character that is not a digit, so "12ab" gives 12
// while " 12" and "-1" fail. The output stays untouched when no number could be read; a 0 is
// stored but still reported as false.
bool parseAllocationId(const nlohmann::json& message, uint64_t& allocationId) {
  if (!message.is_object()) return false;
  auto it = message.find("allocationId");
  if (it == message.end()) return false;
  uint64_t value = 0;
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    // Leading decimal digits; nothing else may precede them.
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return false;
    for (size_t i = 0; i < digits; ++i) {
      const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
      // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit
      // 5 gives exactly the largest uint64, while a 6 is refused.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
    }
  } else if (auto number = jsonUnsigned(*it)) {
    value = *number;
  } else {
    return false;
  }
  allocationId = value;
  return value != 0;
}

UdpRelayClient::UdpRelayClient(const platform::Resolver& resolver, StopSleeper sleeper,
                               const platform::Clock& clock)
    : resolver_(resolver), sleeper_(std::move(sleeper)), clock_(clock) {}

// The hello threads use this object's members, so they must be joined before any member is
// destroyed.
UdpRelayClient::~UdpRelayClient() { stopUdpReceiver(); }

bool UdpRelayClient::onUdpRelayOffer(const nlohmann::json& message) {
  uint64_t allocationId = 0;
  if (!parseAllocationId(message, allocationId)) {
    QLOG(1, "Viewer", "UDP-RELAY viewer offer ignored: bad allocationId");
    return false;
  }
  // Epoch 0 stands for a missing, mistyped or too large field alike, and the test below turns it
  // away.
  const auto epoch = static_cast<uint32_t>(
      readUnsigned(message, "transportEpoch", 0, std::numeric_limits<uint32_t>::max()));
  const std::string address = readText(message, "relayAddress");
  const int64_t port = readInteger(message, "relayPort", 0);
  const std::string tokenHex = readText(message, "viewerTokenHex");
  RelayControlPacket::Token token{};
  if (epoch == 0 || address.empty() || port < 1 || port > 65535 || !hexDecode(tokenHex, token)) {
    QLOG(1, "Viewer",
         "UDP-RELAY viewer offer ignored: invalid fields alloc=%llu epoch=%u relay=%s:%d "
         "tokenLen=%zu",
         ull(allocationId), epoch, address.c_str(),
         saturateCast<int>(port),
         tokenHex.size());
    return false;
  }
  // The cast cannot wrap, because the port was range-checked as a 64-bit value: 65537 was refused
  // above and does not turn into port 1.
  const auto relayPort = static_cast<uint16_t>(port);
  // A host name is looked up on the hello thread: the lookup blocks, and this is the signaling
  // io thread.
  const std::optional<SocketAddress> endpoint = SocketAddress::parse(address, relayPort);
  const int64_t keepalive = readInteger(message, "keepaliveIntervalMs", kRelayDefaultKeepaliveMs);
  // Saturating comes before the floor, so a huge interval becomes the largest int32 and cannot
  // wrap to a negative one. An offered 500 is raised to 1000.
  const auto keepaliveMs =
      std::max(saturateCast<int32_t>(keepalive), kRelayMinKeepaliveMs);
  // A relay that names no hello version takes only the token in clear.
  const bool signedHellos =
      readUnsigned(message, "relayHelloVersion", 1, std::numeric_limits<uint32_t>::max()) >=
      RelayControlPacket::kVersionAuthenticated;
  {
    // All fields of the offer change under one lock, so no thread can pair the token of one offer
    // with the endpoint of another.
    std::lock_guard lock(relayMutex_);
    // This is what retires the threads of earlier offers: matchesLocked fails for them from here
    // on, even when the new offer repeats the same allocation and epoch.
    ++relayOffer_;
    relayOffered_ = true;
    // Clearing the running flag lets startRelayHello start a thread for this offer while the
    // previous one is still winding down.
    relayHelloRunning_ = relayBound_ = relayBoundNotified_ = false;
    relayEpoch_ = epoch;
    relayAllocationId_ = allocationId;
    relayHost_ = address;
    relayPort_ = relayPort;
    relayToken_ = token;
    relaySignedHellos_ = signedHellos;
    relayHelloCounter_ = 0;
    relayNonceKnown_ = false;
    relayExpiresAtMs_ = readInteger(message, "expiresAtMs", 0);
    relayKeepaliveMs_ = keepaliveMs;
    relayResolved_ = endpoint.has_value();
    relayEndpoint_ = endpoint.value_or(SocketAddress{0, relayPort});
    // For a relay given by name this stays 0 until resolveRelay has the address, so isFromRelay
    // matches no sender until then.
    relaySource_.store(endpoint ? packSource(*endpoint) : 0, std::memory_order_release);
  }
  QLOG(1, "Viewer",
       "UDP-RELAY viewer offer accepted alloc=%llu epoch=%u relay=%s:%d keepaliveMs=%d",
       ull(allocationId), epoch, address.c_str(), static_cast<int>(relayPort), keepaliveMs);
  if (endpoint) {
    QLOG(1, "Viewer", "UDP-RELAY viewer relay-resolved alloc=%llu relayHost=%s relayIp=%s:%d",
         ull(allocationId), address.c_str(), endpoint->ipText().c_str(),
         static_cast<int>(relayPort));
  }
  // Called after the block above has released relayMutex_, since startRelayHello takes
  // threadMutex_ first and then relayMutex_ itself.
  startRelayHello();
  return true;
}

void UdpRelayClient::attachSocket(std::shared_ptr<platform::UdpSocket> socket) {
  {
    std::lock_guard lock(relayMutex_);
    socket_ = std::move(socket);
  }
  // Without an offer in force this does nothing, and the hellos start when onUdpRelayOffer accepts
  // one.
  startRelayHello();
}

void UdpRelayClient::reapRetiredLocked() {
  std::erase_if(retired_, [](HelloThread& retired) {
    if (!retired.ended->load()) return false;
    retired.thread.join();  // the thread has left runHello: this returns at once
    return true;
  });
}

void UdpRelayClient::startRelayHello() {
  // Held to the end, so an offer and a socket arriving at the same moment on two threads cannot
  // both start a hello thread.
  std::lock_guard threadLock(threadMutex_);
  // Reads fields guarded by relayMutex_, so it may be called only with that lock held.
  const auto due = [this] {
    return relayOffered_ && !relayHelloRunning_ && socket_ && socket_->isOpen();
  };
  {
    std::lock_guard lock(relayMutex_);
    // Tested before anything is retired: a call made while the current offer's thread is running
    // must not stop that thread.
    if (!due()) return;
  }
  // The thread of an earlier offer may be stuck in a lookup, and this may be the signaling io
  // thread: it is told to stop and set aside, never waited for. Its record names an older
  // offer, so it cannot touch this run's state.
  reapRetiredLocked();
  if (hello_.thread.joinable()) {
    hello_.thread.request_stop();
    // With the list full, no thread is started and relayHelloRunning_ stays false, so a later call
    // can try again once some of the old threads have ended.
    if (retired_.size() >= kMaxRetiredHelloThreads) {
      QLOG(1, "Viewer", "UDP-RELAY viewer hello deferred: %zu earlier relay lookups still running",
           retired_.size());
      return;
    }
    retired_.push_back(std::move(hello_));
    // The move leaves hello_ with a null ended pointer; a fresh object gives the next thread a
    // flag of its own.
    hello_ = HelloThread{};
  }
  HelloRecord record;
  {
    std::lock_guard lock(relayMutex_);
    // Tested again because relayMutex_ was free in between, when a newer offer may have come in or
    // the socket may have been closed.
    if (!due()) return;
    // The flag is set and the record copied under the same lock, so the thread starts from a
    // consistent picture of exactly one offer.
    relayHelloRunning_ = true;
    record = HelloRecord{relayOffer_,        relayAllocationId_, relayEpoch_,
                         relayToken_,        relaySignedHellos_, relayEndpoint_,
                         relayKeepaliveMs_,  socket_,            relayResolved_,
                         relayHost_};
  }
  // The thread keeps its own reference to the ended flag, because hello_ may be moved into
  // retired_ while it runs. The flag is set only after runHello returns, which is what keeps the
  // join in reapRetiredLocked short.
  hello_.thread = std::jthread(
      [this, record = std::move(record), ended = hello_.ended](std::stop_token token) {
        runHello(token, record);
        ended->store(true);
      });
}

// Must not run on a hello thread, which would then join itself. Afterwards no hello starts until
// attachSocket supplies a socket again.
void UdpRelayClient::stopUdpReceiver() {
  std::lock_guard threadLock(threadMutex_);
  {
    // Released before the joins below: the hello threads take relayMutex_ to finish, so joining
    // with it held would deadlock.
    std::lock_guard lock(relayMutex_);
    relayHelloRunning_ = relayBound_ = relayBoundNotified_ = relayNonceKnown_ = false;
    // Drops only this reference; a running thread keeps the socket alive through its record until
    // it ends.
    socket_.reset();
  }
  // Every thread is asked to stop before the first join, so they wind down side by side and not
  // one after another.
  if (hello_.thread.joinable()) hello_.thread.request_stop();
  for (auto& retired : retired_) retired.thread.request_stop();
  if (hello_.thread.joinable()) hello_.thread.join();
  for (auto& retired : retired_) retired.thread.join();
  retired_.clear();
  hello_ = HelloThread{};
}

bool UdpRelayClient::matchesLocked(const HelloRecord& record) const {
  return relayOffer_ == record.offer && relayAllocationId_ == record.allocationId &&
         relayEpoch_ == record.epoch;
}

bool UdpRelayClient::resolveRelay(std::stop_token token, HelloRecord& record) {
  // The port comes from the offer; the lookup supplies only the address.
  const uint16_t port = record.endpoint.port;
  std::vector<SocketAddress> found;
  if (auto lookup = startRelayLookup(resolver_, record.host, port)) {
    std::unique_lock done(lookup->mutex);
    // False means that a stop was requested before the lookup finished. The lookup itself goes on
    // and keeps its shared state alive.
    if (!lookup->finishedChanged.wait(done, token, [&] { return lookup->finished; })) return false;
    found = std::move(lookup->found);
  } else {
    QLOG(1, "Viewer", "UDP-RELAY viewer relay lookup not started: earlier lookups still running");
  }
  std::unique_lock lock(relayMutex_);
  // The offer may have been replaced during the lookup. The lock is then held through the writes
  // below, so a late result cannot overwrite a newer offer's endpoint.
  if (!matchesLocked(record) || token.stop_requested()) return false;
  if (found.empty()) {
    // The offer cannot be used: it is withdrawn as if it had never come.
    relayOffered_ = relayHelloRunning_ = false;
    relaySource_.store(0, std::memory_order_release);
    lock.unlock();
    QLOG(1, "Viewer", "UDP-RELAY viewer offer ignored: relayAddress unresolved (%s)",
         record.host.c_str());
    return false;
  }
  // The first address found is the one used. It goes into the record, for this thread's hellos,
  // and into the shared fields, against which handleRelayControlPacket checks the sender.
  record.endpoint = SocketAddress{found.front().ip, port};
  record.resolved = true;
  relayEndpoint_ = record.endpoint;
  relayResolved_ = true;
  relaySource_.store(packSource(record.endpoint), std::memory_order_release);
  lock.unlock();
  QLOG(1, "Viewer", "UDP-RELAY viewer relay-resolved alloc=%llu relayHost=%s relayIp=%s:%d",
       ull(record.allocationId), record.host.c_str(), record.endpoint.ipText().c_str(),
       static_cast<int>(port));
  return true;
}

// The counter and the nonce come from the client and not from the record, because the hello thread
// and handleRelayControlPacket both build hellos and must draw on one counter sequence.
std::vector<uint8_t> UdpRelayClient::nextHelloLocked(const HelloRecord& record) {
  RelayControlPacket hello;
  hello.kind = RelayControlPacket::Kind::kHello;
  hello.role = RelayControlPacket::kRoleViewer;
  hello.epoch = record.epoch;
  hello.allocationId = record.allocationId;
  if (record.signedHellos) {
    // Each hello a counter above the last, so the relay can tell a copy from a new hello.
    hello.counter = ++relayHelloCounter_;
    hello.hasNonce = relayNonceKnown_;
    hello.nonce = relayNonce_;
    hello.sign(record.token);
  } else {
    hello.token = record.token;
  }
  return hello.bytes();
}

// Runs in three phases: the lookup if the relay was given by name, hellos until bound or out of
// attempts, then keepalives. The record is a private copy; shared state is read again under the
// lock before each send.
void UdpRelayClient::runHello(std::stop_token token, HelloRecord record) {
  if (!record.resolved && !resolveRelay(token, record)) return;
  const auto alloc = ull(record.allocationId);

  for (int attempt = 1;;) {
    bool bound = false;
    std::vector<uint8_t> bytes;
    {
      std::lock_guard lock(relayMutex_);
      if (!matchesLocked(record)) {
        QLOG(1, "Viewer", "UDP-RELAY viewer bind cancelled by newer offer alloc=%llu epoch=%u",
             alloc, record.epoch);
        return;
      }
      bound = relayBound_;
      // Built under the lock, as the counter requires, but sent after it is released, so a slow
      // send does not hold up the receive thread.
      if (!bound) bytes = nextHelloLocked(record);
    }
    if (bound || token.stop_requested()) break;
    if (record.socket->sendTo(record.endpoint, bytes) == platform::UdpSocket::SendStatus::kOk) {
      QLOG(1, "Viewer", "UDP-RELAY viewer hello sent alloc=%llu epoch=%u attempt=%d", alloc,
           record.epoch, attempt);
    } else {
      QLOG(1, "Viewer", "UDP-RELAY viewer hello send failed alloc=%llu epoch=%u attempt=%d err=%d",
           alloc, record.epoch, attempt, record.socket->lastError());
    }
    // The result can be ignored here, because a stop is noticed through the token at the top of
    // the loop.
    sleeper_(token, kRelayHelloInterval);
    // Counted after the sleep, so the last hello also gets its 200 ms for an answer.
    if (++attempt > kRelayHelloAttempts) break;
  }
  {
    std::unique_lock lock(relayMutex_);
    // Looked at again, since the acknowledgement may have arrived during the last sleep. If it did
    // not, clearing the running flag below lets a later startRelayHello try the same offer again.
    const bool matches = matchesLocked(record);
    if (!matches || !relayBound_) {
      // Only the current offer's flag: a newer offer has its own thread.
      if (matches) relayHelloRunning_ = false;
      lock.unlock();
      QLOG(1, "Viewer", "UDP-RELAY viewer bind timeout alloc=%llu epoch=%u", alloc, record.epoch);
      return;
    }
  }
  const auto interval =
      std::chrono::milliseconds(std::max(record.keepaliveMs, kRelayMinKeepaliveMs));
  while (!token.stop_requested()) {
    if (!sleeper_(token, interval)) return;
    // Held across the test and the send, so no keepalive leaves once stopUdpReceiver has cleared
    // the binding.
    std::lock_guard lock(relayMutex_);
    // A newer offer or a stop has already reset relayHelloRunning_ by now, so this thread must
    // leave the flag as it is.
    if (!matchesLocked(record) || !relayBound_) return;
    (void)record.socket->sendTo(record.endpoint, nextHelloLocked(record));
  }
}

bool UdpRelayClient::handleRelayControlPacket(const uint8_t* data, size_t size,
                                              const SocketAddress& from) {
  const auto packet = RelayControlPacket::decode(std::span<const uint8_t>(data, size));
  // False hands the datagram back to the receive loop. Every later path returns true, so a control
  // packet that fails the checks is consumed as well.
  if (!packet) return false;
  if (packet->role != RelayControlPacket::kRoleViewer) {
    unsigned long long heldBack = 0;
    // Rate-limited, since a sender could otherwise fill the log with such packets; heldBack is
    // passed on to the line that does get through.
    if (roleLog_.allow(clock_.steadyNs(), heldBack)) {
      QLOG(1, "Viewer", "UDP-RELAY viewer control ignored: wrong role=%u%s",
           static_cast<unsigned>(packet->role), heldBackSuffix(heldBack).c_str());
    }
    return true;
  }
  bool matches = false;
  bool firstAck = false;
  {
    std::lock_guard lock(relayMutex_);
    // Only the relay's own answer counts: anyone who learns the socket's port can send to it.
    matches = relayOffered_ && relayResolved_ && from == relayEndpoint_ &&
              packet->allocationId == relayAllocationId_ && packet->epoch == relayEpoch_ &&
              packet->provesKey(relayToken_);
    // Stored before the check is answered below, so that the answering hello already carries the
    // nonce that has just arrived.
    if (matches && packet->hasNonce) {
      relayNonceKnown_ = true;
      relayNonce_ = packet->nonce;
    }
    if (matches && packet->kind == RelayControlPacket::Kind::kCheck && relaySignedHellos_ &&
        socket_ && socket_->isOpen()) {
      // The relay sent a nonce to this address: the hello that brings it back binds it (or
      // keeps it bound).
      HelloRecord record;
      // Only the fields that nextHelloLocked reads are filled in; the endpoint and the socket are
      // taken from the members directly.
      record.allocationId = relayAllocationId_;
      record.epoch = relayEpoch_;
      record.token = relayToken_;
      record.signedHellos = true;
      (void)socket_->sendTo(relayEndpoint_, nextHelloLocked(record));
    }
    if (matches && packet->kind == RelayControlPacket::Kind::kAck) {
      relayBound_ = true;
      // Acknowledgements may repeat while keepalives run, but only the first one after an offer or
      // a stop is reported.
      if (!relayBoundNotified_) {
        relayBoundNotified_ = true;
        firstAck = true;
      }
    }
  }
  const std::string sender = from.ipText();
  const auto alloc = ull(packet->allocationId);
  const auto port = static_cast<unsigned>(from.port);
  if (!matches) {
    unsigned long long heldBack = 0;
    if (mismatchLog_.allow(clock_.steadyNs(), heldBack)) {
      QLOG(1, "Viewer",
           "UDP-RELAY viewer control ignored: stale/mismatch type=%u alloc=%llu epoch=%u "
           "from=%s:%u%s",
           static_cast<unsigned>(packet->kind), alloc, packet->epoch, sender.c_str(), port,
           heldBackSuffix(heldBack).c_str());
    }
    return true;
  }
  if (packet->kind == RelayControlPacket::Kind::kAck) {
    QLOG(1, "Viewer", "UDP-RELAY viewer ack alloc=%llu epoch=%u status=%u from=%s:%u", alloc,
         packet->epoch, packet->status, sender.c_str(), port);
    // relayMutex_ is free again here, so the callback may call isBound or isOffered without
    // deadlock.
    if (firstAck && sendRelayControl_) {
      nlohmann::json bound;
      bound["type"] = "udp-relay-bound";
      // Sent as text because many JSON readers hold numbers as doubles, which lose digits above
      // 2^53.
      bound["allocationId"] = std::to_string(packet->allocationId);
      bound["transportEpoch"] = packet->epoch;
      bound["ackStatus"] = packet->status;
      sendRelayControl_(bound);
    }
  } else if (packet->kind == RelayControlPacket::Kind::kCheck) {
    unsigned long long heldBack = 0;
    if (mismatchLog_.allow(clock_.steadyNs(), heldBack)) {
      QLOG(1, "Viewer", "UDP-RELAY viewer check answered alloc=%llu epoch=%u%s", alloc,
           packet->epoch, heldBackSuffix(heldBack).c_str());
    }
  } else if (packet->kind == RelayControlPacket::Kind::kError) {
    QLOG(1, "Viewer", "UDP-RELAY viewer error alloc=%llu epoch=%u status=%u from=%s:%u", alloc,
         packet->epoch, packet->status, sender.c_str(), port);
  }
  return true;
}

bool UdpRelayClient::isFromRelay(const SocketAddress& from) const {
  // The acquire load pairs with the release stores. Address and port share one atomic, so a
  // datagram cannot be compared with the address of one relay and the port of another.
  return relaySource_.load(std::memory_order_acquire) == packSource(from);
}

bool UdpRelayClient::isOffered() const {
  std::lock_guard lock(relayMutex_);
  return relayOffered_;
}

bool UdpRelayClient::isBound() const {
  std::lock_guard lock(relayMutex_);
  return relayBound_;
}

int32_t UdpRelayClient::keepaliveMs() const {
  std::lock_guard lock(relayMutex_);
  // Until an offer has been accepted this is the default of 12000 ms.
  return relayKeepaliveMs_;
}

}  // namespace quendix::net
