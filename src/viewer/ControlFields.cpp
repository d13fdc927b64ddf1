/*
 * Reads typed values out of a JSON object and reports a wrong type by exception, so that callers
 * need no checks of their own. Each reader looks its key up through one helper, which also rejects
 * a message that is not an object. The integer readers share one saturating conversion, while the
 * others test the type and then take the value. The depth check stands apart and is meant to run
 * before a value is copied or printed.
 */
#include "viewer/ControlFields.h"

#include "foundation/Numeric.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace quendix::viewer::fields {
namespace {

using nlohmann::json;

// Never returns, so the readers can go straight on to the conversion after calling it.
[[noreturn]] void wrongType(const char* key, const json& value, const char* wanted) {
  throw FieldError(std::string("field \"") + key + "\" is " + value.type_name() + ", not " +
                   wanted);
}

// The member, or null when the key is missing.
const json* member(const json& object, const char* key) {
  // A message that is not an object throws here even when the caller gave a default. A key holding
  // null is found and returned as a value, so it does not count as missing.
  requireObject(object, "message");
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <typename T>
T saturate(const json& value, const char* key) {
  // Fractions take this way, so 300.9 read as an integer gives 300. Whole numbers take the next
  // line instead, since a double is exact only up to 2^53 and readU64 needs more.
  if (value.is_number_float()) return saturateCast<T>(value.get<double>());
  if (auto whole = jsonInteger<T>(value)) return *whole;
  wrongType(key, value, "a number");
}

}  // namespace

// Keeps its own stack of containers still to visit, so deep nesting uses heap memory and not the
// call stack. With maxDepth 1, {"a":1} passes, but {"a":[]} fails because the array sits at depth
// 1.
bool withinDepth(const json& value, size_t maxDepth) {
  std::vector<std::pair<const json*, size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    // The pair is copied out before the pop, because a reference into the vector would dangle
    // after it.
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth >= maxDepth) return false;
    for (const json& child : *node) {
      // Scalars cannot nest any further, so leaving them out keeps the stack small for long flat
      // arrays.
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

void requireObject(const json& value, const char* what) {
  if (!value.is_object()) {
    throw FieldError(std::string(what) + " is " + value.type_name() + ", not an object");
  }
}

int32_t readInt(const json& object, const char* key, int32_t fallback) {
  const json* v = member(object, key);
  return v ? saturate<int32_t>(*v, key) : fallback;
}

uint32_t readUint(const json& object, const char* key, uint32_t fallback) {
  const json* v = member(object, key);
  return v ? saturate<uint32_t>(*v, key) : fallback;
}

uint64_t readU64(const json& object, const char* key, uint64_t fallback) {
  const json* v = member(object, key);
  return v ? saturate<uint64_t>(*v, key) : fallback;
}

// Unlike the integer readers this one applies no range limit; callers bound the result themselves.
// Whole numbers are accepted and converted.
double readDouble(const json& object, const char* key, double fallback) {
  const json* v = member(object, key);
  if (!v) return fallback;
  if (!v->is_number()) wrongType(key, *v, "a number");
  return v->get<double>();
}

bool readBool(const json& object, const char* key, bool fallback) {
  const json* v = member(object, key);
  if (!v) return fallback;
  if (!v->is_boolean()) wrongType(key, *v, "a boolean");
  return v->get<bool>();
}

std::string readString(const json& object, const char* key, const std::string& fallback) {
  const json* v = member(object, key);
  if (!v) return fallback;
  if (!v->is_string()) wrongType(key, *v, "a string");
  return v->get<std::string>();
}

}  // namespace quendix::viewer::fields
