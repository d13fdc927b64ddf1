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
nlohmann::json leaveRoom(const std::string& sessionId);
nlohmann::json reconnect(const std::string& sessionId);
nlohmann::json answer(const std::string& sdp);
nlohmann::json iceCandidate(const nlohmann::json& candidate, const std::string& targetViewerId);
nlohmann::json passwordAttempt(const std::string& passwordHash);
nlohmann::json approveConnection(const std::string& requestId);
nlohmann::json rejectConnection(const std::string& requestId);
nlohmann::json queryPresence(const std::vector<std::string>& codes);
nlohmann::json updateLanguage(const std::string& language);
nlohmann::json updatePassword(const std::string& passwordHash);

// The six types that may pass through sendRelayControl.
bool isRelayControlType(std::string_view type);

// The member as text, or `fallback` when the value is not an object, lacks it or it is not text.
std::string textMember(const nlohmann::json& message, const char* key,
                       const std::string& fallback = {});
bool boolMember(const nlohmann::json& message, const char* key, bool fallback = false);
bool hasText(const nlohmann::json& message, const char* key);

}  // namespace quendix::net::signaling
