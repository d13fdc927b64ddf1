#pragma once
// Field readers for host control messages. A missing key yields the caller's default; a key
// holding a value of another JSON type (null included) throws FieldError, and the caller drops
// the whole message. Numbers are converted with saturation, never by an out-of-range cast.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quendix::viewer::fields {

class FieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nesting allowed in a data-channel message; the deepest real one (a display list) is 3.
inline constexpr size_t kMaxMessageDepth = 64;

// True when no container in `value` sits `maxDepth` or more levels deep (the top level is 0).
// Walks without recursion, so any depth is safe to ask about; deeper values must not be copied
// or printed, both of which recurse.
[[nodiscard]] bool withinDepth(const nlohmann::json& value, size_t maxDepth = kMaxMessageDepth);

// Throws FieldError unless `value` is a JSON object.
void requireObject(const nlohmann::json& value, const char* what);

// Fractional numbers are cut toward zero; values outside the type's range saturate.
[[nodiscard]] int32_t readInt(const nlohmann::json& object, const char* key, int32_t fallback);
[[nodiscard]] uint32_t readUint(const nlohmann::json& object, const char* key, uint32_t fallback);
[[nodiscard]] uint64_t readU64(const nlohmann::json& object, const char* key, uint64_t fallback);
[[nodiscard]] double readDouble(const nlohmann::json& object, const char* key, double fallback);
[[nodiscard]] bool readBool(const nlohmann::json& object, const char* key, bool fallback);
[[nodiscard]] std::string readString(const nlohmann::json& object, const char* key,
                                     const std::string& fallback = {});

}  // namespace quendix::viewer::fields
