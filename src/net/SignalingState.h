#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "net/SignalingClient.h"
#include "net/WebSocketConnection.h"

// Private to SignalingClient*.cpp: the client's shared internal state. Socket, resume and timer
// callbacks hold a weak_ptr to it (a timer task a shared_ptr), never the client itself.
namespace quendix::net {

inline constexpr const char* kSignalingTag = "Signaling";
// Resume attempts per loss of the main socket.
inline constexpr int kMaxReconnectAttempts = 10;
// Back-off cap: attempts 6 to 10 wait this long.
inline constexpr int kMaxReconnectDelayMs = 30000;

class SignalingState : public std::enable_shared_from_this<SignalingState> {
 public:
  using Socket = std::shared_ptr<WebSocketConnection>;

  // Guards every field below except the atomics.
  mutable std::mutex mutex;
  std::string url;
  std::string proxyHost;
  uint16_t proxyPort = 0;
  std::string caFile;
  Socket webSocket;
  Socket resumeSocket;
  std::shared_ptr<std::atomic<bool>> attemptPending;
  std::string sessionId;
  std::string resumeSecret;  // proves the session is ours on "reconnect"; never logged
  std::string roomCode;
  std::string role;
  bool closeRequested = false;
  int reconnectAttempt = 0;
  uint64_t scheduledAttempt = 0;  // names the one timer task that may act
  std::map<std::string, SignalingHandler> handlers;
  SignalingTimer* timer = nullptr;  // owned by the client; cleared before it is destroyed

  std::atomic<bool> connected{false};
  std::atomic<bool> reconnecting{false};
  std::atomic<bool> alive{true};

  WebSocketConfig socketConfigLocked() const;
  WebSocketConnection::Callbacks mainCallbacks(WebSocketConnection* socket);
  SignalingHandler handlerLocked(const std::string& type) const;
  // Forgets the session id, its resume secret and the room code.
  void clearSessionLocked();
  // Calls a copied handler without the lock; an exception ends only this one message.
  static void callHandler(const std::string& type, const SignalingHandler& handler,
                          const nlohmann::json& payload);
  void fireEvent(const std::string& type, const nlohmann::json& payload);
  static void sendOn(const Socket& socket, const nlohmann::json& message);

  void onOpen(WebSocketConnection* socket);
  // `connectFailure`: the error of a socket that closed without ever opening, else empty.
  void onClosed(WebSocketConnection* socket, const std::string& connectFailure);
  void onError(const std::string& text);
  void onMessage(const std::string& text);
  // Pre-handles and dispatches; the resume secret is taken out before any handler sees it.
  void handleMessage(nlohmann::json& message);

  // SignalingReconnect.cpp
  void scheduleReconnect();
  void doReconnect(uint64_t attempt);
  void onReconnectOpen(WebSocketConnection* socket, const std::string& sessionCopy,
                       const std::string& secretCopy);
  void onReconnectClosed(WebSocketConnection* socket,
                         const std::shared_ptr<std::atomic<bool>>& pending);
  void onReconnectError(WebSocketConnection* socket,
                        const std::shared_ptr<std::atomic<bool>>& pending, const std::string& text);
  void onReconnectMessage(WebSocketConnection* socket,
                          const std::shared_ptr<std::atomic<bool>>& pending,
                          const WebSocketMessage& message);
  // True while `socket` is still the attempt the client waits for (not given up by
  // disconnect or destruction).
  bool resumeIsCurrent(WebSocketConnection* socket) const;
};

}  // namespace quendix::net
