#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/SignalingTimer.h"

namespace quendix::net {

// Handler of one message type or internal event ("open", "disconnected", "reconnecting",
// "reconnect-failed"); receives the parsed message or the event's payload. "disconnected" (an
// unwanted close without a session) carries null, or, when the socket never opened,
// {"reason": "server-unreachable" or "certificate-refused", "error": the socket's own text}.
using SignalingHandler = std::function<void(const nlohmann::json&)>;

class SignalingState;

// The program's connection to the signaling server: one WebSocket carrying JSON text frames,
// dispatch by exact "type" to one handler per type, the session state the server hands out,
// and the resume of a lost session on a fresh socket with back-off.
//
// Handlers run on a WebSocket io thread (or the timer's thread for a resume that is given up
// before its socket opens), one at a time per socket, without the client's lock, so they may
// call the client. Socket, timer and resume callbacks hold only a weak reference to the
// internal state, so none reaches a destroyed client. Server messages nested deeper than 64
// levels are dropped unparsed. The resume secret the server hands out with a session is kept
// here for "reconnect" and taken out of the messages the handlers receive.
class SignalingClient {
 public:
  // `timer` runs the delayed resume attempts; nullptr uses a ThreadSignalingTimer.
  explicit SignalingClient(std::string url, std::unique_ptr<SignalingTimer> timer = nullptr);
  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // HTTP CONNECT proxy for the next connect and every resume; port 0 means no proxy.
  void setProxy(const std::string& host, uint16_t port);
  // PEM file of extra trust anchors for wss (a private or test CA); empty: system store only.
  void setTrustedCaFile(const std::string& pemPath);

  // Opens a new main socket; progress comes only through handlers. An invalid URL is logged
  // and leaves the client idle.
  void connect();
  // A wanted close: a viewer holding a session first sends "leave-room"; an in-flight resume
  // socket is closed and detached. No resume follows. Harmless when repeated.
  void disconnect();

  bool isConnected() const;
  bool isReconnecting() const;
  std::string roomCode() const;
  std::string sessionId() const;
  std::string role() const;

  // Sets the one handler of `type`, replacing any earlier one.
  void on(const std::string& type, SignalingHandler handler);

  // Serialises and sends on the main socket when it is open; otherwise dropped silently.
  void send(const nlohmann::json& message);

  // The host's room; `ownerToken` (see foundation/OwnerToken.h) ties the code to this device.
  void createRoom(const std::string& code, const std::string& hostName,
                  const std::string& passwordHash, const std::string& ownerToken);
  void joinRoom(const std::string& code, const std::string& viewerName, bool skipApproval,
                const std::string& requestId, const std::string& viewerAvatar,
                const std::string& viewerCode);
  void sendAnswer(const std::string& sdp);
  void sendIceCandidate(const nlohmann::json& candidate, const std::string& targetViewerId);
  void sendPasswordAttempt(const std::string& passwordHash);
  void approveConnection(const std::string& requestId);
  void rejectConnection(const std::string& requestId);
  void queryPresence(const std::vector<std::string>& codes);
  void updateLanguage(const std::string& language);
  void updatePassword(const std::string& passwordHash);
  // Sends the caller's object unchanged when its "type" is one of the six relay-control types;
  // anything else is logged and dropped.
  void sendRelayControl(const nlohmann::json& message);

 private:
  std::shared_ptr<SignalingState> state_;
  std::unique_ptr<SignalingTimer> timer_;
};

}  // namespace quendix::net
