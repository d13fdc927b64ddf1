#pragma once

#include <span>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quendix {

// Reads a whole file; nothing when it cannot be opened.
[[nodiscard]] std::optional<std::string> readWholeFile(const std::string& path);

// The text of a store file: indent 2, keys in byte order, raw UTF-8, LF line ends and no line
// end after the last bracket. Text that is not valid UTF-8 becomes U+FFFD, so that a name from
// a peer can never make a save fail.
std::string dumpStoreJson(const nlohmann::json& value);

// Containers nested this deep or deeper make a store file unreadable. The stores' own layout
// is two levels deep; the bound keeps a hostile file from ever building a tree that the
// recursive writer (and the value's copies) would walk off the stack.
inline constexpr int kMaxStoreDepth = 64;

// Parses the text of a store file. Throws the JSON library's parse_error for invalid text and
// std::runtime_error for text nested kMaxStoreDepth or deeper (the parse stops building it).
nlohmann::json parseStoreText(const std::string& text);

// The members of `object` whose keys are not in `known`, as the compact text of one JSON
// object; "" when there are none (or `object` is no object).
std::string otherMembersOf(const nlohmann::json& object, std::span<const std::string_view> known);
// Adds the members kept by otherMembersOf to `object`, except keys it already holds. Text that
// is not one JSON object adds nothing.
void addOtherMembers(nlohmann::json& object, const std::string& otherMembers);

// One JSON file of a store in a per-user folder: the folder is created 0700, the file is
// written 0600 through a temporary file, and a file that failed to load is copied aside to
// "<name>.bad" before the first save would replace it. Not thread-safe; the owning store locks.
class StoreFile {
 public:
  // `tag` is the owning store's log tag. Removes the temporaries of this file (and of its
  // ".bad" copy) that a writer killed mid-save left behind.
  StoreFile(std::string dir, const std::string& name, const char* tag);

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

  // Keeps the text of a file whose content the next save would not carry over whole (it did
  // not load, or held more than the store keeps); that save writes it to "<name>.bad" first.
  // `what` names the file in the log line ("unreadable", "over-long").
  void keepAside(std::string text, const char* what = "unreadable") {
    pendingBad_ = std::move(text);
    pendingWhat_ = what;
  }

  // Writes `value`. False when nothing changed on disk: the folder cannot be made, the failed
  // file cannot be set aside, or the write failed (the previous file then stays intact).
  bool save(const nlohmann::json& value);

 private:
  std::string dir_;
  std::string path_;
  const char* tag_;
  std::optional<std::string> pendingBad_;
  const char* pendingWhat_ = "unreadable";
};

}  // namespace quendix
