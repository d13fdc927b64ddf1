/*
 * Keeps the saved partners in memory and mirrors them to a JSON file. The constructor parses the
 * file once into entries_; after that, reads copy entries and each change rewrites the whole file,
 * both under mutex_. Passwords are decrypted on the way in and protected again on the way out, and
 * text that does not decrypt is carried along so that a save does not lose it. Memory changes
 * before the file is written, so a failed save leaves the new state in memory.
 */
#include "foundation/AddressBook.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "foundation/Helpers.h"
#include "foundation/Logger.h"
#include "foundation/ProtectedSettings.h"
#include "foundation/StoreFile.h"

namespace quendix {
namespace {

using nlohmann::json;

constexpr const char* kTag = "AddressBook";
// The members an entry is read from; the others are kept as they stand.
constexpr std::string_view kEntryKeys[] = {"label", "partnerId", "unattendedPw"};

}  // namespace

AddressBook::AddressBook() : file_(appDataDir(), "addressbook.json", kTag) {
  QLOG(2, kTag, "constructor start");
  QLOG(2, kTag, "dataDir=%s", file_.dir().c_str());
  load();
  QLOG(2, kTag, "constructor done");
}

// Constructor only: nothing else sees the object yet.
void AddressBook::load() {
  entries_.clear();
  std::optional<std::string> text = readWholeFile(file_.path());
  if (!text) return;
  try {
    json value = parseStoreText(*text);
    if (!value.is_array()) {
      QLOG(1, kTag, "load ignored non-array addressbook.json");
      file_.keepAside(std::move(*text));
      return;
    }
    int kept = 0;
    for (const json& element : value) {
      entries_.push_back(entryFromJson(element));
      if (!entries_.back().keptProtectedPw.empty()) ++kept;
    }
    if (kept > 0) QLOG(1, kTag, "load kept %d passwords that cannot be decrypted", kept);
  } catch (const std::exception& e) {
    // All or nothing: the book stays empty, and the file is kept for the user.
    QLOG(1, kTag, "load failed: %s", e.what());
    entries_.clear();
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
    // The optional keeps failure apart from an empty password: stored text that does not decrypt
    // gives unattendedPw "" with keptProtectedPw set, while an absent member leaves both empty.
    std::optional<std::string> clear = tryUnprotectSetting(stored);
    entry.unattendedPw = clear.value_or(std::string());
    if (!clear) entry.keptProtectedPw = std::move(stored);
  }
  entry.otherMembers = otherMembersOf(value, kEntryKeys);
  return entry;
}

json AddressBook::entryToJson(const AddressBookEntry& entry) {
  bool keep = entry.unattendedPw.empty() && !entry.keptProtectedPw.empty();
  json value{{"label", entry.label},
             {"partnerId", entry.partnerId},
             {"unattendedPw", keep ? entry.keptProtectedPw : protectSetting(entry.unattendedPw)}};
  addOtherMembers(value, entry.otherMembers);
  return value;
}

std::vector<AddressBookEntry> AddressBook::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

size_t AddressBook::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<AddressBookEntry> AddressBook::entryAt(size_t index) const {
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the copy, so an index from an earlier size() that no longer
  // fits gives nothing.
  if (index >= entries_.size()) return std::nullopt;
  return entries_[index];
}

bool AddressBook::add(AddressBookEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  return saveLocked();
}

bool AddressBook::update(size_t index, const std::string& label, const std::string& partnerId,
                         const std::string& unattendedPw) {
  std::lock_guard lock(mutex_);
  if (index >= entries_.size()) return false;
  AddressBookEntry& entry = entries_[index];
  // Must run before the new password is assigned below. Relabelling an entry that could not be
  // decrypted compares "" with "" and keeps its stored text; passing "abc" differs and drops it.
  if (entry.unattendedPw != unattendedPw) entry.keptProtectedPw.clear();
  entry.label = label;
  entry.partnerId = partnerId;
  entry.unattendedPw = unattendedPw;
  return saveLocked();
}

bool AddressBook::remove(size_t index) {
  std::lock_guard lock(mutex_);
  if (index >= entries_.size()) return false;
  // Later entries move down by one, so an index taken from an earlier snapshot() may then name
  // another entry.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  return saveLocked();
}

bool AddressBook::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  return saveLocked();
}

bool AddressBook::save() {
  std::lock_guard lock(mutex_);
  return saveLocked();
}

// The caller holds mutex_. That mutex is not recursive, so the methods above call this and not
// save().
bool AddressBook::saveLocked() {
  json array = json::array();
  for (const AddressBookEntry& entry : entries_) array.push_back(entryToJson(entry));
  return file_.save(array);
}

}  // namespace quendix
