#pragma once

#include <mutex>
#include <nlohmann/json_fwd.hpp>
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
};

// "addressbook.json": the partners the user saved, in file order. Reads the file once, on
// construction; the whole book loads or none of it (a book that did not load is set aside as
// "addressbook.json.bad" at the next save). GUI thread.
class AddressBook {
 public:
  AddressBook();
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  std::string filePath() const { return file_.path(); }
  const std::string& dataDir() const { return file_.dir(); }

  // Writes `entries`. Takes no lock: callers hold `mutex`. False when the old file was kept.
  bool save();

  // A copy of `entries` taken under `mutex`: how a thread other than the UI's reads the book.
  [[nodiscard]] std::vector<AddressBookEntry> snapshot() const;

  // Throws the JSON library's error when `value` is not an object, "label" or "partnerId" is
  // missing or not a string, or "unattendedPw" is present and not a string.
  static AddressBookEntry entryFromJson(const nlohmann::json& value);
  // All three members; the password protected for the current user.
  static nlohmann::json entryToJson(const AddressBookEntry& entry);

  // Changed only under `mutex`; the UI's thread may read it without the lock.
  std::vector<AddressBookEntry> entries;
  // Held by the UI around each change and its save, and by snapshot().
  mutable std::mutex mutex;

 private:
  void load();

  StoreFile file_;
};

}  // namespace quendix
