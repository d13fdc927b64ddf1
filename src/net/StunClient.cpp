/*
 * Asks a STUN server which public IPv4 address and port the caller's UDP socket appears to use.
 * stunQuery resolves the server, sends one request carrying a random transaction id, and waits for
 * a datagram from that server with the same id, which parseStunResponse then decodes. Names that
 * failed to resolve are kept in a process-wide table guarded by its own mutex, so queries on
 * different threads share it. Failures come back as a StunResult with an error text.
 */
#include "net/StunClient.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/SecureRandom.h"

namespace quendix::net {
namespace {

// Serves twice: it is written into the request header, and it is the mask that hides the port and
// address in an XOR-MAPPED-ADDRESS.
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyIPv4 = 0x01;
// Large enough for any Binding answer; a longer datagram is not one.
constexpr size_t kStunReceiveBytes = 512;

constexpr const char* kErrSend = "Failed to send STUN request";
constexpr const char* kErrTimeout = "STUN response timeout or too short";
constexpr const char* kErrType = "Unexpected STUN response type";
constexpr const char* kErrTransaction = "STUN transaction ID mismatch";
constexpr const char* kErrNoAddress = "No XOR-MAPPED-ADDRESS or MAPPED-ADDRESS in STUN response";

// Network byte order, read byte by byte, so the pointer needs no alignment. The caller must have
// checked that the bytes exist.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The names whose lookup failed, with when (steady ns). Few: the configured servers.
class FailedLookups {
 public:
  static FailedLookups& instance() {
    static FailedLookups lookups;
    return lookups;
  }
  bool recent(const std::string& host, int64_t nowNs) {
    std::lock_guard lock(mutex_);
    auto it = failedAt_.find(host);
    if (it == failedAt_.end()) return false;
    // A time earlier than the stored one counts as expired, so the entry is erased and the name is
    // looked up again. At exactly kStunLookupRetry the entry has expired too.
    if (nowNs >= it->second && nowNs - it->second < kRetryNs) return true;
    failedAt_.erase(it);
    return false;
  }
  void remember(const std::string& host, int64_t nowNs) {
    std::lock_guard lock(mutex_);
    // A new name arriving at a full table empties it, which costs at most some repeated lookups. A
    // name already present just gets a new time.
    if (failedAt_.size() >= kMaxNames && failedAt_.count(host) == 0) failedAt_.clear();
    failedAt_[host] = nowNs;
  }

 private:
  static constexpr int64_t kRetryNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kStunLookupRetry).count();
  static constexpr size_t kMaxNames = 16;
  std::mutex mutex_;
  std::map<std::string, int64_t> failedAt_;
};

StunResult failure(const std::string& text) {
  StunResult result;
  result.error = text;
  return result;
}

}  // namespace

std::array<uint8_t, kStunRequestBytes> buildStunRequest(const StunTransactionId& id) {
  // Zero-filled, so the length in bytes 2 and 3 stays 0. The 12 id bytes fill offsets 8 to 19.
  std::array<uint8_t, kStunRequestBytes> out{};
  out[0] = kBindingRequest >> 8;
  out[1] = kBindingRequest & 0xFF;
  out[4] = kMagicCookie >> 24;
  out[5] = (kMagicCookie >> 16) & 0xFF;
  out[6] = (kMagicCookie >> 8) & 0xFF;
  out[7] = kMagicCookie & 0xFF;
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

StunResult parseStunResponse(std::span<const uint8_t> data, const StunTransactionId& id) {
  if (data.size() < kStunRequestBytes) return failure(kErrTimeout);
  const uint8_t* p = data.data();
  if (be16(p) != kBindingSuccess) return failure(kErrType);
  if (!std::equal(id.begin(), id.end(), p + 8)) return failure(kErrTransaction);
  // The smaller of the declared and the received size: a length field that claims too much cannot
  // lead past the data, and bytes after the declared end are not read as attributes. A declared
  // length of 12 gives at most 20 + 12 = 32.
  const size_t end = std::min<size_t>(kStunRequestBytes + be16(p + 2), data.size());
  size_t offset = kStunRequestBytes;
  while (end >= 24 && offset + 4 <= end) {
    const uint16_t type = be16(p + offset);
    const size_t length = be16(p + offset + 2);
    const uint8_t* value = p + offset + 4;
    // The value must fit before any of it is read.
    if (offset + 4 + length > end) break;
    // An IPv4 value takes 8 bytes: one unused here, the family, two for the port and four for the
    // address. Testing the length first keeps value[1] in bounds.
    const bool ipv4 = length >= 8 && value[1] == kFamilyIPv4;
    if (ipv4 && (type == kAttrXorMappedAddress || type == kAttrMappedAddress)) {
      const bool xored = type == kAttrXorMappedAddress;
      // The port is masked with the cookie's upper half: 0xA147 ^ 0x2112 = 0x8055, which is port
      // 32853. A plain MAPPED-ADDRESS is XORed with 0 and so stays as it is.
      const uint16_t port = be16(value + 2) ^ (xored ? kMagicCookie >> 16 : 0);
      const uint32_t ip = be32(value + 4) ^ (xored ? kMagicCookie : 0);
      StunResult result;
      result.ok = true;
      result.ip = platform::SocketAddress{ip, port}.ipText();
      result.port = port;
      return result;
    }
    // Values are padded to a multiple of 4 but the length excludes the padding: a length of 5
    // moves the offset by 4 + 8 = 12.
    offset += 4 + ((length + 3) & ~size_t{3});
  }
  return failure(kErrNoAddress);
}

StunResult stunQuery(platform::UdpSocket& socket, const platform::Resolver& resolver,
                     const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                     const platform::Clock& clock, std::stop_token stop) {
  if (stop.stop_requested()) return failure(kStunStoppedError);
  FailedLookups& failedLookups = FailedLookups::instance();
  if (failedLookups.recent(host, clock.steadyNs())) {
    StunResult result = failure("STUN server lookup failed recently: " + host);
    result.lookupRemembered = true;
    return result;
  }
  const std::vector<platform::SocketAddress> addresses = resolver.resolveIPv4(host, port);
  if (addresses.empty()) {
    failedLookups.remember(host, clock.steadyNs());
    return failure("Failed to resolve STUN server: " + host);
  }
  // Just the first address is tried, and replies are later compared with it.
  const platform::SocketAddress server = addresses.front();
  if (stop.stop_requested()) return failure(kStunStoppedError);

  // The id ties the answer to this request; it must not be guessable by an off-path sender.
  StunTransactionId id{};
  if (!platform::secureRandom(id.data(), id.size())) return failure(kErrSend);
  const auto request = buildStunRequest(id);
  if (socket.sendTo(server, request) != platform::UdpSocket::SendStatus::kOk) {
    return failure(kErrSend);
  }

  // The time-out starts after the lookup and the send, so the whole call can take longer. The
  // request is not repeated; if it is lost, the query ends here in a time-out.
  const int64_t deadlineNs = clock.steadyNs() + timeout.count() * 1000000;
  std::array<uint8_t, kStunReceiveBytes> buffer{};
  bool foreignTransaction = false;
  for (;;) {
    if (stop.stop_requested()) return failure(kStunStoppedError);
    const int64_t leftNs = deadlineNs - clock.steadyNs();
    if (leftNs <= 0) return failure(foreignTransaction ? kErrTransaction : kErrTimeout);
    // Rounded up, so a remainder under one millisecond still waits 1 ms instead of spinning with a
    // wait of 0.
    const auto leftMs = std::chrono::milliseconds((leftNs + 999999) / 1000000);
    // Short turns, so that a stop is seen soon however long the time-out.
    if (!socket.waitReadable(std::min(leftMs, kStunStopPoll))) continue;
    const platform::UdpSocket::RecvResult got = socket.recvFrom(buffer);
    using Status = platform::UdpSocket::RecvStatus;
    if (got.status == Status::kWouldBlock) continue;
    if (got.status == Status::kError) return failure(kErrTimeout);
    // Tested before truncation, so an oversized datagram from another sender cannot end the query.
    if (!(got.from == server)) continue;
    if (got.status == Status::kTruncated) return failure(kErrTimeout);
    // The answer to an earlier request (a retry, a previous query from this socket) or a guess:
    // not this query's, so the wait goes on.
    if (got.size >= kStunRequestBytes && !std::equal(id.begin(), id.end(), buffer.data() + 8)) {
      foreignTransaction = true;
      continue;
    }
    return parseStunResponse(std::span<const uint8_t>(buffer.data(), got.size), id);
  }
}

}  // namespace quendix::net
