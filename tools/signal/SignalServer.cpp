#include "SignalServer.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio.hpp>
#include <chrono>

#include "ServerLog.h"

namespace quendix::signal {

namespace {

using nlohmann::json;

// Remembered ids of expired sessions, so a late "reconnect" hears "session-expired" rather than
// "session-not-found"; bounded so that the memory stays small.
constexpr size_t kMaxExpiredIds = 4096;
// Longest string shown whole in the verbose message log (SDPs and avatars are long).
constexpr size_t kMaxLoggedString = 160;

std::string text(const json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isRoomCode(const std::string& code) {
  if (code.size() != 9) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isPasswordHash(const std::string& hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// What the verbose log shows of a message: password hashes hidden, long texts by their length.
json loggable(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = it.key() == "passwordHash" && !it->is_null() ? json("***") : loggable(*it);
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

}  // namespace

SignalServer::SignalServer(boost::asio::io_context& io, SignalServerOptions options)
    : options_(std::move(options)),
      io_(io),
      ws_(io, WsServer::Handlers{[this](ConnectionId id) { onOpen(id); },
                                 [this](ConnectionId id, const std::string& t) { onText(id, t); },
                                 [this](ConnectionId id) { onClosed(id); }}),
      relay_(io) {}

SignalServer::~SignalServer() = default;

bool SignalServer::enableTls(const std::string& cert, const std::string& key, std::string* e) {
  return ws_.enableTls(cert, key, e);
}

bool SignalServer::listen(const std::string& host, uint16_t wsPort, const std::string& relayHost,
                          uint16_t relayPort, std::string* error) {
  return ws_.listen(host, wsPort, error) && relay_.listen(relayHost, relayPort, error);
}

void SignalServer::stop() {
  ws_.stop();
  relay_.stop();
  for (auto& [id, session] : sessions_) {
    if (session.graceTimer) session.graceTimer->cancel();
  }
}

std::string SignalServer::newId(const char* prefix) {
  uint8_t bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return prefix + hex(bytes, sizeof bytes);
}

void SignalServer::onOpen(ConnectionId id) {
  connections_[id] = "";
  SLOG(1, "connection %llu open", static_cast<unsigned long long>(id));
}

void SignalServer::sendTo(ConnectionId id, const json& message) {
  if (id == 0) return;
  SLOG(2, ">> conn=%llu %s", static_cast<unsigned long long>(id), dumpForLog(message).c_str());
  ws_.send(id, message.dump(-1, ' ', false, json::error_handler_t::replace));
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
  if (it == connections_.end() || it->second.empty()) return nullptr;
  auto session = sessions_.find(it->second);
  return session == sessions_.end() ? nullptr : &session->second;
}

SignalServer::Room* SignalServer::roomOf(const Session& session) {
  auto it = rooms_.find(session.code);
  return it == rooms_.end() ? nullptr : &it->second;
}

void SignalServer::onText(ConnectionId id, const std::string& raw) {
  json message = json::parse(raw, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    SLOG(1, "conn=%llu sent a frame that is not a JSON object (%zu bytes)",
         static_cast<unsigned long long>(id), raw.size());
    sendError(id, "invalid-message", "Message is not a JSON object");
    return;
  }
  SLOG(2, "<< conn=%llu %s", static_cast<unsigned long long>(id), dumpForLog(message).c_str());
  const std::string type = text(message, "type");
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
    sendError(id, "unknown-type", "Unknown message type: " + type);
  }
}

void SignalServer::createRoom(ConnectionId id, const json& message) {
  const std::string code = text(message, "code");
  if (!isRoomCode(code)) return sendError(id, "invalid-code", "A room code is 9 digits");
  if (sessionOf(id)) return sendError(id, "already-in-session", "Connection already in a session");
  if (rooms_.count(code)) return sendError(id, "room-code-in-use", "Room code already in use");
  const std::string hash = text(message, "passwordHash");
  if (!hash.empty() && !isPasswordHash(hash)) {
    return sendError(id, "invalid-password-hash", "Password hash is 64 lower-case hex digits");
  }
  const std::string sessionId = newId("h-");
  if (sessionId.empty()) return sendError(id, "server-error", "No random source");
  Session& session = sessions_[sessionId];
  session.id = sessionId;
  session.host = true;
  session.code = code;
  session.connection = id;
  connections_[id] = sessionId;
  Room& room = rooms_[code];
  room.code = code;
  room.hostSessionId = sessionId;
  room.hostName = text(message, "hostName");
  room.hostAvatar = text(message, "hostAvatar");
  room.passwordHash = hash;
  room.language = text(message, "language");
  SLOG(1, "room %s created by session %s", code.c_str(), sessionId.c_str());
  sendTo(id, json{{"type", "room-created"}, {"sessionId", sessionId}, {"code", code}});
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
  const Session* host = &sessions_[room.hostSessionId];
  if (host->connection == 0) return sendError(id, "host-offline", "Host is offline");
  if (!existing) {
    const std::string sessionId = newId("v-");
    if (sessionId.empty()) return sendError(id, "server-error", "No random source");
    Session& session = sessions_[sessionId];
    session.id = sessionId;
    session.code = code;
    session.connection = id;
    connections_[id] = sessionId;
    room.viewers.insert(sessionId);
    existing = &session;
  }
  Session& viewer = *existing;
  viewer.viewerName = text(message, "viewerName");
  viewer.viewerCode = text(message, "viewerCode");
  viewer.viewerAvatar = text(message, "viewerAvatar");
  sendTo(id, json{{"type", "room-joined"}, {"sessionId", viewer.id}});

  // Skipping approval needs a request the host approved for this very viewer; it is used once.
  const std::string requestId = text(message, "requestId");
  const bool skip = message.value("skipApproval", false) == true;
  auto approved = room.approvedRequests.find(requestId);
  if (skip && approved != room.approvedRequests.end() && approved->second == viewer.id) {
    room.approvedRequests.erase(approved);
    return admit(viewer, room);
  }
  if (!room.passwordHash.empty()) {
    return sendTo(id, json{{"type", "password-required"}});
  }
  const std::string request = newId("r-");
  if (request.empty()) return sendError(id, "server-error", "No random source");
  room.pendingRequests[request] = viewer.id;
  json toHost = {{"type", "connection-request"},
                 {"requestId", request},
                 {"viewerId", viewer.id},
                 {"viewerName", viewer.viewerName}};
  if (!viewer.viewerCode.empty()) toHost["viewerCode"] = viewer.viewerCode;
  if (!viewer.viewerAvatar.empty()) toHost["viewerAvatar"] = viewer.viewerAvatar;
  sendTo(host->connection, toHost);
  sendTo(id, json{{"type", "waiting-approval"},
                  {"hostName", room.hostName},
                  {"hostAvatar", room.hostAvatar}});
}

void SignalServer::admit(Session& viewer, Room& room) {
  viewer.admitted = true;
  SLOG(1, "viewer %s admitted to room %s", viewer.id.c_str(), room.code.c_str());
  json toHost = {
      {"type", "viewer-joined"}, {"viewerId", viewer.id}, {"viewerName", viewer.viewerName}};
  if (!viewer.viewerCode.empty()) toHost["viewerCode"] = viewer.viewerCode;
  sendToSession(room.hostSessionId, toHost);
}

void SignalServer::answerApproval(ConnectionId id, const json& message, bool approve) {
  Session* host = sessionOf(id);
  Room* room = host && host->host ? roomOf(*host) : nullptr;
  if (!room) return sendError(id, "not-a-host", "Only a host answers join requests");
  const std::string requestId = text(message, "requestId");
  auto it = room->pendingRequests.find(requestId);
  if (it == room->pendingRequests.end()) {
    return sendError(id, "request-not-found", "No pending request " + requestId);
  }
  const std::string viewerId = it->second;
  room->pendingRequests.erase(it);
  if (approve) {
    room->approvedRequests[requestId] = viewerId;
    sendToSession(viewerId, json{{"type", "connection-approved"}, {"requestId", requestId}});
  } else {
    sendToSession(viewerId, json{{"type", "connection-rejected"}});
  }
}

void SignalServer::passwordAttempt(ConnectionId id, const json& message) {
  Session* viewer = sessionOf(id);
  Room* room = viewer && !viewer->host ? roomOf(*viewer) : nullptr;
  if (!room) return sendError(id, "not-in-room", "Join a room first");
  if (viewer->admitted) return;
  const std::string hash = text(message, "passwordHash");
  const bool match = !room->passwordHash.empty() && hash.size() == room->passwordHash.size() &&
                     CRYPTO_memcmp(hash.data(), room->passwordHash.data(), hash.size()) == 0;
  if (!match) {
    SLOG(1, "wrong password for room %s from viewer %s", room->code.c_str(), viewer->id.c_str());
    return sendTo(id, json{{"type", "password-rejected"}});
  }
  admit(*viewer, *room);
}

void SignalServer::relaySdp(ConnectionId id, const json& message) {
  Session* from = sessionOf(id);
  Room* room = from ? roomOf(*from) : nullptr;
  if (!room) return sendError(id, "not-in-room", "Join or create a room first");
  json forwarded = message;
  if (from->host) {
    const std::string target = text(message, "targetViewerId");
    auto viewer = sessions_.find(target);
    if (!room->viewers.count(target) || viewer == sessions_.end() || !viewer->second.admitted) {
      return sendError(id, "viewer-not-found", "No admitted viewer " + target);
    }
    forwarded.erase("targetViewerId");
    return sendTo(viewer->second.connection, forwarded);
  }
  if (!from->admitted) return sendError(id, "not-admitted", "Not admitted to the room");
  forwarded.erase("targetViewerId");
  forwarded["viewerId"] = from->id;
  sendToSession(room->hostSessionId, forwarded);
}

void SignalServer::leaveRoom(ConnectionId id, const json& message) {
  Session* viewer = sessionOf(id);
  if (!viewer || viewer->host || text(message, "sessionId") != viewer->id) {
    return sendError(id, "session-not-found", "Not a viewer session of this connection");
  }
  const std::string reason = text(message, "reason");
  removeViewer(viewer->id, reason.empty() ? "leave-room" : reason.c_str(), false);
}

void SignalServer::disconnectViewer(ConnectionId id, const json& message) {
  Session* host = sessionOf(id);
  Room* room = host && host->host ? roomOf(*host) : nullptr;
  if (!room) return sendError(id, "not-a-host", "Only a host disconnects viewers");
  std::string target = text(message, "targetViewerId");
  if (target.empty()) target = text(message, "sessionId");
  if (!room->viewers.count(target)) return sendError(id, "viewer-not-found", "No viewer " + target);
  removeViewer(target, "host-disconnect", true);
}

void SignalServer::removeViewer(const std::string& sessionId, const char* reason, bool tellViewer) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  Session& viewer = it->second;
  if (tellViewer) sendTo(viewer.connection, json{{"type", "peer-disconnected"}});
  if (Room* room = roomOf(viewer)) {
    room->viewers.erase(sessionId);
    std::erase_if(room->pendingRequests, [&](const auto& e) { return e.second == sessionId; });
    std::erase_if(room->approvedRequests, [&](const auto& e) { return e.second == sessionId; });
    sendToSession(room->hostSessionId,
                  json{{"type", "viewer-left"}, {"viewerId", sessionId}, {"reason", reason}});
  }
  relay_.releaseSession(sessionId);
  if (viewer.connection != 0) connections_[viewer.connection] = "";
  SLOG(1, "viewer session %s ended (%s)", sessionId.c_str(), reason);
  sessions_.erase(it);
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
  relay_.releaseSession(sessionId);
  if (it->second.connection != 0) connections_[it->second.connection] = "";
  SLOG(1, "room %s closed", it->second.code.c_str());
  sessions_.erase(it);
}

void SignalServer::queryPresence(ConnectionId id, const json& message) {
  json presence = json::object();
  if (message.contains("codes") && message["codes"].is_array()) {
    for (const json& code : message["codes"]) {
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
  const std::string sessionId = it->second;
  connections_.erase(it);
  SLOG(1, "connection %llu closed", static_cast<unsigned long long>(id));
  auto session = sessions_.find(sessionId);
  if (session == sessions_.end() || session->second.connection != id) return;
  // The session waits for a "reconnect" on another connection before it ends.
  session->second.connection = 0;
  session->second.graceTimer = std::make_unique<boost::asio::steady_timer>(io_);
  session->second.graceTimer->expires_after(options_.resumeGrace);
  session->second.graceTimer->async_wait([this, sessionId](const boost::system::error_code& ec) {
    if (!ec) expire(sessionId);
  });
}

void SignalServer::expire(const std::string& sessionId) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end() || it->second.connection != 0) return;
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
  if (session.connection != 0) {
    // The old socket has not noticed its loss yet; the session moves to the new one.
    connections_.erase(session.connection);
    ws_.drop(session.connection);
  }
  if (session.graceTimer) session.graceTimer->cancel();
  session.graceTimer.reset();
  session.connection = id;
  connections_[id] = sessionId;
  SLOG(1, "session %s resumed on connection %llu", sessionId.c_str(),
       static_cast<unsigned long long>(id));
  sendTo(id, json{{"type", "reconnected"},
                  {"role", session.host ? "host" : "viewer"},
                  {"code", session.code}});
}

}  // namespace quendix::signal
