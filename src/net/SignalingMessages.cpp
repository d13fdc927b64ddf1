/*
 * Turns the client's requests into JSON objects for the signaling server and reads members back
 * out of the server's replies. Each builder returns an object whose "type" names the message, and
 * serialize makes the text from it. In the other direction parseMessage yields a value, possibly a
 * discarded one, which textMember, boolMember and hasText can examine without throwing on a
 * missing or mistyped member. Nothing is kept between calls.
 */
#include "net/SignalingMessages.h"

#include "foundation/BoundedJson.h"

#include <array>

namespace quendix::net::signaling {

using nlohmann::json;

// Names and codes enter the JSON without a UTF-8 check, and dump's default strict handler would
// throw on a bad byte, so the replace handler is passed explicitly.
std::string serialize(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

json joinRoom(const std::string& code, const std::string& viewerName, bool skipApproval,
              const std::string& requestId, const std::string& viewerAvatar,
              const std::string& viewerCode) {
  json message = {{"type", "join-room"},
                  {"code", code},
                  {"viewerName", viewerName},
                  {"skipApproval", skipApproval},
                  {"platform", "windows"}};  // servers may rely on the platform word
  // An empty optional value leaves its key out altogether, so the server sees an absent member and
  // not an empty string.
  if (!requestId.empty()) message["requestId"] = requestId;
  if (!viewerAvatar.empty()) message["viewerAvatar"] = viewerAvatar;
  if (!viewerCode.empty()) message["viewerCode"] = viewerCode;
  return message;
}

// The owner token is written even when empty; passwordHash is the one optional member here.
json createRoom(const std::string& code, const std::string& hostName,
               const std::string& passwordHash, const std::string& ownerToken) {
  json message = {
      {"type", "create-room"}, {"code", code}, {"hostName", hostName}, {"ownerToken", ownerToken}};
  if (!passwordHash.empty()) message["passwordHash"] = passwordHash;
  return message;
}

json leaveRoom(const std::string& sessionId) {
  return {{"type", "leave-room"}, {"sessionId", sessionId}, {"reason", "client-disconnect"}};
}

json reconnect(const std::string& sessionId, const std::string& resumeSecret) {
  json message = {{"type", "reconnect"}, {"sessionId", sessionId}};
  if (!resumeSecret.empty()) message["resumeSecret"] = resumeSecret;
  return message;
}

json answer(const std::string& sdp) { return {{"type", "answer"}, {"sdp", sdp}}; }

json iceCandidate(const json& candidate, const std::string& targetViewerId) {
  json message = {{"type", "ice-candidate"}, {"candidate", candidate}};
  if (!targetViewerId.empty()) message["targetViewerId"] = targetViewerId;
  return message;
}

json passwordAttempt(const std::string& passwordHash) {
  return {{"type", "password-attempt"}, {"passwordHash", passwordHash}};
}

json approveConnection(const std::string& requestId) {
  return {{"type", "approve-connection"}, {"requestId", requestId}};
}

json rejectConnection(const std::string& requestId) {
  return {{"type", "reject-connection"}, {"requestId", requestId}};
}

json queryPresence(const std::vector<std::string>& codes) {
  return {{"type", "query-presence"}, {"codes", codes}};
}

json updateLanguage(const std::string& language) {
  return {{"type", "update-language"}, {"language", language}};
}

json updatePassword(const std::string& passwordHash) {
  json message = {{"type", "update-password"}};
  // Unlike createRoom, the key stays in the message when there is no hash: updatePassword("")
  // gives {"passwordHash":null,"type":"update-password"}.
  message["passwordHash"] = passwordHash.empty() ? json(nullptr) : json(passwordHash);
  return message;
}

// A discarded result is not an object, so the readers below answer it with their fallbacks.
json parseMessage(const std::string& text, bool* tooDeep) {
  return parseJsonBounded(text, kMaxMessageDepth, tooDeep);
}

bool isRelayControlType(std::string_view type) {
  // Keep the array size equal to the number of names: a larger size would add empty views, and an
  // empty type would then match.
  static constexpr std::array<std::string_view, 6> kTypes = {
      "relay-allocate",    "udp-relay-bound",        "udp-relay-activate",
      "udp-relay-release", "viewer-transport-route", "disconnect-viewer"};
  for (std::string_view allowed : kTypes) {
    if (type == allowed) return true;
  }
  return false;
}

// Nothing is converted: for {"role":5} the key "role" gives the fallback, not "5".
std::string textMember(const json& message, const char* key, const std::string& fallback) {
  if (!message.is_object()) return fallback;
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Numbers and strings do not count as booleans, so 1 or "true" gives the fallback.
bool boolMember(const json& message, const char* key, bool fallback) {
  if (!message.is_object()) return fallback;
  auto it = message.find(key);
  if (it == message.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// An empty string counts as text, which lets a caller tell a member that is present but empty from
// one that is missing.
bool hasText(const json& message, const char* key) {
  if (!message.is_object()) return false;
  auto it = message.find(key);
  return it != message.end() && it->is_string();
}

}  // namespace quendix::net::signaling
