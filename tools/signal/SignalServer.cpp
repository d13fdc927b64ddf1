#include "SignalServer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "NetPrefix.h"
#include "ServerLog.h"
#include "foundation/BoundedJson.h"
#include "foundation/Numeric.h"
#include "platform/AtomicFile.h"

namespace quendix::signal {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Remembered ids of expired sessions, so a late "reconnect" hears "session-expired" rather than
// "session-not-found"; bounded so that the memory stays small.
constexpr size_t kMaxExpiredIds = 4096;
// Longest string shown whole in the verbose message log (SDPs and avatars are long).
constexpr size_t kMaxLoggedString = 160;
// Longest piece of a client's text quoted back in an error.
constexpr size_t kMaxQuotedText = 64;
// Avatars (base64 text) larger than this are not kept or forwarded: the pictures are shown as
// circles of at most 80 pixels, which a few tens of kB hold well.
constexpr size_t kMaxAvatarBytes = 64 * 1024;
// Join requests waiting for one host: from one source address, in all, and the bytes of their
// "connection-request" texts. A request is sent to the host only while the host's own queue
// stays under the last bound (the listener drops a connection at 4 MiB); past these the
// newest request loses its avatar or, without one still too much, is refused to its viewer.
constexpr size_t kMaxPendingPerAddress = 4;
constexpr size_t kMaxPendingPerPrefix = 8;
constexpr size_t kMaxPendingPerWidePrefix = 16;
constexpr size_t kMaxPendingPerRoom = 64;
constexpr size_t kMaxPendingBytesPerRoom = 1024 * 1024;
constexpr size_t kMaxRequestQueueTowardsHost = 1024 * 1024;
constexpr long long kHostBusyRetryMs = 5000;
// Avatars kept by sessions waiting for "reconnect", all together; past it they are dropped.
constexpr size_t kMaxHeldAvatarBytes = 16u * 1024 * 1024;
// Owner tokens: random secrets, so short ones are refused and long ones are no use.
constexpr size_t kMinOwnerToken = 16;
constexpr size_t kMaxOwnerToken = 256;
// Claims (and so open rooms) of one source address, of its network and of the wider network:
// a full table must take many networks, since a claim its owner renews is never let go.
constexpr size_t kMaxClaimsPerAddress = 16;
constexpr size_t kMaxClaimsPerPrefix = 64;
constexpr size_t kMaxClaimsPerWidePrefix = 256;
// Changes of the claims are written together, this long after the first of them.
constexpr auto kStateBatchDelay = std::chrono::seconds(1);
// Password guesses of one viewer session or source address: the first few failures are free,
// then each waits twice as long. A room takes kRoomGuessBurst wrong guesses from everybody
// together, then kRoomGuessesPerSecond: guessing from many addresses is slowed, and an owner
// is refused only while others guess faster than that.
constexpr int kFreePasswordFailures = 3;
constexpr double kRoomGuessBurst = 60;
constexpr double kRoomGuessesPerSecond = 0.5;
constexpr auto kPasswordBaseDelay = std::chrono::seconds(1);
constexpr auto kPasswordMaxDelay = std::chrono::minutes(5);
// A failure record is forgotten this long after its last failure and its back-off.
constexpr auto kPasswordMemory = std::chrono::minutes(15);
// Networks and resume secrets remembered per room as having given its password right.
constexpr size_t kMaxProvenPrefixes = 4;
constexpr size_t kMaxProvenSecrets = 8;
constexpr size_t kMaxProvenRooms = 10000;
// After the host rejects a viewer, that session and its address wait before asking again:
// 5 s, doubling with each rejection to 5 min; forgotten 15 min after the last.
constexpr auto kRejectionBaseDelay = std::chrono::seconds(5);
constexpr auto kRejectionMaxDelay = std::chrono::minutes(5);
constexpr auto kRejectionMemory = std::chrono::minutes(15);
constexpr size_t kMaxRejectionRecords = 16384;
// A connection that has not said who it is (a session, or a presence query) this long after
// its upgrade is closed: idle connections must not hold the descriptors real clients need.
constexpr auto kIdentifyTimeout = std::chrono::seconds(10);
// The source that lines of the server's own sweeps count against: clients cause them too.
constexpr const char* kTimerSource = "timers";
// Hosts ask presence on their own session's connection; a connection that only asks presence
// is closed this long after it opened.
constexpr auto kPresenceOnlyLifetime = std::chrono::seconds(30);
// Connections without a session take at most this share of the server's connections; past it
// the oldest of them is closed, so that hosts and their viewers always find room.
constexpr size_t kSessionlessShareDivisor = 2;
// Presence: codes per query; queries per address, and per network of addresses (/24, /64), as
// buckets of this size refilled per second.
constexpr size_t kMaxPresenceCodes = 100;
constexpr double kPresenceBurst = 10;
constexpr double kPresencePerSecond = 1;
constexpr double kPresenceNetworkBurst = 30;
constexpr double kPresenceNetworkPerSecond = 3;
constexpr double kPresenceWideBurst = 60;
constexpr double kPresenceWidePerSecond = 6;
constexpr size_t kMaxPresenceBuckets = 4096;

std::string text(const json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string shortened(const std::string& value) {
  return value.size() <= kMaxQuotedText ? value : value.substr(0, kMaxQuotedText) + "...";
}

// A reason code a host may pass on to the viewer it disconnects: short, lower-case letters,
// digits and '-'.
bool isReasonCode(const std::string& reason) {
  if (reason.empty() || reason.size() > 32) return false;
  return std::all_of(reason.begin(), reason.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool isRoomCode(const std::string& code) {
  if (code.size() != 9) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isPasswordHash(const std::string& hash) { return isLowerHex(hash, 64); }

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256Hex(const std::string& value) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(value.data(), value.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return hexEncode(std::span<const uint8_t>(digest, size));
}

// Fields the server reads, by the JSON type they must have when present.
enum class FieldKind { kText, kTextOrNull, kBool, kArray, kAllocationId };
struct FieldRule {
  const char* key;
  FieldKind kind;
};
constexpr FieldRule kFieldRules[] = {{"type", FieldKind::kText},
                                     {"code", FieldKind::kText},
                                     {"sessionId", FieldKind::kText},
                                     {"targetViewerId", FieldKind::kText},
                                     {"requestId", FieldKind::kText},
                                     {"viewerName", FieldKind::kText},
                                     {"viewerCode", FieldKind::kText},
                                     {"viewerAvatar", FieldKind::kText},
                                     {"hostName", FieldKind::kText},
                                     {"hostAvatar", FieldKind::kText},
                                     {"language", FieldKind::kText},
                                     {"route", FieldKind::kText},
                                     {"reason", FieldKind::kText},
                                     {"ownerToken", FieldKind::kText},
                                     {"resumeSecret", FieldKind::kText},
                                     {"passwordHash", FieldKind::kTextOrNull},
                                     {"skipApproval", FieldKind::kBool},
                                     {"codes", FieldKind::kArray},
                                     {"allocationId", FieldKind::kAllocationId}};

// The first member of a known name whose value has the wrong type, or nullptr.
const char* mistypedField(const json& message) {
  for (const FieldRule& rule : kFieldRules) {
    auto it = message.find(rule.key);
    if (it == message.end()) continue;
    bool ok = false;
    switch (rule.kind) {
      case FieldKind::kText:
        ok = it->is_string();
        break;
      case FieldKind::kTextOrNull:
        ok = it->is_string() || it->is_null();
        break;
      case FieldKind::kBool:
        ok = it->is_boolean();
        break;
      case FieldKind::kArray:
        ok = it->is_array();
        break;
      case FieldKind::kAllocationId:
        ok = it->is_string() || it->is_number_unsigned();
        break;
    }
    if (!ok) return rule.key;
  }
  return nullptr;
}

// What the verbose log shows of a message: secrets hidden, long texts by their length. The
// nesting of what reaches it is bounded by the parser.
json loggable(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const bool secret =
          it.key() == "passwordHash" || it.key() == "ownerToken" || it.key() == "resumeSecret";
      out[it.key()] = secret && !it->is_null() ? json("***") : loggable(*it);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) out.push_back(loggable(element));
    return out;
  }
  if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxLoggedString) {
    return "<" + std::to_string(value.get_ref<const std::string&>().size()) + " bytes>";
  }
  return value;
}

std::string dumpForLog(const json& message) {
  return loggable(message).dump(-1, ' ', false, json::error_handler_t::replace);
}

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long long millisOf(std::chrono::steady_clock::duration d) {
  // Rounded up, so that a client waiting this long is never early.
  return std::chrono::ceil<milliseconds>(d).count();
}

}  // namespace

json parseBounded(const std::string& text, bool* tooDeep) {
  return parseJsonBounded(text, kMaxJsonDepth, tooDeep);
}

// Writes the state file on a thread of its own: the io thread hands over a copy of the claims
// and goes on; a copy handed over while one is written replaces any that still waits.
class SignalServer::StateWriter {
 public:
  explicit StateWriter(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~StateWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void submit(std::map<std::string, Claim> claims) {
    {
      std::lock_guard lock(mutex_);
      waiting_ = std::move(claims);
    }
    wake_.notify_all();
  }
  // Returns once everything handed over is on disk (or failed and was logged).
  void waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !waiting_ && !writing_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || waiting_; });
      if (!waiting_) return;  // stopping with nothing left
      std::map<std::string, Claim> claims = std::move(*waiting_);
      waiting_.reset();
      writing_ = true;
      lock.unlock();
      write(claims);
      lock.lock();
      writing_ = false;
      idle_.notify_all();
    }
  }
  void write(const std::map<std::string, Claim>& claims) const {
    // "owners" keeps the layout every version of this server reads; "lastSeen" and
    // "claimedFrom" add to it, each a flat map by code (flat: nested objects by the thousand
    // would make the bounded parser quadratic).
    json owners = json::object();
    json lastSeen = json::object();
    json claimedFrom = json::object();
    json claimedAt = json::object();
    json renewed = json::object();
    for (const auto& [code, claim] : claims) {
      owners[code] = claim.tokenHash;
      lastSeen[code] = claim.lastSeen;
      claimedAt[code] = claim.claimedAt;
      if (!claim.address.empty()) claimedFrom[code] = claim.address;
      if (claim.renewed) renewed[code] = true;
    }
    const json state = {{"owners", std::move(owners)},
                        {"lastSeen", std::move(lastSeen)},
                        {"claimedFrom", std::move(claimedFrom)},
                        {"claimedAt", std::move(claimedAt)},
                        {"renewed", std::move(renewed)}};
    if (!platform::writeFileAtomically(path_, state.dump(1) + "\n")) {
      SLOG(1, "state: cannot write %s: %s", path_.c_str(), std::strerror(errno));
    }
  }

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<std::map<std::string, Claim>> waiting_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

SignalServer::SignalServer(boost::asio::io_context& io, SignalServerOptions options)
    : options_(std::move(options)),
      io_(io),
      ws_(io, WsServer::Handlers{[this](ConnectionId id) { onOpen(id); },
                                 [this](ConnectionId id, const std::string& t) { onText(id, t); },
                                 [this](ConnectionId id) { onClosed(id); },
                                 [this] { return makeRoom(); }}),
      relay_(io),
      passwordFailures_(options_.maxFailureRecords),
      presenceBuckets_(kPresenceBurst, kPresencePerSecond, kMaxPresenceBuckets),
      presenceNetworkBuckets_(kPresenceNetworkBurst, kPresenceNetworkPerSecond,
                              kMaxPresenceBuckets),
      presenceWideBuckets_(kPresenceWideBurst, kPresenceWidePerSecond, kMaxPresenceBuckets),
      rejections_(kMaxRejectionRecords),
      sessionless_(std::numeric_limits<size_t>::max()) {
  if (!options_.stateFile.empty()) {
    stateWriter_ = std::make_unique<StateWriter>(options_.stateFile);
  }
}

SignalServer::~SignalServer() { flushState(); }

bool SignalServer::loadState(std::string* error) {
  if (options_.stateFile.empty()) return true;
  std::ifstream in(options_.stateFile, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return true;  // first start: nothing remembered yet
    if (error) *error = "cannot read " + options_.stateFile + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  bool tooDeep = false;
  const json state = parseBounded(bytes.str(), &tooDeep);
  const auto owners = state.is_object() ? state.find("owners") : state.end();
  if (state.is_discarded() || !state.is_object() || owners == state.end() || !owners->is_object()) {
    if (error) *error = options_.stateFile + " is not a state file of this server";
    return false;
  }
  // "lastSeen" and "claimedFrom" came later: a code they do not name counts as seen now.
  const auto lastSeen = state.find("lastSeen");
  const bool haveSeen = lastSeen != state.end() && lastSeen->is_object();
  const auto claimedFrom = state.find("claimedFrom");
  const bool haveFrom = claimedFrom != state.end() && claimedFrom->is_object();
  // "claimedAt" and "renewed" came later still: without "renewed" every claim counts as
  // renewed (nothing tells otherwise), without "claimedAt" a claim dates from its "lastSeen".
  const auto claimedAt = state.find("claimedAt");
  const bool haveClaimedAt = claimedAt != state.end() && claimedAt->is_object();
  const auto renewed = state.find("renewed");
  const bool haveRenewed = renewed != state.end() && renewed->is_object();
  const int64_t now = unixSeconds();
  size_t skipped = 0, lapsedCount = 0;
  for (auto it = owners->begin(); it != owners->end(); ++it) {
    if (!isRoomCode(it.key()) || !it->is_string() || !isLowerHex(it->get<std::string>(), 64)) {
      ++skipped;
      continue;
    }
    Claim claim{it->get<std::string>(), now, ""};
    if (haveSeen) {
      const auto seen = lastSeen->find(it.key());
      if (seen != lastSeen->end() && seen->is_number_integer()) {
        claim.lastSeen = std::min(seen->get<int64_t>(), now);
      }
    }
    if (haveFrom) {
      const auto address = claimedFrom->find(it.key());
      if (address != claimedFrom->end() && address->is_string() && address->size() <= 64) {
        claim.address = address->get<std::string>();
      }
    }
    claim.claimedAt = claim.lastSeen;
    if (haveClaimedAt) {
      const auto at = claimedAt->find(it.key());
      if (at != claimedAt->end() && at->is_number_integer()) {
        claim.claimedAt = std::min(at->get<int64_t>(), now);
      }
    }
    claim.renewed = !haveRenewed || renewed->contains(it.key());
    if (lapsed(it.key(), claim, now)) {
      ++lapsedCount;
    } else if (claims_.size() < options_.maxOwnedCodes) {
      addClaim(it.key(), std::move(claim));
    } else {
      ++skipped;
    }
  }
  SLOG(1, "state: %zu room owners loaded from %s (%zu lapsed, %zu entries skipped)", claims_.size(),
       options_.stateFile.c_str(), lapsedCount, skipped);
  if (lapsedCount + skipped > 0) stateChanged();
  return true;
}

bool SignalServer::lapsed(const std::string& code, const Claim& claim, int64_t now) const {
  const int64_t lapse =
      std::chrono::duration_cast<std::chrono::seconds>(options_.claimLapse).count();
  return now - claim.lastSeen > lapse && !rooms_.count(code);
}

void SignalServer::sweepLapsedClaims(int64_t now) {
  // From the oldest on, through the ordered index: only lapsed claims (and those of rooms open
  // since before the lapse, kept) are visited.
  const int64_t lapse =
      std::chrono::duration_cast<std::chrono::seconds>(options_.claimLapse).count();
  const size_t before = claims_.size();
  for (auto it = claimsBySeen_.begin(); it != claimsBySeen_.end() && now - it->first > lapse;) {
    auto claim = claims_.find(it->second);
    ++it;
    if (claim != claims_.end() && lapsed(claim->first, claim->second, now)) eraseClaim(claim);
  }
  if (claims_.size() != before) {
    SLOG(1, "state: %zu claims lapsed", before - claims_.size());
    stateChanged();
  }
}

size_t SignalServer::claimsOf(const std::string& address) const {
  auto it = claimsByAddress_.find(address);
  return address.empty() || it == claimsByAddress_.end() ? 0 : it->second;
}

void SignalServer::addClaim(const std::string& code, Claim claim) {
  if (auto old = claims_.find(code); old != claims_.end()) eraseClaim(old);
  claim.prefix = claim.address.empty() ? std::string() : networkPrefix(claim.address);
  claim.widePrefix = claim.address.empty() ? std::string() : widePrefix(claim.address);
  if (!claim.address.empty()) ++claimsByAddress_[claim.address];
  ++claimsByPrefix_[claim.prefix];
  ++claimsByWidePrefix_[claim.widePrefix];
  claimsBySeen_.emplace(claim.lastSeen, code);
  // A wider network's renewed claims past its cap count as unrenewed (a state file of an
  // earlier version may hold more); a claim of no known address has no network to cap.
  if (claim.renewed && !claim.widePrefix.empty()) {
    if (renewedByWidePrefix_[claim.widePrefix] >= kMaxRenewedPerWidePrefix) {
      claim.renewed = false;
    } else {
      ++renewedByWidePrefix_[claim.widePrefix];
    }
  }
  if (!claim.renewed) unrenewedClaims_.add(code, claim.prefix, claim.widePrefix);
  claims_[code] = std::move(claim);
}

void SignalServer::seeClaim(std::map<std::string, Claim>::iterator it, int64_t now) {
  claimsBySeen_.erase({it->second.lastSeen, it->first});
  it->second.lastSeen = now;
  claimsBySeen_.emplace(now, it->first);
}

void SignalServer::eraseClaim(std::map<std::string, Claim>::iterator it) {
  auto drop = [](std::map<std::string, size_t>& counts, const std::string& key) {
    auto count = counts.find(key);
    if (count != counts.end() && --count->second == 0) counts.erase(count);
  };
  if (!it->second.address.empty()) drop(claimsByAddress_, it->second.address);
  drop(claimsByPrefix_, it->second.prefix);
  drop(claimsByWidePrefix_, it->second.widePrefix);
  if (it->second.renewed) drop(renewedByWidePrefix_, it->second.widePrefix);
  claimsBySeen_.erase({it->second.lastSeen, it->first});
  unrenewedClaims_.remove(it->first);
  claims_.erase(it);
}

void SignalServer::stateChanged() {
  if (!stateWriter_ || stateTimer_) return;
  stateTimer_ = std::make_unique<boost::asio::steady_timer>(io_);
  stateTimer_->expires_after(kStateBatchDelay);
  stateTimer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec || !stateTimer_) return;
    stateTimer_.reset();
    stateWriter_->submit(claims_);
  });
}

void SignalServer::flushState() {
  if (!stateWriter_) return;
  if (stateTimer_) {
    stateTimer_->cancel();
    stateTimer_.reset();
    stateWriter_->submit(claims_);
  }
  stateWriter_->waitIdle();
}

bool SignalServer::enableTls(const std::string& cert, const std::string& key, std::string* e) {
  return ws_.enableTls(cert, key, e);
}

bool SignalServer::listen(const std::string& host, uint16_t wsPort, const std::string& relayHost,
                          uint16_t relayPort, std::string* error) {
  return ws_.listen(host, wsPort, error) && relay_.listen(relayHost, relayPort, error);
}

void SignalServer::stop() {
  if (const auto held = clientLogGate().heldBackTotal(); held > 0) {
    SLOG(1, "%llu lines caused by clients were held back in all", held);
  }
  identifyTimer_.reset();
  unprovenTimer_.reset();
  ws_.stop();
  relay_.stop();
  flushState();
  for (auto& [id, session] : sessions_) {
    if (session.graceTimer) session.graceTimer->cancel();
  }
}

std::string SignalServer::newId(const char* prefix) {
  uint8_t bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return prefix + hexEncode(bytes);
}

void SignalServer::onOpen(ConnectionId id) {
  connections_[id] = Connection{"", ws_.remoteAddress(id), now(), false};
  const LogSourceScope source(networkPrefix(connections_[id].address));
  static LogLimit lastLog;
  SLOG_LIMITED(lastLog, 1, "connection %llu open from %s", static_cast<unsigned long long>(id),
               connections_[id].address.c_str());
  trackSessionless(id);
  armIdentifySweep();
}

void SignalServer::injectOpen(ConnectionId id, const std::string& address) {
  connections_[id] = Connection{"", address, now(), false};
  trackSessionless(id);
}

void SignalServer::trackSessionless(ConnectionId id) {
  const size_t share = std::max<size_t>(1, ws_.connectionCap() / kSessionlessShareDivisor);
  size_t closed = 0;
  while (sessionless_.size() >= share && !sessionless_.contains(id)) {
    const Sessionless* oldest = sessionless_.leastRecent();
    if (!oldest) break;
    closeConnection(oldest->id);
    ++closed;
  }
  if (closed > 0) {
    static LogLimit lastLog;
    SLOG_LIMITED(lastLog, 1, "%zu connections without a session closed: %zu is their share", closed,
                 share);
  }
  sessionless_.touch(id).id = id;
}

void SignalServer::sessionEnded(ConnectionId id) {
  // The connection may start another session; until then it counts as one without.
  auto it = connections_.find(id);
  if (id == 0 || it == connections_.end()) return;
  it->second.sessionId.clear();
  it->second.opened = now();
  trackSessionless(id);
  if (ws_.port() != 0) armIdentifySweep();
}

void SignalServer::closeConnection(ConnectionId id) {
  // Only for connections without a session: there is no session to detach.
  forgetSessionless(id);
  connections_.erase(id);
  ws_.drop(id);
}

void SignalServer::armIdentifySweep() {
  if (identifyTimer_) return;
  identifyTimer_ = std::make_unique<boost::asio::steady_timer>(io_);
  identifyTimer_->expires_after(std::chrono::seconds(1));
  identifyTimer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec || !identifyTimer_) return;
    identifyTimer_.reset();
    sweepUnidentified();
  });
}

void SignalServer::sweepUnidentified() {
  const LogSourceScope source(kTimerSource);
  // Oldest first through the ordered index; it stops at the first one too young for any rule.
  const auto now = this->now();
  std::vector<ConnectionId> silent, presenceOnly;
  sessionless_.visitLeastRecentFirst([&](ConnectionId id, const Sessionless&) {
    auto it = connections_.find(id);
    if (it == connections_.end() || !it->second.sessionId.empty()) return true;
    const auto age = now - it->second.opened;
    if (age < kIdentifyTimeout) return false;
    if (!it->second.identified) {
      silent.push_back(id);
    } else if (age >= kPresenceOnlyLifetime) {
      presenceOnly.push_back(id);
    }
    return true;
  });
  if (!silent.empty() || !presenceOnly.empty()) {
    static LogLimit lastLog;
    SLOG_LIMITED(lastLog, 1,
                 "%zu connections closed: nothing said within %lld s; %zu: only presence asked "
                 "for %lld s",
                 silent.size(), static_cast<long long>(kIdentifyTimeout.count()),
                 presenceOnly.size(), static_cast<long long>(kPresenceOnlyLifetime.count()));
  }
  for (ConnectionId id : silent) closeConnection(id);
  for (ConnectionId id : presenceOnly) closeConnection(id);
  if (sessionless_.size() > 0) armIdentifySweep();
}

std::string SignalServer::addressOf(ConnectionId id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? std::string() : it->second.address;
}

void SignalServer::sendTo(ConnectionId id, const json& message) {
  if (id == 0) return;
  sendText(id, message, message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void SignalServer::sendText(ConnectionId id, const json& message, std::string text) {
  if (id == 0) return;
  if (gLogLevel >= 2) {
    SLOG(2, ">> conn=%llu %s", static_cast<unsigned long long>(id), dumpForLog(message).c_str());
  }
  if (tap_) tap_(id, text);
  ws_.send(id, std::move(text));
}

void SignalServer::sendToSession(const std::string& sessionId, const json& message) {
  auto it = sessions_.find(sessionId);
  if (it != sessions_.end()) sendTo(it->second.connection, message);
}

void SignalServer::sendError(ConnectionId id, const std::string& reason,
                             const std::string& message) {
  sendTo(id, json{{"type", "error"}, {"reason", reason}, {"message", message}});
}

SignalServer::Session* SignalServer::sessionOf(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.sessionId.empty()) return nullptr;
  auto session = sessions_.find(it->second.sessionId);
  return session == sessions_.end() ? nullptr : &session->second;
}

SignalServer::Room* SignalServer::roomOf(const Session& session) {
  auto it = rooms_.find(session.code);
  return it == rooms_.end() ? nullptr : &it->second;
}

void SignalServer::onText(ConnectionId id, const std::string& raw) {
  auto connection = connections_.find(id);
  if (connection == connections_.end()) return;
  const LogSourceScope source(networkPrefix(connection->second.address));
  bool tooDeep = false;
  json message = parseBounded(raw, &tooDeep);
  if (tooDeep) {
    SLOG(1, "conn=%llu sent a message nested deeper than %d levels (%zu bytes)",
         static_cast<unsigned long long>(id), kMaxJsonDepth, raw.size());
    return sendError(id, "message-too-deep",
                     "Message nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  if (message.is_discarded() || !message.is_object()) {
    SLOG(1, "conn=%llu sent a frame that is not a JSON object (%zu bytes)",
         static_cast<unsigned long long>(id), raw.size());
    return sendError(id, "invalid-message", "Message is not a JSON object");
  }
  if (gLogLevel >= 2) {
    SLOG(2, "<< conn=%llu %s", static_cast<unsigned long long>(id), dumpForLog(message).c_str());
  }
  if (const char* field = mistypedField(message)) {
    SLOG(1, "conn=%llu sent field %s with the wrong type", static_cast<unsigned long long>(id),
         field);
    return sendError(id, "invalid-field", std::string("Field ") + field + " has the wrong type");
  }
  try {
    dispatch(id, message);
  } catch (const std::exception& e) {
    // A message the handlers did not foresee costs its sender an error, not the connection.
    SLOG(1, "conn=%llu message refused: %s", static_cast<unsigned long long>(id), e.what());
    sendError(id, "invalid-message", "Message could not be handled");
  }
}

void SignalServer::dispatch(ConnectionId id, json& message) {
  const std::string type = text(message, "type");
  if (type == "create-room" || type == "join-room" || type == "reconnect" ||
      type == "query-presence") {
    connections_[id].identified = true;
    ws_.identified(id);
  }
  if (type == "create-room") {
    createRoom(id, message);
  } else if (type == "join-room") {
    joinRoom(id, message);
  } else if (type == "approve-connection" || type == "reject-connection") {
    answerApproval(id, message, type == "approve-connection");
  } else if (type == "password-attempt") {
    passwordAttempt(id, message);
  } else if (type == "offer" || type == "answer" || type == "ice-candidate") {
    relaySdp(id, message);
  } else if (type == "leave-room") {
    leaveRoom(id, message);
  } else if (type == "disconnect-viewer") {
    disconnectViewer(id, message);
  } else if (type == "query-presence") {
    queryPresence(id, message);
  } else if (type == "update-language" || type == "update-password") {
    updateHost(id, message);
  } else if (type == "reconnect") {
    reconnect(id, message);
  } else if (type == "relay-allocate" || type == "udp-relay-bound" ||
             type == "udp-relay-activate" || type == "udp-relay-release" ||
             type == "viewer-transport-route") {
    relayControl(id, type, message);
  } else {
    sendError(id, "unknown-type", "Unknown message type: " + shortened(type));
  }
}

void SignalServer::createRoom(ConnectionId id, const json& message) {
  const std::string code = text(message, "code");
  if (!isRoomCode(code)) return sendError(id, "invalid-code", "A room code is 9 digits");
  if (sessionOf(id)) return sendError(id, "already-in-session", "Connection already in a session");
  const std::string token = text(message, "ownerToken");
  if (token.size() < kMinOwnerToken || token.size() > kMaxOwnerToken) {
    return sendError(id, "owner-token-required",
                     "create-room needs an ownerToken of 16 to 256 characters");
  }
  const std::string tokenHash = sha256Hex(token);
  if (tokenHash.empty()) return sendError(id, "server-error", "No hash function");
  const int64_t now = unixSeconds();
  auto owner = claims_.find(code);
  if (owner != claims_.end() && lapsed(code, owner->second, now)) {
    SLOG(1, "room %s: the claim of a host not seen for long lapsed", code.c_str());
    eraseClaim(owner);
    owner = claims_.end();
    stateChanged();
  }
  if (owner != claims_.end() && !sameSecret(owner->second.tokenHash, tokenHash)) {
    static LogLimit lastLog;
    SLOG_LIMITED(lastLog, 1, "room %s refused: another owner holds the code", code.c_str());
    return sendError(id, "room-code-owned", "Room code belongs to another owner");
  }
  // The owner's host back after a restart takes its room at once from its own earlier session,
  // which only waits for a resume that will never come; a host still connected keeps it.
  if (auto room = rooms_.find(code); room != rooms_.end() && owner != claims_.end()) {
    const std::string previous = room->second.hostSessionId;
    if (auto old = sessions_.find(previous);
        old != sessions_.end() && old->second.connection == 0) {
      SLOG(1, "room %s: taken back by its owner from detached session %s", code.c_str(),
           previous.c_str());
      expire(previous);
    }
  }
  if (rooms_.count(code)) return sendError(id, "room-code-in-use", "Room code already in use");
  const std::string hash = text(message, "passwordHash");
  if (!hash.empty() && !isPasswordHash(hash)) {
    return sendError(id, "invalid-password-hash", "Password hash is 64 lower-case hex digits");
  }
  const std::string address = addressOf(id);
  if (owner == claims_.end()) {
    const std::string prefix = networkPrefix(address);
    const std::string wide = widePrefix(address);
    auto countOf = [&](const std::map<std::string, size_t>& counts, const std::string& key) {
      auto it = counts.find(key);
      return address.empty() || it == counts.end() ? size_t{0} : it->second;
    };
    auto overCap = [&] {
      return claimsOf(address) >= kMaxClaimsPerAddress ||
             countOf(claimsByPrefix_, prefix) >= kMaxClaimsPerPrefix ||
             countOf(claimsByWidePrefix_, wide) >= kMaxClaimsPerWidePrefix;
    };
    if (claims_.size() >= options_.maxOwnedCodes || overCap()) sweepLapsedClaims(now);
    if (overCap()) {
      static LogLimit lastLog;
      SLOG_LIMITED(
          lastLog, 1, "room %s refused: %s already claimed %zu codes (%zu from %s, %zu from %s)",
          code.c_str(), address.c_str(), claimsOf(address), countOf(claimsByPrefix_, prefix),
          prefix.c_str(), countOf(claimsByWidePrefix_, wide), wide.c_str());
      return sendError(id, "too-many-claims", "Too many room codes claimed from this address");
    }
    // A claim its owner renewed within the lapse is never let go for a newcomer; one whose
    // owner never came back may, when its wider network holds more such claims than the
    // newcomer's. Else the newcomer is refused.
    while (claims_.size() >= options_.maxOwnedCodes && freeCrowdedClaim(wide, now)) {
    }
    if (claims_.size() >= options_.maxOwnedCodes) {
      static LogLimit lastLog;
      SLOG_LIMITED(lastLog, 1, "room %s refused: %zu codes owned, none lapsed", code.c_str(),
                   claims_.size());
      return sendError(id, "server-full", "No room for another code");
    }
  }
  const std::string sessionId = newId("h-");
  const std::string secret = newId("");
  if (sessionId.empty() || secret.empty()) {
    return sendError(id, "server-error", "No random source");
  }
  if (owner == claims_.end()) {
    Claim claim{tokenHash, now, address};
    claim.claimedAt = now;
    addClaim(code, std::move(claim));
  } else {
    renewClaim(owner, now);
    seeClaim(owner, now);
  }
  stateChanged();  // written in the next batch; the claim holds for this run regardless
  Session& session = sessions_[sessionId];
  session.id = sessionId;
  session.host = true;
  session.code = code;
  session.resumeSecret = secret;
  session.connection = id;
  session.address = address;
  connections_[id].sessionId = sessionId;
  forgetSessionless(id);
  Room& room = rooms_[code];
  room.code = code;
  room.hostSessionId = sessionId;
  room.hostName = text(message, "hostName");
  room.hostAvatar = text(message, "hostAvatar");
  if (room.hostAvatar.size() > kMaxAvatarBytes) {
    SLOG(1, "room %s: host avatar of %zu bytes dropped", code.c_str(), room.hostAvatar.size());
    room.hostAvatar.clear();
  }
  room.passwordHash = hash;
  room.language = text(message, "language");
  SLOG(1, "room %s created by session %s", code.c_str(), sessionId.c_str());
  sendTo(id, json{{"type", "room-created"},
                  {"sessionId", sessionId},
                  {"code", code},
                  {"resumeSecret", secret}});
}

void SignalServer::joinRoom(ConnectionId id, const json& message) {
  const std::string code = text(message, "code");
  auto roomIt = rooms_.find(code);
  if (roomIt == rooms_.end()) return sendError(id, "room-not-found", "Room not found");
  Room& room = roomIt->second;
  Session* existing = sessionOf(id);
  if (existing && (existing->host || existing->code != code)) {
    return sendError(id, "already-in-session", "Connection already in a session");
  }
  if (existing && existing->admitted) return;  // a late re-join changes nothing
  if (existing) {
    const std::string viewerId = existing->id;
    const bool pending = std::any_of(room.pendingRequests.begin(), room.pendingRequests.end(),
                                     [&](const auto& e) { return e.second.viewerId == viewerId; });
    if (pending) {
      return sendError(id, "request-pending", "A join request is already waiting for the host");
    }
  }
  const Session* host = &sessions_[room.hostSessionId];
  if (host->connection == 0) return sendError(id, "host-offline", "Host is offline");
  if (!existing) {
    // A room or network without a place for another admitted viewer is told at once.
    if (!placeAdmitted(id, room, addressOf(id))) return;
    if (!placeUnproven(id, addressOf(id))) return;
    const std::string sessionId = newId("v-");
    const std::string secret = newId("");
    if (sessionId.empty() || secret.empty()) {
      return sendError(id, "server-error", "No random source");
    }
    Session& session = sessions_[sessionId];
    session.id = sessionId;
    session.code = code;
    session.resumeSecret = secret;
    session.connection = id;
    session.address = addressOf(id);
    session.created = now();
    connections_[id].sessionId = sessionId;
    forgetSessionless(id);
    room.viewers.insert(sessionId);
    trackUnproven(session);
    existing = &session;
  }
  Session& viewer = *existing;
  viewer.viewerName = text(message, "viewerName");
  viewer.viewerCode = text(message, "viewerCode");
  viewer.viewerAvatar = text(message, "viewerAvatar");
  if (viewer.viewerAvatar.size() > kMaxAvatarBytes) {
    static LogLimit lastLog;
    SLOG_LIMITED(lastLog, 1, "viewer %s: avatar of %zu bytes dropped", viewer.id.c_str(),
                 viewer.viewerAvatar.size());
    viewer.viewerAvatar.clear();
  }
  sendTo(id, json{{"type", "room-joined"},
                  {"sessionId", viewer.id},
                  {"resumeSecret", viewer.resumeSecret}});

  // Skipping approval needs a request the host approved for this very viewer; it is used once.
  const std::string requestId = text(message, "requestId");
  auto skipIt = message.find("skipApproval");
  const bool skip = skipIt != message.end() && skipIt->is_boolean() && skipIt->get<bool>();
  auto approved = room.approvedRequests.find(requestId);
  if (skip && approved != room.approvedRequests.end() && approved->second == viewer.id) {
    room.approvedRequests.erase(approved);
    return admit(viewer, room);
  }
  if (!room.passwordHash.empty()) {
    return sendTo(id, json{{"type", "password-required"}});
  }
  // What viewers ask of a host is bounded, so that they cannot make its queue overflow (and the
  // listener drop the host): the newest request is refused to its own viewer instead.
  const std::string address = addressOf(id);
  const std::string prefix = networkPrefix(address);
  // A viewer the host turned down waits before it asks again, as does its address; so does a
  // wider network whose requests to this room had to give way.
  const std::string wide = widePrefix(address);
  const auto rejected = rejectionWait({"s:" + viewer.id, "a:" + address}, now());
  const auto withdrawn = rejectionWait({withdrawnKey(room.code, wide)}, now());
  if (rejected > Clock::duration::zero() || withdrawn > Clock::duration::zero()) {
    return sendTo(id, json{{"type", "error"},
                           {"reason", "request-backoff"},
                           {"message", rejected >= withdrawn
                                           ? "The host turned the last request down; try again "
                                             "later"
                                           : "Requests from this network had to give way; try "
                                             "again later"},
                           {"retryAfterMs", millisOf(std::max(rejected, withdrawn))}});
  }
  size_t fromAddress = 0, fromPrefix = 0, fromWide = 0;
  for (const auto& [requestId, pending] : room.pendingRequests) {
    if (pending.address == address) ++fromAddress;
    if (pending.prefix == prefix) ++fromPrefix;
    if (pending.widePrefix == wide) ++fromWide;
  }
  if (fromAddress >= kMaxPendingPerAddress || fromPrefix >= kMaxPendingPerPrefix ||
      fromWide >= kMaxPendingPerWidePrefix) {
    return sendError(id, "too-many-requests",
                     "Too many join requests from this address wait for the host");
  }
  // A full room: a request of the most crowded wider network gives way, so that a viewer from
  // elsewhere still reaches the host however the places are spread.
  while (room.pendingRequests.size() >= kMaxPendingPerRoom) {
    if (!withdrawCrowdedRequest(room, wide)) return refuseBusy(id, room);
  }
  const std::string request = newId("r-");
  if (request.empty()) return sendError(id, "server-error", "No random source");
  json toHost = {{"type", "connection-request"},
                 {"requestId", request},
                 {"viewerId", viewer.id},
                 {"viewerName", viewer.viewerName}};
  if (!viewer.viewerCode.empty()) toHost["viewerCode"] = viewer.viewerCode;
  if (!viewer.viewerAvatar.empty()) toHost["viewerAvatar"] = viewer.viewerAvatar;
  std::string textToHost = toHost.dump(-1, ' ', false, json::error_handler_t::replace);
  const size_t queued = ws_.queuedBytes(host->connection);
  auto fits = [&](size_t bytes) {
    return room.pendingBytes + bytes <= kMaxPendingBytesPerRoom &&
           queued + bytes <= kMaxRequestQueueTowardsHost;
  };
  if (!fits(textToHost.size()) && toHost.contains("viewerAvatar")) {
    toHost.erase("viewerAvatar");  // the host still hears of the viewer, without its picture
    textToHost = toHost.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  while (room.pendingBytes + textToHost.size() > kMaxPendingBytesPerRoom &&
         withdrawCrowdedRequest(room, wide)) {
  }
  if (!fits(textToHost.size())) return refuseBusy(id, room);
  room.pendingRequests[request] =
      PendingRequest{viewer.id, address, prefix, wide, textToHost.size(), requestOrder_++, now()};
  room.pendingBytes += textToHost.size();
  sendText(host->connection, toHost, std::move(textToHost));
  sendTo(id, json{{"type", "waiting-approval"},
                  {"hostName", room.hostName},
                  {"hostAvatar", room.hostAvatar}});
}

void SignalServer::refuseBusy(ConnectionId id, const Room& room) {
  static LogLimit lastLog;
  SLOG_LIMITED(lastLog, 1,
               "room %s: join request refused, %zu requests (%zu bytes) wait for the host",
               room.code.c_str(), room.pendingRequests.size(), room.pendingBytes);
  sendTo(id, json{{"type", "error"},
                  {"reason", "host-busy"},
                  {"message", "The host has too many join requests waiting; try again later"},
                  {"retryAfterMs", kHostBusyRetryMs}});
}

void SignalServer::admit(Session& viewer, Room& room) {
  if (!placeAdmitted(viewer.connection, room, viewer.address)) {
    // Refused a place: the session ends (its connection stays, without one), and the host
    // hears it leave.
    removeViewer(viewer.id, "no-place", false);
    return;
  }
  viewer.admitted = true;
  unproven_.remove(viewer.id);
  admitted_.add(viewer.id, siteOf(viewer.address), blockOf(viewer.address));
  SLOG(1, "viewer %s admitted to room %s", viewer.id.c_str(), room.code.c_str());
  json toHost = {
      {"type", "viewer-joined"}, {"viewerId", viewer.id}, {"viewerName", viewer.viewerName}};
  if (!viewer.viewerCode.empty()) toHost["viewerCode"] = viewer.viewerCode;
  // Bounded at the join; a viewer let in by the password has sent the host no request to show it.
  if (!viewer.viewerAvatar.empty()) toHost["viewerAvatar"] = viewer.viewerAvatar;
  sendToSession(room.hostSessionId, toHost);
}

void SignalServer::answerApproval(ConnectionId id, const json& message, bool approve) {
  Session* host = sessionOf(id);
  Room* room = host && host->host ? roomOf(*host) : nullptr;
  if (!room) return sendError(id, "not-a-host", "Only a host answers join requests");
  const std::string requestId = text(message, "requestId");
  auto it = room->pendingRequests.find(requestId);
  if (it == room->pendingRequests.end()) {
    return sendError(id, "request-not-found", "No pending request " + shortened(requestId));
  }
  const std::string viewerId = it->second.viewerId;
  const std::string address = it->second.address;
  room->pendingBytes -= std::min(room->pendingBytes, it->second.bytes);
  room->pendingRequests.erase(it);
  if (approve) {
    room->approvedRequests[requestId] = viewerId;
    sendToSession(viewerId, json{{"type", "connection-approved"}, {"requestId", requestId}});
  } else {
    recordRejection({"s:" + viewerId, "a:" + address}, now());
    sendToSession(viewerId, json{{"type", "connection-rejected"}});
  }
}

SignalServer::Clock::duration SignalServer::rejectionWait(std::initializer_list<std::string> keys,
                                                          Clock::time_point now) const {
  Clock::duration wait{0};
  for (const std::string& key : keys) {
    const FailureRecord* record = rejections_.find(key);
    if (record && record->blockedUntil > now) wait = std::max(wait, record->blockedUntil - now);
  }
  return wait;
}

void SignalServer::recordRejection(std::initializer_list<std::string> keys, Clock::time_point now) {
  // When full, the record rejected least recently goes (an ordered index, no scan).
  for (const std::string& key : keys) {
    FailureRecord& record = rejections_.touch(key);
    if (record.failures > 0 && now - record.lastFailure > kRejectionMemory) record.failures = 0;
    const int doublings = std::min(record.failures, 16);
    ++record.failures;
    record.lastFailure = now;
    record.blockedUntil =
        std::max(record.blockedUntil,
                 now + std::min<Clock::duration>(kRejectionBaseDelay * (1LL << doublings),
                                                 kRejectionMaxDelay));
  }
}

void SignalServer::dropPendingRequests(const std::string& viewerId) {
  auto session = sessions_.find(viewerId);
  Room* room = session == sessions_.end() ? nullptr : roomOf(session->second);
  if (!room) return;
  std::erase_if(room->pendingRequests, [&](const auto& e) {
    if (e.second.viewerId != viewerId) return false;
    room->pendingBytes -= std::min(room->pendingBytes, e.second.bytes);
    return true;
  });
}

SignalServer::Clock::duration SignalServer::passwordWait(const std::vector<std::string>& keys,
                                                         Clock::time_point now) {
  Clock::duration wait{0};
  for (const std::string& key : keys) {
    const FailureRecord* record = passwordFailures_.find(key);
    if (record && record->blockedUntil > now) wait = std::max(wait, record->blockedUntil - now);
  }
  return wait;
}

SignalServer::Clock::duration SignalServer::roomGuessWait(const std::string& code,
                                                          Clock::time_point now) {
  auto it = roomCeilings_.find(code);
  if (it == roomCeilings_.end()) return Clock::duration::zero();
  FailureRecord& room = it->second;
  const double elapsed = std::chrono::duration<double>(now - room.lastFailure).count();
  const double level = std::max(0.0, room.level - elapsed * kRoomGuessesPerSecond);
  if (level + 1 <= kRoomGuessBurst) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>((level + 1 - kRoomGuessBurst) / kRoomGuessesPerSecond));
}

int SignalServer::recordRoomGuess(const std::string& code, Clock::time_point now) {
  if (!roomCeilings_.count(code) && roomCeilings_.size() >= 2 * options_.maxOwnedCodes) {
    pruneRoomCeilings(now);
  }
  FailureRecord& room = roomCeilings_[code];
  const double elapsed =
      room.failures == 0 ? 0.0 : std::chrono::duration<double>(now - room.lastFailure).count();
  room.level = std::max(0.0, room.level - elapsed * kRoomGuessesPerSecond) + 1;
  room.lastFailure = now;
  return ++room.failures;
}

void SignalServer::pruneRoomCeilings(Clock::time_point now) {
  // Ceilings are made only by guesses in open rooms, so the table stays near the number of
  // rooms; a ceiling whose bucket has drained holds nothing worth keeping.
  std::erase_if(roomCeilings_, [now](const auto& entry) {
    const double elapsed = std::chrono::duration<double>(now - entry.second.lastFailure).count();
    return entry.second.level - elapsed * kRoomGuessesPerSecond <= 0;
  });
}

void SignalServer::recordPasswordFailure(const std::vector<std::string>& keys,
                                         Clock::time_point now) {
  // When full, the record that failed least recently goes (an ordered index, no scan).
  for (const std::string& key : keys) {
    FailureRecord& record = passwordFailures_.touch(key);
    if (record.failures > 0 && now - record.lastFailure > kPasswordMemory &&
        record.blockedUntil < now) {
      record = FailureRecord{};  // forgotten: a fresh start
    }
    ++record.failures;
    record.lastFailure = now;
    if (record.failures >= kFreePasswordFailures) {
      const int doublings = std::min(record.failures - kFreePasswordFailures, 16);
      const auto delay =
          std::min<Clock::duration>(kPasswordBaseDelay * (1LL << doublings), kPasswordMaxDelay);
      record.blockedUntil = std::max(record.blockedUntil, now + delay);
    }
  }
}

void SignalServer::passwordAttempt(ConnectionId id, const json& message) {
  Session* viewer = sessionOf(id);
  Room* room = viewer && !viewer->host ? roomOf(*viewer) : nullptr;
  if (!room) return sendError(id, "not-in-room", "Join a room first");
  if (viewer->admitted) return;
  const auto now = this->now();
  // The back-off follows who guesses (session and address); the room adds only its ceiling.
  // The owner, from a network that gave the password right before or with the resume secret
  // of a session that did, has a ceiling of its own that others' guesses do not fill.
  const std::string address = addressOf(id);
  const std::string prefix = networkPrefix(address);
  const std::string provenSecret = text(message, "resumeSecret");
  const bool proven = provenSource(room->code, prefix, provenSecret);
  const std::string ceiling = (proven ? "t:" : "") + room->code;
  const std::vector<std::string> keys = {"s:" + viewer->id, "a:" + address};
  const auto wait = std::max(passwordWait(keys, now), roomGuessWait(ceiling, now));
  if (wait > Clock::duration::zero()) {
    // Not even checked: during the back-off a right guess is worth as little as a wrong one.
    return sendTo(id, json{{"type", "error"},
                           {"reason", "password-backoff"},
                           {"message", "Too many wrong passwords; try again later"},
                           {"retryAfterMs", millisOf(wait)}});
  }
  const std::string hash = text(message, "passwordHash");
  const bool match = !room->passwordHash.empty() && sameSecret(hash, room->passwordHash);
  if (match) {
    for (const std::string& key : keys) passwordFailures_.erase(key);
    rememberProvenSource(room->code, prefix, viewer->resumeSecret);
    return admit(*viewer, *room);
  }
  recordPasswordFailure(keys, now);
  const int roomFailures = recordRoomGuess(ceiling, now);
  const long long retryAfterMs =
      millisOf(std::max(passwordWait(keys, now), roomGuessWait(ceiling, now)));
  static LogLimit lastLog;
  SLOG_LIMITED(lastLog, 1, "wrong password for room %s from viewer %s (%d in the room)",
               room->code.c_str(), viewer->id.c_str(), roomFailures);
  json rejected = {{"type", "password-rejected"}};
  if (retryAfterMs > 0) rejected["retryAfterMs"] = retryAfterMs;
  sendTo(id, rejected);
  if (roomFailures >= kFreePasswordFailures) {
    sendToSession(room->hostSessionId, json{{"type", "password-failures"},
                                            {"viewerId", viewer->id},
                                            {"failures", roomFailures},
                                            {"retryAfterMs", retryAfterMs}});
  }
}

bool SignalServer::provenSource(const std::string& code, const std::string& prefix,
                                const std::string& resumeSecret) const {
  auto it = provenSources_.find(code);
  if (it == provenSources_.end()) return false;
  const ProvenSources& proven = it->second;
  if (std::find(proven.prefixes.begin(), proven.prefixes.end(), prefix) != proven.prefixes.end()) {
    return true;
  }
  if (resumeSecret.empty()) return false;
  const std::string hash = sha256Hex(resumeSecret);
  return std::any_of(proven.secretHashes.begin(), proven.secretHashes.end(),
                     [&](const std::string& known) { return sameSecret(known, hash); });
}

void SignalServer::rememberProvenSource(const std::string& code, const std::string& prefix,
                                        const std::string& resumeSecret) {
  if (provenSources_.size() >= kMaxProvenRooms && !provenSources_.count(code)) {
    provenSources_.erase(provenSources_.begin());
  }
  ProvenSources& proven = provenSources_[code];
  auto remember = [](std::deque<std::string>& list, const std::string& value, size_t cap) {
    if (value.empty()) return;
    std::erase(list, value);
    list.push_back(value);
    while (list.size() > cap) list.pop_front();
  };
  remember(proven.prefixes, prefix, kMaxProvenPrefixes);
  remember(proven.secretHashes, sha256Hex(resumeSecret), kMaxProvenSecrets);
}

void SignalServer::relaySdp(ConnectionId id, json& message) {
  Session* from = sessionOf(id);
  Room* room = from ? roomOf(*from) : nullptr;
  if (!room) return sendError(id, "not-in-room", "Join or create a room first");
  // The message is forwarded in place: a large SDP is never copied.
  if (from->host) {
    const std::string target = text(message, "targetViewerId");
    auto viewer = sessions_.find(target);
    if (!room->viewers.count(target) || viewer == sessions_.end() || !viewer->second.admitted) {
      return sendError(id, "viewer-not-found", "No admitted viewer " + shortened(target));
    }
    message.erase("targetViewerId");
    return sendTo(viewer->second.connection, message);
  }
  if (!from->admitted) return sendError(id, "not-admitted", "Not admitted to the room");
  message.erase("targetViewerId");
  message["viewerId"] = from->id;
  sendToSession(room->hostSessionId, message);
}

void SignalServer::leaveRoom(ConnectionId id, const json& message) {
  Session* viewer = sessionOf(id);
  if (!viewer || viewer->host || text(message, "sessionId") != viewer->id) {
    return sendError(id, "session-not-found", "Not a viewer session of this connection");
  }
  const std::string reason = text(message, "reason");
  removeViewer(viewer->id, reason.empty() ? "leave-room" : shortened(reason).c_str(), false);
}

void SignalServer::disconnectViewer(ConnectionId id, const json& message) {
  Session* host = sessionOf(id);
  Room* room = host && host->host ? roomOf(*host) : nullptr;
  if (!room) return sendError(id, "not-a-host", "Only a host disconnects viewers");
  std::string target = text(message, "targetViewerId");
  if (target.empty()) target = text(message, "sessionId");
  if (!room->viewers.count(target)) {
    return sendError(id, "viewer-not-found", "No viewer " + shortened(target));
  }
  // A refusal the host names (an address outside its whitelist) reaches the viewer, which
  // can then say why it was disconnected.
  std::string told = text(message, "reason");
  if (told == "host-disconnect" || !isReasonCode(told)) told.clear();
  removeViewer(target, "host-disconnect", true, told);
}

void SignalServer::releaseHeldAvatar(Session& session) {
  heldAvatarBytes_ -= std::min(heldAvatarBytes_, session.heldAvatarBytes);
  session.heldAvatarBytes = 0;
}

void SignalServer::removeViewer(const std::string& sessionId, const char* reason, bool tellViewer,
                                const std::string& viewerReason) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  Session& viewer = it->second;
  if (tellViewer) {
    json told{{"type", "peer-disconnected"}};
    if (!viewerReason.empty()) told["reason"] = viewerReason;
    sendTo(viewer.connection, told);
  }
  if (Room* room = roomOf(viewer)) {
    room->viewers.erase(sessionId);
    std::erase_if(room->pendingRequests, [&](const auto& e) {
      if (e.second.viewerId != sessionId) return false;
      room->pendingBytes -= std::min(room->pendingBytes, e.second.bytes);
      return true;
    });
    std::erase_if(room->approvedRequests, [&](const auto& e) { return e.second == sessionId; });
    sendToSession(room->hostSessionId,
                  json{{"type", "viewer-left"}, {"viewerId", sessionId}, {"reason", reason}});
  }
  relay_.releaseSession(sessionId);
  releaseHeldAvatar(viewer);
  unproven_.remove(sessionId);
  admitted_.remove(sessionId);
  const ConnectionId connection = viewer.connection;
  SLOG(1, "viewer session %s ended (%s)", sessionId.c_str(), reason);
  sessions_.erase(it);
  sessionEnded(connection);
}

void SignalServer::removeHost(const std::string& sessionId) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  auto room = rooms_.find(it->second.code);
  if (room != rooms_.end()) {
    const std::set<std::string> viewers = room->second.viewers;
    for (const std::string& viewer : viewers) removeViewer(viewer, "room-closed", true);
    rooms_.erase(room);
  }
  if (auto claim = claims_.find(it->second.code); claim != claims_.end()) {
    seeClaim(claim, unixSeconds());  // a claim lapses counted from its host's last day
    stateChanged();
  }
  relay_.releaseSession(sessionId);
  releaseHeldAvatar(it->second);
  const ConnectionId connection = it->second.connection;
  SLOG(1, "room %s closed", it->second.code.c_str());
  sessions_.erase(it);
  sessionEnded(connection);
}

bool SignalServer::takePresenceToken(const std::string& address, Clock::time_point now,
                                     Clock::duration* retryAfter) {
  // The address's own bucket first, then its network's and the wider network's: a query its
  // own bucket refuses spends nothing its neighbours share; one its network refuses costs only
  // the address that asked.
  return presenceBuckets_.take(address, now, retryAfter) &&
         presenceNetworkBuckets_.take(networkPrefix(address), now, retryAfter) &&
         presenceWideBuckets_.take(widePrefix(address), now, retryAfter);
}

void SignalServer::queryPresence(ConnectionId id, const json& message) {
  auto codes = message.find("codes");
  if (codes != message.end() && codes->size() > kMaxPresenceCodes) {
    return sendError(id, "too-many-codes",
                     "At most " + std::to_string(kMaxPresenceCodes) + " codes per query");
  }
  Clock::duration retryAfter{0};
  if (!takePresenceToken(addressOf(id), now(), &retryAfter)) {
    return sendTo(id, json{{"type", "error"},
                           {"reason", "rate-limited"},
                           {"message", "Too many presence queries"},
                           {"retryAfterMs", millisOf(retryAfter)}});
  }
  json presence = json::object();
  if (codes != message.end()) {
    for (const json& code : *codes) {
      if (!code.is_string()) continue;
      auto room = rooms_.find(code.get<std::string>());
      bool online = false;
      if (room != rooms_.end()) {
        auto host = sessions_.find(room->second.hostSessionId);
        online = host != sessions_.end() && host->second.connection != 0;
      }
      presence[code.get<std::string>()] = online;
    }
  }
  sendTo(id, json{{"type", "presence-result"}, {"presence", presence}});
}

void SignalServer::updateHost(ConnectionId id, const json& message) {
  Session* host = sessionOf(id);
  Room* room = host && host->host ? roomOf(*host) : nullptr;
  if (!room) return sendError(id, "not-a-host", "Only a host updates its room");
  if (text(message, "type") == "update-language") {
    room->language = text(message, "language");
    return;
  }
  const auto it = message.find("passwordHash");
  if (it == message.end() || it->is_null()) {
    room->passwordHash.clear();
  } else if (it->is_string() && isPasswordHash(it->get<std::string>())) {
    room->passwordHash = it->get<std::string>();
  } else {
    return sendError(id, "invalid-password-hash", "Password hash is 64 lower-case hex digits");
  }
  SLOG(1, "room %s password %s", room->code.c_str(),
       room->passwordHash.empty() ? "cleared" : "set");
}

void SignalServer::onClosed(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  const LogSourceScope source(networkPrefix(it->second.address));
  const std::string sessionId = it->second.sessionId;
  connections_.erase(it);
  forgetSessionless(id);
  static LogLimit lastLog;
  SLOG_LIMITED(lastLog, 1, "connection %llu closed", static_cast<unsigned long long>(id));
  auto found = sessions_.find(sessionId);
  if (found == sessions_.end() || found->second.connection != id) return;
  Session& session = found->second;
  // Its join requests go now: a viewer that is gone cannot be let in, and requests of closed
  // connections must not keep the room's places from others. A resumed viewer asks again.
  if (!session.host && !session.admitted) {
    dropPendingRequests(sessionId);
    unproven_.remove(sessionId);  // it holds no connection now; its resume grace bounds it
  }
  // The session waits for a "reconnect" on another connection before it ends. Its avatar is
  // kept only while the avatars of all waiting sessions stay under their cap.
  std::string* avatar = &session.viewerAvatar;
  if (session.host) {
    auto room = rooms_.find(session.code);
    avatar = room == rooms_.end() ? nullptr : &room->second.hostAvatar;
  }
  if (avatar && !avatar->empty()) {
    if (heldAvatarBytes_ + avatar->size() > kMaxHeldAvatarBytes) {
      SLOG(1, "session %s: avatar dropped while it waits for reconnect", sessionId.c_str());
      avatar->clear();
    } else {
      heldAvatarBytes_ += avatar->size();
      session.heldAvatarBytes = avatar->size();
    }
  }
  session.connection = 0;
  session.graceTimer = std::make_unique<boost::asio::steady_timer>(io_);
  session.graceTimer->expires_after(options_.resumeGrace);
  session.graceTimer->async_wait([this, sessionId](const boost::system::error_code& ec) {
    if (!ec) expire(sessionId);
  });
}

void SignalServer::expire(const std::string& sessionId) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end() || it->second.connection != 0) return;
  const LogSourceScope source(networkPrefix(it->second.address));
  SLOG(1, "session %s expired", sessionId.c_str());
  if (it->second.host) {
    removeHost(sessionId);
  } else {
    removeViewer(sessionId, "timeout", false);
  }
  expired_.insert(sessionId);
  expiredOrder_.push_back(sessionId);
  if (expiredOrder_.size() > kMaxExpiredIds) {
    expired_.erase(expiredOrder_.front());
    expiredOrder_.pop_front();
  }
}

void SignalServer::reconnect(ConnectionId id, const json& message) {
  const std::string sessionId = text(message, "sessionId");
  if (sessionOf(id)) return sendError(id, "already-in-session", "Connection already in a session");
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) {
    if (expired_.count(sessionId)) return sendTo(id, json{{"type", "session-expired"}});
    return sendError(id, "session-not-found", "Session not found");
  }
  Session& session = it->second;
  // Session ids are known to the other side of a room; only the owner holds the secret.
  if (!sameSecret(text(message, "resumeSecret"), session.resumeSecret)) {
    SLOG(1, "conn=%llu: resume of session %s refused (no or wrong secret)",
         static_cast<unsigned long long>(id), sessionId.c_str());
    return sendError(id, "auth-rejected", "Session resume refused");
  }
  // An unproven viewer resumes into its new network's places, as a new session would: else
  // sessions begun from many networks could all be resumed from one.
  const bool unproven = !session.host && !session.admitted;
  const bool admittedViewer = !session.host && session.admitted;
  if (admittedViewer) {
    // So does an admitted one: its new network must have a place for it.
    admitted_.remove(session.id);
    if (!admittedFit(addressOf(id))) {
      admitted_.add(session.id, siteOf(session.address), blockOf(session.address));
      return sendTo(id, json{{"type", "error"},
                             {"reason", "too-many-sessions"},
                             {"message", "Too many viewers from this network are connected"}});
    }
  }
  if (unproven) {
    unproven_.remove(session.id);
    if (!placeUnproven(id, addressOf(id))) {
      if (session.connection != 0) trackUnproven(session);  // it stays where it was
      return;
    }
  }
  if (session.connection != 0) {
    // The old socket has not noticed its loss yet; the session moves to the new one.
    connections_.erase(session.connection);
    ws_.drop(session.connection);
  }
  if (session.graceTimer) session.graceTimer->cancel();
  session.graceTimer.reset();
  releaseHeldAvatar(session);
  session.connection = id;
  session.address = addressOf(id);
  connections_[id].sessionId = sessionId;
  forgetSessionless(id);
  if (unproven) trackUnproven(session);
  if (admittedViewer) admitted_.add(session.id, siteOf(session.address), blockOf(session.address));
  SLOG(1, "session %s resumed on connection %llu", sessionId.c_str(),
       static_cast<unsigned long long>(id));
  sendTo(id, json{{"type", "reconnected"},
                  {"role", session.host ? "host" : "viewer"},
                  {"code", session.code}});
}

}  // namespace quendix::signal
