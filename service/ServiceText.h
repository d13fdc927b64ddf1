#pragma once
// Reading what the signaling server and the viewers send: everything here comes from outside.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace quendix::service {

inline constexpr size_t kMaxIdBytes = 128;

// A member's text, or "" when absent or not a string: everything here comes from outside.
inline std::string textOf(const nlohmann::json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Peer-supplied text made safe for a log line: printable ASCII, bounded.
inline std::string printable(const std::string& text, size_t limit = 64) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) break;
    out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  return out;
}

// An id of the signaling server: non-empty, bounded, no control characters.
inline bool validId(const std::string& id) {
  return !id.empty() && id.size() <= kMaxIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isgraph(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace quendix::service
