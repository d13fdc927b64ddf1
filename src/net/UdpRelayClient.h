#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LogLimit.h"
#include "net/RelayControlPacket.h"
#include "net/StopSleep.h"
#include "platform/Clock.h"
#include "platform/Resolver.h"
#include "platform/UdpSocket.h"

namespace quendix::net {

// Up to 30 hellos 200 ms apart (about 6 s) while waiting for the relay's acknowledgement.
inline constexpr int kRelayHelloAttempts = 30;
inline constexpr std::chrono::milliseconds kRelayHelloInterval{200};
// Keepalive interval when the offer gives none, and the floor that spares the relay.
inline constexpr int32_t kRelayDefaultKeepaliveMs = 12000;
inline constexpr int32_t kRelayMinKeepaliveMs = 1000;

// "allocationId" as a decimal string or an unsigned JSON number; false when absent, of another
// type, out of range or 0.
[[nodiscard]] bool parseAllocationId(const nlohmann::json& message, uint64_t& allocationId);

// The viewer's side of the UDP relay: accepts "udp-relay-offer", binds the viewer socket to the
// allocation with hellos, recognises the relay's acknowledgements and errors, and keeps the
// binding alive. The hello thread (which also waits for the lookup of a relay given by name) is
// owned and joined by stopUdpReceiver() or the destructor. A newer offer never waits for the thread of
// an earlier one (stuck in a lookup, say): that thread is told to stop and set aside, and is
// joined once it has ended or at the latest by stopUdpReceiver() or the destructor.
class UdpRelayClient {
 public:
  // Receives "udp-relay-bound"; called on the UDP receive thread without any lock held.
  using RelayControlSender = std::function<void(const nlohmann::json&)>;

  // The resolver and the clock must outlive the client, the resolver also every relay-name
  // lookup the client started: a stop does not wait for a lookup, which ends on a thread of
  // its own (joined at the process's exit). The system resolver lives for the process.
  explicit UdpRelayClient(const platform::Resolver& resolver,
                          StopSleeper sleeper = sleepUnlessStopped,
                          const platform::Clock& clock = platform::systemClock());
  ~UdpRelayClient();
  UdpRelayClient(const UdpRelayClient&) = delete;
  UdpRelayClient& operator=(const UdpRelayClient&) = delete;

  // Set before offers and datagrams arrive.
  void setRelayControlSender(RelayControlSender sender) { sendRelayControl_ = std::move(sender); }

  // Signaling callback thread. Validates and stores the offer (replacing any earlier one) and
  // starts the hellos when a socket is attached. False when the offer was ignored. A relay
  // given by name is looked up on the hello thread, never here; if the name does not resolve,
  // the offer is withdrawn there.
  bool onUdpRelayOffer(const nlohmann::json& message);

  // Called once the viewer socket is bound: hellos for a pending offer start now.
  void attachSocket(std::shared_ptr<platform::UdpSocket> socket);
  // Starts the hello thread when an offer is in force, none is running and a socket is
  // attached; otherwise does nothing.
  void startRelayHello();
  // Clears the binding (the offer stays), ends the hello thread and lets go of the socket.
  void stopUdpReceiver();

  // UDP receive thread. True when the datagram is a relay control packet and was consumed,
  // whatever its validity; false when the loop must route it on.
  bool handleRelayControlPacket(const uint8_t* data, size_t size,
                                const platform::SocketAddress& from);

  // True when an offer is in force and `from` is the relay. Lock-free: read for every datagram.
  bool isFromRelay(const platform::SocketAddress& from) const;
  // True once an offer was accepted (it stays for the client's life).
  bool isOffered() const;
  bool isBound() const;
  int32_t keepaliveMs() const;

 private:
  // Earlier offers' hello threads still ending, at most this many; past it a new one waits.
  static constexpr size_t kMaxRetiredHelloThreads = 8;

  struct HelloRecord {
    uint64_t offer = 0;  // relayOffer_ when the thread started
    uint64_t allocationId = 0;
    uint32_t epoch = 0;
    RelayControlPacket::Token token{};
    bool signedHellos = false;  // the relay takes counter + MAC hellos: the token stays here
    platform::SocketAddress endpoint;
    int32_t keepaliveMs = kRelayDefaultKeepaliveMs;
    std::shared_ptr<platform::UdpSocket> socket;
    bool resolved = false;  // false: `host` is a name still to look up; endpoint has the port
    std::string host;
  };
  void runHello(std::stop_token token, HelloRecord record);
  // Hello thread: looks the relay's name up; false when the offer is gone, replaced or unusable.
  bool resolveRelay(std::stop_token token, HelloRecord& record);
  bool matchesLocked(const HelloRecord& record) const;
  // The next hello of `record`'s offer; a signed one takes the next counter. relayMutex_ held.
  // It carries the relay's latest nonce, if any, so that the relay can tell the hello's source
  // is this socket's address.
  std::vector<uint8_t> nextHelloLocked(const HelloRecord& record);

  const platform::Resolver& resolver_;
  StopSleeper sleeper_;
  const platform::Clock& clock_;
  RelayControlSender sendRelayControl_;
  // UDP receive thread only: the lines that forged control packets trigger.
  LogLimit roleLog_;
  LogLimit mismatchLog_;

  mutable std::mutex relayMutex_;  // every field below, taken without any other lock
  uint64_t relayOffer_ = 0;  // counts accepted offers: a thread acts only for its own
  bool relayOffered_ = false;
  bool relayHelloRunning_ = false;
  bool relayBound_ = false;
  bool relayBoundNotified_ = false;
  uint32_t relayEpoch_ = 0;
  uint64_t relayAllocationId_ = 0;
  std::string relayHost_;
  uint16_t relayPort_ = 0;
  RelayControlPacket::Token relayToken_{};
  bool relaySignedHellos_ = false;  // "relayHelloVersion" 2 or above
  uint32_t relayHelloCounter_ = 0;  // the last one sent for this offer; never goes back
  // The relay's latest nonce (from a check or an acknowledgement) for this offer.
  bool relayNonceKnown_ = false;
  RelayControlPacket::Nonce relayNonce_{};
  int64_t relayExpiresAtMs_ = 0;  // stored only: nothing depends on it
  int32_t relayKeepaliveMs_ = kRelayDefaultKeepaliveMs;
  platform::SocketAddress relayEndpoint_;
  bool relayResolved_ = false;  // relayEndpoint_ holds the relay's address, not only its port
  std::shared_ptr<platform::UdpSocket> socket_;

  // relayOffered, address and port of relayEndpoint packed for the per-datagram source test.
  std::atomic<uint64_t> relaySource_{0};

  struct HelloThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  // Joins the retired threads that have ended; threadMutex_ held.
  void reapRetiredLocked();

  // Guards starting, retiring and joining hello threads; taken before relayMutex_.
  std::mutex threadMutex_;
  HelloThread hello_;
  std::vector<HelloThread> retired_;
};

}  // namespace quendix::net
