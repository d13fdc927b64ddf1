#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// Builders of the messages the program writes to the signaling server, and the readers that
// treat a missing or mistyped member as its default.
namespace quendix::net::signaling {

// Compact, sorted keys, raw UTF-8; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string serialize(const nlohmann::json& message);

nlohmann::json joinRoom(const std::string& code, const std::string& viewerName, bool skipApproval,
                        const std::string& requestId, const std::string& viewerAvatar,
                        const std::string& viewerCode);
// The host's room: "ownerToken" is the secret that ties the code to this device (never logged);
// "passwordHash" only when not empty.
nlohmann::json createRoom(const std::string& code, const std::string& hostName,
                          const std::string& passwordHash, const std::string& ownerToken);
nlohmann::json leaveRoom(const std::string& sessionId);
// "resumeSecret" (what the server gave with the session) only when not empty.
nlohmann::json reconnect(const std::string& sessionId, const std::string& resumeSecret = {});
nlohmann::json answer(const std::string& sdp);
nlohmann::json iceCandidate(const nlohmann::json& candidate, const std::string& targetViewerId);
nlohmann::json passwordAttempt(const std::string& passwordHash);
nlohmann::json approveConnection(const std::string& requestId);
nlohmann::json rejectConnection(const std::string& requestId);
nlohmann::json queryPresence(const std::vector<std::string>& codes);
nlohmann::json updateLanguage(const std::string& language);
nlohmann::json updatePassword(const std::string& passwordHash);

// Deepest nesting of arrays and objects accepted in a server message.
inline constexpr int kMaxMessageDepth = 64;

// Parses a server message, refusing nesting past kMaxMessageDepth while parsing. Discarded
// (is_discarded()) when the text is not JSON or nests too deep; `tooDeep` tells which.
nlohmann::json parseMessage(const std::string& text, bool* tooDeep = nullptr);

// The six types that may pass through sendRelayControl.
bool isRelayControlType(std::string_view type);

// The member as text, or `fallback` when the value is not an object, lacks it or it is not text.
std::string textMember(const nlohmann::json& message, const char* key,
                       const std::string& fallback = {});
bool boolMember(const nlohmann::json& message, const char* key, bool fallback = false);
bool hasText(const nlohmann::json& message, const char* key);

}  // namespace quendix::net::signaling
