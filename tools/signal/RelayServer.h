#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "foundation/LogLimit.h"
#include "foundation/TokenBuckets.h"

namespace quendix::signal {

// The UDP relay: allocations with a token per side and a transport epoch; a side binds its
// endpoint with a valid hello (answered by an acknowledgement) and from then on every other
// datagram from a bound endpoint goes to the other side's endpoint. Hellos prove the token with
// a MAC over a counter (version 2): a side's binding moves only for a counter above the last
// one accepted and to a source that brought back the relay's nonce, so a NAT that rebinds keeps
// the session and a replayed or forged-source hello moves nothing. A clear-token hello
// (version 1) cannot carry the nonce and binds nothing. io thread only.
class RelayServer {
 public:
  using Token = std::array<uint8_t, 16>;
  struct Allocation {
    uint64_t id = 0;
    uint32_t epoch = 0;
    Token hostToken{};
    Token viewerToken{};
    std::optional<boost::asio::ip::udp::endpoint> hostEndpoint;
    std::optional<boost::asio::ip::udp::endpoint> viewerEndpoint;
    std::string hostSessionId;
    std::string viewerSessionId;
    bool active = false;
    uint64_t order = 0;  // allocation order, oldest first
    // The highest hello counter accepted per side; set once a side spoke version 2.
    uint32_t hostCounter = 0;
    uint32_t viewerCounter = 0;
    bool hostAuthenticated = false;
    bool viewerAuthenticated = false;
    // Until when each side's endpoint may receive: renewed by every hello from it that brings
    // back a recent nonce the relay sent there.
    std::chrono::steady_clock::time_point hostConsentUntil{};
    std::chrono::steady_clock::time_point viewerConsentUntil{};
  };
  // The hello version the offers name ("relayHelloVersion"): clients that know it send MACs.
  static constexpr uint32_t kHelloVersion = 2;
  // Status codes of acknowledgements and errors.
  static constexpr uint32_t kStatusOk = 0;
  static constexpr uint32_t kStatusUnknownAllocation = 1;
  static constexpr uint32_t kStatusEpochMismatch = 2;
  static constexpr uint32_t kStatusBadToken = 3;
  // The longest keepalive the relay offers, and how long a side's endpoint keeps receiving
  // after the last hello that brought a nonce back: three keepalives and a margin.
  static constexpr int kMaxKeepaliveMs = 5000;
  static constexpr std::chrono::milliseconds kConsentLapse{3 * kMaxKeepaliveMs + 1000};
  // A nonce stays good for one to two of these.
  static constexpr std::chrono::seconds kNonceWindow{15};

  explicit RelayServer(boost::asio::io_context& io);
  // Tests shorten the consent.
  void setConsentLapse(std::chrono::milliseconds lapse) { consentLapse_ = lapse; }
  [[nodiscard]] bool listen(const std::string& host, uint16_t port, std::string* error);
  uint16_t port() const;
  std::string addressText() const;
  void stop();
  // Handles `datagram` as if it had come from `from` (fuzzing; replies go nowhere unless
  // listening).
  void injectDatagram(std::span<const uint8_t> datagram,
                      const boost::asio::ip::udp::endpoint& from);

  // Nothing when no strong random source answered.
  std::optional<Allocation> allocate(const std::string& hostSessionId,
                                     const std::string& viewerSessionId);
  Allocation* find(uint64_t id);
  void release(uint64_t id);
  // Releases every allocation of a session (either side).
  void releaseSession(const std::string& sessionId);
  // Allocations naming a session (either side), and the release of its oldest one.
  size_t countOf(const std::string& sessionId) const;
  void releaseOldest(const std::string& sessionId);

 private:
  void receiveNext();
  void handleDatagram(size_t size);
  // Unbinds `endpoint` only while its binding still names `allocationId`: the same sockets
  // may since have bound a newer allocation.
  void forget(const boost::asio::ip::udp::endpoint& endpoint, uint64_t allocationId);
  // One reply to `address` if its bucket allows; false when it has used its share.
  bool takeReplyToken(const boost::asio::ip::address& address);
  void noteRefusedHello(const char* why);
  // What lines about the current datagram count against: its sender's network.
  std::string senderSource() const;
  // The nonce for `role` of `allocation` at `endpoint` in nonce window `window`.
  std::array<uint8_t, 16> nonceFor(const Allocation& allocation, uint8_t role,
                                   const boost::asio::ip::udp::endpoint& endpoint,
                                   int64_t window) const;
  static int64_t windowOf(std::chrono::steady_clock::time_point now);

  boost::asio::ip::udp::socket socket_;
  std::array<uint8_t, 65536> buffer_{};
  boost::asio::ip::udp::endpoint sender_;
  std::map<uint64_t, Allocation> allocations_;
  // Bound endpoint -> (allocation id, role).
  std::map<boost::asio::ip::udp::endpoint, std::pair<uint64_t, uint8_t>> bindings_;
  uint32_t nextEpoch_ = 1;
  uint64_t nextOrder_ = 0;
  uint64_t droppedDatagrams_ = 0;
  // Replies to hellos, per source address: a token bucket.
  TokenBucketTable<boost::asio::ip::address> replyBuckets_;
  std::array<uint8_t, 32> nonceKey_{};  // random per process: nonces need no table
  std::chrono::milliseconds consentLapse_ = kConsentLapse;
  uint64_t lapsedDatagrams_ = 0;
  LogLimit lapsedLog_;
  uint64_t refusedHellos_ = 0;      // not answered: no such allocation or a wrong token
  uint64_t suppressedReplies_ = 0;  // not answered: over the sender's share
  LogLimit refusedLog_;
  LogLimit droppedLog_;
  LogLimit rebindLog_;
};

}  // namespace quendix::signal
