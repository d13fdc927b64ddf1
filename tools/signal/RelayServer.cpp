#include "RelayServer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <span>

#include "NetPrefix.h"
#include "ServerLog.h"
#include "net/RelayControlPacket.h"
#include "platform/HmacSha256.h"

namespace quendix::signal {

namespace asio = boost::asio;
using asio::ip::udp;
using net::RelayControlPacket;

namespace {
constexpr int kReceiveBufferBytes = 4 << 20;
// Replies to hellos per source address: a burst, then a steady rate. A client sends a hello
// every 200 ms until it is bound and one per keepalive interval after that.
constexpr double kReplyBurst = 32;
constexpr double kRepliesPerSecond = 16;
constexpr size_t kMaxReplyBuckets = 4096;
}  // namespace

RelayServer::RelayServer(asio::io_context& io)
    : socket_(io), replyBuckets_(kReplyBurst, kRepliesPerSecond, kMaxReplyBuckets) {
  // Without a random key every nonce would be guessable: such a relay binds nothing.
  if (RAND_bytes(nonceKey_.data(), static_cast<int>(nonceKey_.size())) != 1) nonceKey_ = {};
}

int64_t RelayServer::windowOf(std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() /
         kNonceWindow.count();
}

std::array<uint8_t, 16> RelayServer::nonceFor(const Allocation& allocation, uint8_t role,
                                              const udp::endpoint& endpoint, int64_t window) const {
  std::string message = "quendix relay nonce";
  const auto put = [&message](const void* data, size_t size) {
    message.append(static_cast<const char*>(data), size);
  };
  put(&allocation.id, sizeof allocation.id);
  put(&allocation.epoch, sizeof allocation.epoch);
  put(&role, sizeof role);
  const std::string address = endpoint.address().to_string();
  const uint16_t port = endpoint.port();
  put(address.data(), address.size());
  put(&port, sizeof port);
  put(&window, sizeof window);
  const auto mac = platform::hmacSha256(
      std::string_view(reinterpret_cast<const char*>(nonceKey_.data()), nonceKey_.size()), message);
  std::array<uint8_t, 16> nonce{};
  std::copy_n(mac.begin(), nonce.size(), nonce.begin());
  return nonce;
}

bool RelayServer::listen(const std::string& host, uint16_t port, std::string* error) {
  try {
    udp::endpoint endpoint(asio::ip::make_address(host), port);
    socket_.open(endpoint.protocol());
    // A keyframe arrives as a burst of hundreds of datagrams while this thread may be busy
    // with signaling; the default buffer holds about a hundred and drops the rest.
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
    socket_.set_option(asio::socket_base::send_buffer_size(kReceiveBufferBytes), ignored);
    socket_.bind(endpoint);
    receiveNext();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = std::string("relay bind failed: ") + e.what();
    return false;
  }
}

uint16_t RelayServer::port() const {
  boost::system::error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::string RelayServer::addressText() const {
  boost::system::error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  if (ec) return {};
  // A wildcard bind cannot be handed to a client as an address; loopback is what works here.
  return endpoint.address().is_unspecified() ? "127.0.0.1" : endpoint.address().to_string();
}

void RelayServer::stop() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::optional<RelayServer::Allocation> RelayServer::allocate(const std::string& hostSessionId,
                                                             const std::string& viewerSessionId) {
  Allocation allocation;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&allocation.id), sizeof allocation.id) != 1) {
      return std::nullopt;
    }
  } while (allocation.id == 0 || allocations_.count(allocation.id) != 0);
  if (RAND_bytes(allocation.hostToken.data(), allocation.hostToken.size()) != 1 ||
      RAND_bytes(allocation.viewerToken.data(), allocation.viewerToken.size()) != 1) {
    return std::nullopt;
  }
  allocation.epoch = nextEpoch_++;
  allocation.order = nextOrder_++;
  if (nextEpoch_ == 0) nextEpoch_ = 1;  // 0 means "no epoch" to clients
  allocation.hostSessionId = hostSessionId;
  allocation.viewerSessionId = viewerSessionId;
  allocations_[allocation.id] = allocation;
  SLOG(1, "RELAY allocated alloc=%llu epoch=%u host=%s viewer=%s",
       static_cast<unsigned long long>(allocation.id), allocation.epoch, hostSessionId.c_str(),
       viewerSessionId.c_str());
  return allocation;
}

RelayServer::Allocation* RelayServer::find(uint64_t id) {
  auto it = allocations_.find(id);
  return it == allocations_.end() ? nullptr : &it->second;
}

void RelayServer::forget(const udp::endpoint& endpoint, uint64_t allocationId) {
  auto it = bindings_.find(endpoint);
  if (it != bindings_.end() && it->second.first == allocationId) bindings_.erase(it);
}

void RelayServer::release(uint64_t id) {
  auto it = allocations_.find(id);
  if (it == allocations_.end()) return;
  if (it->second.hostEndpoint) forget(*it->second.hostEndpoint, id);
  if (it->second.viewerEndpoint) forget(*it->second.viewerEndpoint, id);
  SLOG(1, "RELAY released alloc=%llu", static_cast<unsigned long long>(id));
  allocations_.erase(it);
}

void RelayServer::releaseSession(const std::string& sessionId) {
  std::vector<uint64_t> ids;
  for (const auto& [id, allocation] : allocations_) {
    if (allocation.hostSessionId == sessionId || allocation.viewerSessionId == sessionId) {
      ids.push_back(id);
    }
  }
  for (uint64_t id : ids) release(id);
}

size_t RelayServer::countOf(const std::string& sessionId) const {
  size_t count = 0;
  for (const auto& [id, allocation] : allocations_) {
    if (allocation.hostSessionId == sessionId || allocation.viewerSessionId == sessionId) ++count;
  }
  return count;
}

void RelayServer::releaseOldest(const std::string& sessionId) {
  const Allocation* oldest = nullptr;
  for (const auto& [id, allocation] : allocations_) {
    if (allocation.hostSessionId != sessionId && allocation.viewerSessionId != sessionId) continue;
    if (!oldest || allocation.order < oldest->order) oldest = &allocation;
  }
  if (oldest) release(oldest->id);
}

void RelayServer::receiveNext() {
  socket_.async_receive_from(asio::buffer(buffer_), sender_,
                             [this](const boost::system::error_code& ec, size_t size) {
                               if (ec == asio::error::operation_aborted || !socket_.is_open()) {
                                 return;
                               }
                               if (!ec) handleDatagram(size);
                               receiveNext();
                             });
}

bool RelayServer::takeReplyToken(const asio::ip::address& address) {
  return replyBuckets_.take(address, std::chrono::steady_clock::now());
}

void RelayServer::noteRefusedHello(const char* why) {
  ++refusedHellos_;
  SLOG_LIMITED(refusedLog_, 1,
               "RELAY hello refused (%s) from=%s:%u; %llu refused, %llu replies held back so far",
               why, sender_.address().to_string().c_str(), sender_.port(),
               static_cast<unsigned long long>(refusedHellos_),
               static_cast<unsigned long long>(suppressedReplies_));
}

std::string RelayServer::senderSource() const {
  return networkPrefix(sender_.address().to_string());
}

void RelayServer::injectDatagram(std::span<const uint8_t> datagram, const udp::endpoint& from) {
  const size_t size = std::min(datagram.size(), buffer_.size());
  std::copy_n(datagram.begin(), size, buffer_.begin());
  sender_ = from;
  handleDatagram(size);
}

void RelayServer::handleDatagram(size_t size) {
  const std::span<const uint8_t> data(buffer_.data(), size);
  if (auto packet = RelayControlPacket::decode(data)) {
    if (packet->kind != RelayControlPacket::Kind::kHello) return;  // only clients say hello
    const LogSourceScope source(senderSource());
    // Only the holder of a live allocation's token hears anything back: the relay never
    // answers (or reflects to a forged source) what anyone could have sent.
    Allocation* allocation = find(packet->allocationId);
    if (!allocation) return noteRefusedHello("unknown allocation");
    const bool hostSide = packet->role == RelayControlPacket::kRoleHost;
    const auto& token = hostSide ? allocation->hostToken : allocation->viewerToken;
    if (!packet->provesKey(token)) return noteRefusedHello("wrong token");
    auto& slot = hostSide ? allocation->hostEndpoint : allocation->viewerEndpoint;
    uint32_t& lastCounter = hostSide ? allocation->hostCounter : allocation->viewerCounter;
    bool& authenticated =
        hostSide ? allocation->hostAuthenticated : allocation->viewerAuthenticated;
    auto& consentUntil = hostSide ? allocation->hostConsentUntil : allocation->viewerConsentUntil;
    // A hello's source may be forged, and a clear-token hello cannot carry the nonce that shows
    // it is not: only signed hellos bind.
    if (packet->version != RelayControlPacket::kVersionAuthenticated) {
      return noteRefusedHello("clear token: its source cannot be checked");
    }
    // A copy of an earlier hello, from wherever it comes, proves nothing new.
    if (packet->counter <= lastCounter) return noteRefusedHello("replayed counter");
    lastCounter = packet->counter;
    authenticated = true;
    const auto now = std::chrono::steady_clock::now();
    const int64_t window = windowOf(now);
    // The hello brings back a nonce sent to its own source: that address is the sender's.
    bool returned = false;
    if (packet->hasNonce && nonceKey_ != std::array<uint8_t, 32>{}) {
      for (int64_t w : {window, window - 1}) {
        const auto expected = nonceFor(*allocation, packet->role, sender_, w);
        returned = returned || RelayControlPacket::tokensEqual(expected, packet->nonce);
      }
    }
    RelayControlPacket reply = *packet;
    reply.hasNonce = false;
    if (allocation->epoch != packet->epoch) {
      reply.status = kStatusEpochMismatch;
      reply.kind = RelayControlPacket::Kind::kError;
    } else if (!returned) {
      // A nonce to the source; the binding moves only when a hello brings it back from there.
      reply.status = kStatusOk;
      reply.kind = RelayControlPacket::Kind::kCheck;
      reply.hasNonce = true;
      reply.nonce = nonceFor(*allocation, packet->role, sender_, window);
    } else {
      reply.status = kStatusOk;
      reply.kind = RelayControlPacket::Kind::kAck;
      reply.hasNonce = true;  // the next hello renews the consent with it
      reply.nonce = nonceFor(*allocation, packet->role, sender_, window);
      consentUntil = now + consentLapse_;
      if (slot && *slot != sender_) {
        forget(*slot, allocation->id);
        SLOG_LIMITED(rebindLog_, 1,
                     "RELAY rebound alloc=%llu role=%u from=%s:%u to=%s:%u counter=%u",
                     static_cast<unsigned long long>(allocation->id), packet->role,
                     slot->address().to_string().c_str(), slot->port(),
                     sender_.address().to_string().c_str(), sender_.port(), packet->counter);
      }
      slot = sender_;
      bindings_[sender_] = {allocation->id, packet->role};
    }
    // The answer echoes the hello's counter under the same token: the client can tell it is the
    // relay's answer to one of its own hellos.
    reply.sign(token);
    SLOG(2, "RELAY hello alloc=%llu role=%u version=%u status=%u from=%s:%u",
         static_cast<unsigned long long>(packet->allocationId), packet->role, packet->version,
         reply.status, sender_.address().to_string().c_str(), sender_.port());
    if (!takeReplyToken(sender_.address())) {
      ++suppressedReplies_;
      return;
    }
    const auto bytes = reply.bytes();
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(bytes), sender_, 0, ignored);
    return;
  }
  auto binding = bindings_.find(sender_);
  if (binding == bindings_.end()) {
    ++droppedDatagrams_;
    const LogSourceScope source(senderSource());
    SLOG_LIMITED(droppedLog_, 2, "RELAY dropped datagram from unbound %s:%u (dropped=%llu)",
                 sender_.address().to_string().c_str(), sender_.port(),
                 static_cast<unsigned long long>(droppedDatagrams_));
    return;
  }
  Allocation* allocation = find(binding->second.first);
  if (!allocation) return;
  const bool toViewer = binding->second.second == RelayControlPacket::kRoleHost;
  const auto& target = toViewer ? allocation->viewerEndpoint : allocation->hostEndpoint;
  if (!target) {
    ++droppedDatagrams_;
    return;
  }
  // Only while the receiving side keeps bringing nonces back: an address that stopped
  // answering may since belong to someone else.
  const auto& until = toViewer ? allocation->viewerConsentUntil : allocation->hostConsentUntil;
  if (std::chrono::steady_clock::now() >= until) {
    ++lapsedDatagrams_;
    const LogSourceScope source(senderSource());
    SLOG_LIMITED(lapsedLog_, 1,
                 "RELAY dropped datagram for alloc=%llu: the %s's consent lapsed (dropped=%llu)",
                 static_cast<unsigned long long>(allocation->id), toViewer ? "viewer" : "host",
                 static_cast<unsigned long long>(lapsedDatagrams_));
    return;
  }
  boost::system::error_code ignored;
  socket_.send_to(asio::buffer(data.data(), data.size()), *target, 0, ignored);
}

}  // namespace quendix::signal
