/*
 * Makes transfer ids, counts chunks, and checks or rewrites the names, text and JSON keys of the
 * file-transfer channel. The functions keep no state between calls, so their order does not
 * matter. An upload path is reduced to its last part and then held to the same rule as a single
 * name. The key readers share one failure path, an exception naming the key.
 */
#include "channels/FileTransferWire.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace quendix::channels {

namespace {
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
}

int64_t chunkCountFor(uint64_t size) {
  // Adding one less than a chunk before dividing rounds up: 16384 bytes give 1 chunk, 16385 give
  // 32768 / 16384 = 2.
  const uint64_t chunks = size == 0 ? 1 : (size + kFileChunkSize - 1) / kFileChunkSize;
  if (chunks > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return -1;
  return static_cast<int64_t>(chunks);
}

// Digits come out lowest first, so each goes in at the front: 1296 yields 0, 0, 1 and reads "100".
// A time of zero or below still writes one "0".
std::string makeTransferId(int64_t wallMs, std::mt19937& rng) {
  std::string id;
  uint64_t value = wallMs > 0 ? static_cast<uint64_t>(wallMs) : 0;
  do {
    id.insert(id.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  std::uniform_int_distribution<int> pick(0, 35);
  for (int i = 0; i < 4; ++i) id.push_back(kDigits[pick(rng)]);
  return id;
}

std::string makeTransferId() {
  std::random_device device;
  std::mt19937 rng(device());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return makeTransferId(now, rng);
}

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be escaped as controls.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past 0x10FFFF. C0 80 decodes to 0, too small
    // for two bytes, and fails; E2 82 AC decodes to 0x20AC and passes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string componentName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return {};
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\0') return {};
    out.push_back(u < 0x20 || u == 0x7f ? '_' : c);
  }
  if (out.size() > kMaxNameBytes) {
    // After 254 ASCII bytes, a two-byte character has its second byte at out[255], so the cut
    // moves to 254 and drops it whole.
    size_t cut = kMaxNameBytes;
    // Back off continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string uploadNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return componentName(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {
// The noreturn lets readUnsigned and readSigned end in this call without a return value.
[[noreturn]] void wrongType(const char* key) {
  throw BadMessage(std::string("wrong type for key ") + key);
}
}  // namespace

std::string readText(const nlohmann::json& m, const char* key, std::string fallback) {
  const auto it = m.find(key);
  if (it == m.end()) return fallback;
  if (!it->is_string()) wrongType(key);
  return it->get<std::string>();
}

bool readBool(const nlohmann::json& m, const char* key, bool fallback) {
  const auto it = m.find(key);
  if (it == m.end()) return fallback;
  if (!it->is_boolean()) wrongType(key);
  return it->get<bool>();
}

uint64_t readUnsigned(const nlohmann::json& m, const char* key, uint64_t fallback) {
  const auto it = m.find(key);
  if (it == m.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A value built in code from a signed int is stored as signed even when it is not negative, so
  // it is accepted here.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
  wrongType(key);
}

int64_t readSigned(const nlohmann::json& m, const char* key, int64_t fallback) {
  const auto it = m.find(key);
  if (it == m.end()) return fallback;
  // Tested first because is_number_integer is also true for unsigned values, and one above
  // INT64_MAX would turn negative in the conversion.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) wrongType(key);
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  wrongType(key);
}

bool nestedDeeperThan(const nlohmann::json& value, int maxDepth) {
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&value, 1}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    // With a limit of 2, {"a":[{}]} gives true: its innermost object is at level 3, and being
    // empty does not exempt it.
    if (depth > maxDepth) return true;
    for (const auto& child : *node) {
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

}  // namespace quendix::channels
