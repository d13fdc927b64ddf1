#include "foundation/StoreFile.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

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

StoreFile::StoreFile(std::string dir, const std::string& name, const char* tag)
    : dir_(std::move(dir)), path_(platform::joinPath(dir_, name)), tag_(tag) {}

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
