// Who gets a place when places run out: viewer sessions that have not been admitted, a room's
// pending join requests and the table of claimed codes. A few networks never hold every place:
// each is capped per network, and when the places are full, what the most crowded network holds
// gives way to a newcomer from a less crowded one.
#include <algorithm>
#include <limits>
#include <map>

#include "NetPrefix.h"
#include "ServerLog.h"
#include "SignalServer.h"

namespace quendix::signal {

namespace {

using nlohmann::json;

// Unproven viewer sessions of one /24 (/48) and of one /16 (/32), and their share of the
// server's connections.
constexpr size_t kMaxUnprovenPerSite = 16;
constexpr size_t kMaxUnprovenPerBlock = 64;
constexpr size_t kUnprovenShareDivisor = 4;
constexpr long long kUnprovenRetryMs = 5000;
constexpr long long kHostBusyRetryMs = 5000;
// Admitted viewers of one room, and of one /24 (/48) and one /16 (/32) over all rooms: a
// stranger's own rooms, whose password it knows, hold no more than these.
constexpr size_t kMaxViewersPerRoom = 16;
constexpr size_t kMaxAdmittedPerSite = 32;
constexpr size_t kMaxAdmittedPerBlock = 128;
constexpr long long kNoPlaceRetryMs = 30000;
// A join request this young never gives way to a newcomer: the host's approval dialog waits
// 30 s for its user.
constexpr auto kYoungRequestAge = std::chrono::seconds(30);
// A claim counts as renewed when its owner comes back at least this long after claiming.
constexpr int64_t kRenewalAgeSeconds = 12 * 3600;
// A host online within this long keeps its code in a full table while its wider network holds
// at most this many unrenewed claims.
constexpr int64_t kRecentlyOnlineSeconds = 24 * 3600;
constexpr size_t kFewUnrenewedClaims = 16;

}  // namespace

bool SignalServer::placeUnproven(ConnectionId id, const std::string& address) {
  const std::string site = siteOf(address);
  const std::string block = blockOf(address);
  static LogLimit refusedLog;
  auto refuse = [&](const char* why) {
    SLOG_LIMITED(refusedLog, 1, "viewer session from %s refused: %s (%zu from %s, %zu from %s)",
                 address.c_str(), why, unproven_.inNetwork(site), site.c_str(),
                 unproven_.inWide(block), block.c_str());
    sendTo(id, json{{"type", "error"},
                    {"reason", "too-many-sessions"},
                    {"message", "Too many viewers from this network wait to be let in"},
                    {"retryAfterMs", kUnprovenRetryMs}});
    return false;
  };
  if (unproven_.inNetwork(site) >= kMaxUnprovenPerSite ||
      unproven_.inWide(block) >= kMaxUnprovenPerBlock) {
    return refuse("its network has as many waiting as it may");
  }
  const size_t share = std::max<size_t>(1, ws_.connectionCap() / kUnprovenShareDivisor);
  while (unproven_.size() >= share) {
    const auto victim = unproven_.giveWay(unproven_.inWide(block));
    if (!victim) return refuse("unproven sessions hold their share");
    endUnproven(*victim, true);
  }
  return true;
}

bool SignalServer::admittedFit(const std::string& address) const {
  return admitted_.inNetwork(siteOf(address)) < kMaxAdmittedPerSite &&
         admitted_.inWide(blockOf(address)) < kMaxAdmittedPerBlock;
}

bool SignalServer::placeAdmitted(ConnectionId id, const Room& room, const std::string& address) {
  size_t inRoom = 0;
  for (const std::string& viewerId : room.viewers) {
    auto viewer = sessions_.find(viewerId);
    inRoom += viewer != sessions_.end() && viewer->second.admitted;
  }
  const std::string site = siteOf(address);
  const std::string block = blockOf(address);
  const bool roomFull = inRoom >= kMaxViewersPerRoom;
  if (!roomFull && admittedFit(address)) return true;
  static LogLimit refusedLog;
  SLOG_LIMITED(refusedLog, 1,
               "viewer from %s refused a place in room %s: %zu viewers in it, %zu admitted from "
               "%s, %zu from %s",
               address.c_str(), room.code.c_str(), inRoom, admitted_.inNetwork(site), site.c_str(),
               admitted_.inWide(block), block.c_str());
  sendTo(id, json{{"type", "error"},
                  {"reason", roomFull ? "room-full" : "too-many-sessions"},
                  {"message", roomFull ? "The room has as many viewers as it may"
                                       : "Too many viewers from this network are connected"},
                  {"retryAfterMs", kNoPlaceRetryMs}});
  return false;
}

void SignalServer::trackUnproven(const Session& session) {
  unproven_.add(session.id, siteOf(session.address), blockOf(session.address));
  armUnprovenSweep();
}

void SignalServer::endUnproven(const std::string& sessionId, bool displaced) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return unproven_.remove(sessionId);
  const ConnectionId connection = it->second.connection;
  static LogLimit endLog;
  SLOG_LIMITED(endLog, 1, "viewer session %s from %s ended unadmitted: %s", sessionId.c_str(),
               it->second.address.c_str(),
               displaced ? "a less crowded network needed its place" : "its time ran out");
  sendTo(connection,
         json{{"type", "error"},
              {"reason", displaced ? "too-many-sessions" : "admission-timeout"},
              {"message", displaced ? "The server needed this place" : "Not let in in time"}});
  removeViewer(sessionId, displaced ? "displaced" : "admission-timeout", false);
  if (connection == 0) return;
  if (displaced) {
    closeConnection(connection);  // its descriptor is what the newcomer needs
  } else {
    forgetSessionless(connection);
    ws_.close(connection);  // after the error
  }
}

void SignalServer::armUnprovenSweep() {
  if (unprovenTimer_ || unproven_.size() == 0) return;
  const auto oldest = unproven_.oldest();
  auto session = oldest ? sessions_.find(*oldest) : sessions_.end();
  const auto due =
      session == sessions_.end() ? now() : session->second.created + options_.unprovenLifetime;
  unprovenTimer_ = std::make_unique<boost::asio::steady_timer>(io_);
  unprovenTimer_->expires_after(std::max(due - now(), Clock::duration::zero()));
  unprovenTimer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec || !unprovenTimer_) return;
    unprovenTimer_.reset();
    sweepUnproven();
  });
}

void SignalServer::sweepUnproven() {
  const LogSourceScope source("timers");
  const auto now = this->now();
  while (const auto oldest = unproven_.oldest()) {
    auto session = sessions_.find(*oldest);
    if (session != sessions_.end() && now - session->second.created < options_.unprovenLifetime) {
      break;
    }
    endUnproven(*oldest, false);
    unproven_.remove(*oldest);
  }
  armUnprovenSweep();
}

bool SignalServer::makeRoom() {
  if (const Sessionless* oldest = sessionless_.leastRecent()) {
    closeConnection(oldest->id);
    return true;
  }
  // Sessions waiting for "reconnect" hold no connection: passing them frees nothing.
  const auto victim = unproven_.giveWay(0, [this](const std::string& id) {
    auto session = sessions_.find(id);
    return session == sessions_.end() || session->second.connection == 0;
  });
  if (!victim) return false;
  endUnproven(*victim, true);
  return true;
}

bool SignalServer::withdrawCrowdedRequest(Room& room, const std::string& wide) {
  const auto now = this->now();
  // At most a few dozen requests wait per room: counted here rather than kept in an index.
  std::map<std::string, size_t> perWide;
  for (const auto& [requestId, pending] : room.pendingRequests) ++perWide[pending.widePrefix];
  const size_t newcomers = perWide.count(wide) ? perWide[wide] : 0;
  // The oldest request of the most crowded wider network that holds more than the newcomer's,
  // passing over young ones: the host must have a moment to answer a request, else newcomers
  // taking turns push out every request, a genuine one too, as soon as it came.
  auto victim = room.pendingRequests.end();
  size_t most = 0;
  for (auto it = room.pendingRequests.begin(); it != room.pendingRequests.end(); ++it) {
    if (now - it->second.since < kYoungRequestAge) continue;
    const size_t crowd = perWide[it->second.widePrefix];
    if (crowd <= newcomers) continue;
    if (victim == room.pendingRequests.end() || crowd > most ||
        (crowd == most && it->second.order < victim->second.order)) {
      victim = it;
      most = crowd;
    }
  }
  if (victim == room.pendingRequests.end()) return false;
  const std::string viewerId = victim->second.viewerId;
  static LogLimit withdrawLog;
  SLOG_LIMITED(withdrawLog, 1,
               "room %s: the request of viewer %s (%s, %zu waiting from there) gave way",
               room.code.c_str(), viewerId.c_str(), victim->second.widePrefix.c_str(), most);
  // Its wider network waits before it asks this room again, doubling as rejections do: requests
  // that give way and come straight back would keep the host's places turning.
  recordRejection({withdrawnKey(room.code, victim->second.widePrefix)}, now);
  sendToSession(viewerId,
                json{{"type", "error"},
                     {"reason", "host-busy"},
                     {"message", "The host has too many join requests waiting; try again later"},
                     {"retryAfterMs", kHostBusyRetryMs}});
  // The session ends with its request: the host hears "viewer-left" and forgets both.
  removeViewer(viewerId, "request-withdrawn", false);
  return true;
}

bool SignalServer::freeCrowdedClaim(const std::string& wide, int64_t now) {
  // Codes of open rooms are in use by their owner: they stay. So does the code of a host that
  // was online lately, unless its wider network holds many unrenewed claims: one whose claim is
  // too young to be renewed must not lose it while its room is closed for a while.
  const auto victim =
      unrenewedClaims_.giveWay(unrenewedClaims_.inWide(wide), [this, now](const std::string& code) {
        if (rooms_.count(code) > 0) return true;
        auto claim = claims_.find(code);
        return claim != claims_.end() && now - claim->second.lastSeen < kRecentlyOnlineSeconds &&
               unrenewedClaims_.inWide(claim->second.widePrefix) <= kFewUnrenewedClaims;
      });
  if (!victim) return false;
  auto claim = claims_.find(*victim);
  if (claim == claims_.end()) {
    unrenewedClaims_.remove(*victim);
    return true;
  }
  static LogLimit freedLog;
  SLOG_LIMITED(freedLog, 1, "claim of %s (from %s, %zu unrenewed claims there) gave way",
               victim->c_str(), claim->second.widePrefix.c_str(),
               unrenewedClaims_.inWide(claim->second.widePrefix));
  eraseClaim(claim);
  stateChanged();
  return true;
}

void SignalServer::renewClaim(std::map<std::string, Claim>::iterator it, int64_t now) {
  if (it->second.renewed || now - it->second.claimedAt < kRenewalAgeSeconds) return;
  // Past its wider network's cap a claim stays unrenewed: it may give way when the table is full.
  const std::string& wide = it->second.widePrefix;
  if (!wide.empty()) {
    size_t& renewed = renewedByWidePrefix_[wide];
    if (renewed >= kMaxRenewedPerWidePrefix) return;
    ++renewed;
  }
  it->second.renewed = true;
  unrenewedClaims_.remove(it->first);
  stateChanged();
}

}  // namespace quendix::signal
