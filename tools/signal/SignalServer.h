#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "RelayServer.h"
#include "WsServer.h"

namespace quendix::signal {

struct SignalServerOptions {
  // How long a session whose socket went away may be resumed with "reconnect".
  std::chrono::milliseconds resumeGrace{30000};
  // Keepalive interval suggested to relay clients.
  int relayKeepaliveMs = 12000;
  // Lifetime announced in "udp-relay-offer" ("expiresAtMs"); informative for clients.
  std::chrono::milliseconds relayLifetime{3600000};
  std::string relayAddress;  // address put into offers; empty: the relay's bound address
};

// The signaling rooms: hosts register their 9-digit code, viewers join by code and pass the
// host's approval or its password hash, and the server relays offer, answer and candidates
// between a host and its admitted viewers. io thread only.
class SignalServer {
 public:
  SignalServer(boost::asio::io_context& io, SignalServerOptions options);
  ~SignalServer();

  [[nodiscard]] bool enableTls(const std::string& cert, const std::string& key, std::string* e);
  [[nodiscard]] bool listen(const std::string& host, uint16_t wsPort, const std::string& relayHost,
                            uint16_t relayPort, std::string* error);
  uint16_t wsPort() const { return ws_.port(); }
  uint16_t relayPort() const { return relay_.port(); }
  bool tls() const { return ws_.tls(); }
  void stop();

 private:
  struct Session {
    std::string id;
    bool host = false;
    std::string code;
    ConnectionId connection = 0;  // 0 while detached and waiting for "reconnect"
    std::unique_ptr<boost::asio::steady_timer> graceTimer;
    // Viewer only.
    bool admitted = false;
    std::string viewerName;
    std::string viewerCode;
    std::string viewerAvatar;
    std::string route;
  };
  struct Room {
    std::string code;
    std::string hostSessionId;
    std::string hostName;
    std::string hostAvatar;
    std::string passwordHash;  // empty: no unattended access, approval only
    std::string language;
    std::map<std::string, std::string> pendingRequests;   // request id -> viewer session
    std::map<std::string, std::string> approvedRequests;  // request id -> viewer session
    std::set<std::string> viewers;
  };
  using json = nlohmann::json;

  void onOpen(ConnectionId id);
  void onText(ConnectionId id, const std::string& text);
  void onClosed(ConnectionId id);
  void sendTo(ConnectionId id, const json& message);
  void sendToSession(const std::string& sessionId, const json& message);
  void sendError(ConnectionId id, const std::string& reason, const std::string& message);
  Session* sessionOf(ConnectionId id);
  Room* roomOf(const Session& session);
  std::string newId(const char* prefix);

  void createRoom(ConnectionId id, const json& message);
  void joinRoom(ConnectionId id, const json& message);
  void admit(Session& viewer, Room& room);
  void answerApproval(ConnectionId id, const json& message, bool approve);
  void passwordAttempt(ConnectionId id, const json& message);
  void relaySdp(ConnectionId id, const json& message);
  void leaveRoom(ConnectionId id, const json& message);
  void disconnectViewer(ConnectionId id, const json& message);
  void queryPresence(ConnectionId id, const json& message);
  void updateHost(ConnectionId id, const json& message);
  void reconnect(ConnectionId id, const json& message);
  void relayControl(ConnectionId id, const std::string& type, const json& message);
  void removeViewer(const std::string& sessionId, const char* reason, bool tellViewer);
  void removeHost(const std::string& sessionId);
  void expire(const std::string& sessionId);

  SignalServerOptions options_;
  boost::asio::io_context& io_;
  WsServer ws_;
  RelayServer relay_;
  std::map<ConnectionId, std::string> connections_;  // connection -> session id ("" = none)
  std::map<std::string, Session> sessions_;
  std::map<std::string, Room> rooms_;
  std::set<std::string> expired_;
  std::deque<std::string> expiredOrder_;
};

}  // namespace quendix::signal
