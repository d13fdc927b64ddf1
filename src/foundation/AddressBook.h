#pragma once

#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/StoreFile.h"

namespace quendix {

struct AddressBookEntry {
  std::string label;         // may be empty
  std::string partnerId;     // not checked by the store
  std::string unattendedPw;  // clear text in memory, protected in the file; "" when none
  // The stored "unattendedPw" when it could not be decrypted (key file lost or damaged,
  // another user's book): written back unchanged while `unattendedPw` is "". A new password
  // replaces it; clear both to remove the password.
  std::string keptProtectedPw = {};
  // The entry's members this version does not read (another version's), as the text of one
  // JSON object or "": written back unchanged, so a save never deletes them.
  std::string otherMembers = {};
};

// "addressbook.json": the partners the user saved, in file order. Reads the file once, on
// construction; the whole book loads or none of it (a book that did not load is set aside as
// "addressbook.json.bad" at the next save). Any thread may use it.
class AddressBook {
 public:
  AddressBook();
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  std::string filePath() const { return file_.path(); }
  const std::string& dataDir() const { return file_.dir(); }

  // Writes the book as it stands. Takes the lock. False when the old file was kept.
  bool save();

  // A copy of the entries, in file order, taken under the lock: the only way to read the whole
  // book, so that no reader holds a reference into it while another thread changes it.
  [[nodiscard]] std::vector<AddressBookEntry> snapshot() const;
  [[nodiscard]] size_t size() const;
  // A copy of the entry at `index`; nothing when there is none.
  [[nodiscard]] std::optional<AddressBookEntry> entryAt(size_t index) const;

  // Each of these takes the lock for its whole run, saving included, and returns false when the
  // book was not changed (no entry at `index`) or the old file was kept.
  bool add(AddressBookEntry entry);
  // A password that differs from the entry's drops the one kept undecrypted.
  bool update(size_t index, const std::string& label, const std::string& partnerId,
              const std::string& unattendedPw);
  bool remove(size_t index);
  bool clear();

  // Throws the JSON library's error when `value` is not an object, "label" or "partnerId" is
  // missing or not a string, or "unattendedPw" is present and not a string.
  static AddressBookEntry entryFromJson(const nlohmann::json& value);
  // All three members; the password protected for the current user.
  static nlohmann::json entryToJson(const AddressBookEntry& entry);

 private:
  void load();
  bool saveLocked();

  mutable std::mutex mutex_;
  std::vector<AddressBookEntry> entries_;  // guarded by mutex_
  StoreFile file_;                         // saves under mutex_; its path never changes
};

}  // namespace quendix
