#include "foundation/StoreFile.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "foundation/Logger.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"

namespace quendix {

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string dumpStoreJson(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parseStoreText(const std::string& text) {
  using nlohmann::json;
  bool deep = false;
  // Refusing a container while parsing drops it as the (iterative) parser walks on: a deep
  // file costs one pass, never a deep tree.
  json::parser_callback_t bound = [&deep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start ||
         event == json::parse_event_t::array_start) &&
        depth >= kMaxStoreDepth) {
      deep = true;
    }
    return !deep;
  };
  json value = json::parse(text, bound, true);
  if (deep) throw std::runtime_error("nested too deep");
  return value;
}

std::string otherMembersOf(const nlohmann::json& object,
                           std::span<const std::string_view> known) {
  if (!object.is_object()) return {};
  nlohmann::json others = nlohmann::json::object();
  for (const auto& [key, member] : object.items()) {
    bool isKnown = false;
    for (std::string_view k : known) isKnown = isKnown || k == key;
    if (!isKnown) others[key] = member;
  }
  if (others.empty()) return {};
  return others.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void addOtherMembers(nlohmann::json& object, const std::string& otherMembers) {
  if (otherMembers.empty() || !object.is_object()) return;
  nlohmann::json others = nlohmann::json::parse(otherMembers, nullptr, false);
  if (!others.is_object()) return;
  for (auto& [key, member] : others.items()) {
    if (!object.contains(key)) object[key] = std::move(member);
  }
}

StoreFile::StoreFile(std::string dir, const std::string& name, const char* tag)
    : dir_(std::move(dir)), path_(platform::joinPath(dir_, name)), tag_(tag) {
  // A writer killed mid-save leaves its temporary for good unless the next load takes it.
  const size_t removed =
      platform::removeStaleTemporaries(path_) + platform::removeStaleTemporaries(path_ + ".bad");
  if (removed > 0) {
    QLOG(1, tag_, "removed %zu temporary file(s) of an interrupted save of %s", removed,
         path_.c_str());
  }
}

bool StoreFile::save(const nlohmann::json& value) {
  if (!platform::makeDirectories(dir_, 0700)) return false;
  if (pendingBad_) {
    // Without the copy the save would destroy the only record of what the user had.
    std::string badPath = path_ + ".bad";
    if (!platform::writeFileAtomically(badPath, *pendingBad_, 0600)) {
      QLOG(1, tag_, "save skipped: cannot keep the %s file as %s", pendingWhat_, badPath.c_str());
      return false;
    }
    QLOG(1, tag_, "kept the %s file as %s", pendingWhat_, badPath.c_str());
    pendingBad_.reset();
  }
  std::string text;
  try {
    text = dumpStoreJson(value);
  } catch (const std::exception&) {
    return false;  // not reached with the replacing error handler; the old file stays
  }
  return platform::writeFileAtomically(path_, text, 0600);
}

}  // namespace quendix
