#include "viewer/ControlFields.h"

#include <cmath>
#include <limits>

namespace quendix::viewer::fields {
namespace {

using nlohmann::json;

[[noreturn]] void wrongType(const char* key, const json& value, const char* wanted) {
  throw FieldError(std::string("field \"") + key + "\" is " + value.type_name() + ", not " +
                   wanted);
}

// The member, or null when the key is missing.
const json* member(const json& object, const char* key) {
  requireObject(object, "message");
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <typename T>
T saturate(const json& value, const char* key) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  switch (value.type()) {
    case json::value_t::number_integer: {
      const int64_t v = value.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (v < static_cast<int64_t>(lo)) return lo;
        if (v > static_cast<int64_t>(hi)) return hi;
        return static_cast<T>(v);
      } else {
        if (v < 0) return 0;
        if (static_cast<uint64_t>(v) > static_cast<uint64_t>(hi)) return hi;
        return static_cast<T>(v);
      }
    }
    case json::value_t::number_unsigned: {
      const uint64_t v = value.get<uint64_t>();
      if (v > static_cast<uint64_t>(hi)) return hi;
      return static_cast<T>(v);
    }
    case json::value_t::number_float: {
      const double v = std::trunc(value.get<double>());
      if (std::isnan(v)) return 0;
      // Compare in double: 2^63 and 2^64 are exact there, so the casts below are in range.
      if (v <= static_cast<double>(lo)) return lo;
      if (v >= static_cast<double>(hi)) return hi;
      return static_cast<T>(v);
    }
    default:
      wrongType(key, value, "a number");
  }
}

}  // namespace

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
