#include "foundation/AddressBook.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "foundation/Helpers.h"
#include "foundation/Logger.h"
#include "foundation/ProtectedSettings.h"

namespace quendix {
namespace {

using nlohmann::json;

constexpr const char* kTag = "AddressBook";

}  // namespace

AddressBook::AddressBook() : file_(appDataDir(), "addressbook.json", kTag) {
  QLOG(2, kTag, "constructor start");
  QLOG(2, kTag, "dataDir=%s", file_.dir().c_str());
  load();
  QLOG(2, kTag, "constructor done");
}

void AddressBook::load() {
  entries.clear();
  std::optional<std::string> text = readWholeFile(file_.path());
  if (!text) return;
  try {
    json value = json::parse(*text);
    if (!value.is_array()) {
      QLOG(1, kTag, "load ignored non-array addressbook.json");
      file_.keepAside(std::move(*text));
      return;
    }
    int kept = 0;
    for (const json& element : value) {
      entries.push_back(entryFromJson(element));
      if (!entries.back().keptProtectedPw.empty()) ++kept;
    }
    if (kept > 0) QLOG(1, kTag, "load kept %d passwords that cannot be decrypted", kept);
  } catch (const std::exception& e) {
    // All or nothing: the book stays empty, and the file is kept for the user.
    QLOG(1, kTag, "load failed: %s", e.what());
    entries.clear();
    file_.keepAside(std::move(*text));
  }
}

AddressBookEntry AddressBook::entryFromJson(const json& value) {
  AddressBookEntry entry;
  entry.label = value.at("label").get<std::string>();
  entry.partnerId = value.at("partnerId").get<std::string>();
  auto password = value.find("unattendedPw");
  if (password != value.end()) {
    std::string stored = password->get<std::string>();
    std::optional<std::string> clear = tryUnprotectSetting(stored);
    entry.unattendedPw = clear.value_or(std::string());
    if (!clear) entry.keptProtectedPw = std::move(stored);
  }
  return entry;
}

json AddressBook::entryToJson(const AddressBookEntry& entry) {
  bool keep = entry.unattendedPw.empty() && !entry.keptProtectedPw.empty();
  return json{{"label", entry.label},
              {"partnerId", entry.partnerId},
              {"unattendedPw", keep ? entry.keptProtectedPw : protectSetting(entry.unattendedPw)}};
}

std::vector<AddressBookEntry> AddressBook::snapshot() const {
  std::lock_guard lock(mutex);
  return entries;
}

bool AddressBook::save() {
  json array = json::array();
  for (const AddressBookEntry& entry : entries) array.push_back(entryToJson(entry));
  return file_.save(array);
}

}  // namespace quendix
