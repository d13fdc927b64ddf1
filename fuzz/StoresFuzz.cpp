// The settings, history and address-book files loaded from arbitrary bytes, then saved and
// loaded again. A load that succeeded must come back the same after a save, members of other
// versions included (of the settings and of each history or address-book entry); a file that
// did not load whole (or held more records than kept) must be kept, byte for byte, as
// "<name>.bad" by the save.
//
// Input: one byte picks the store (mod 3), the rest is the file. The stores live in a private
// HOME and XDG folders, on /dev/shm when there is one (each save syncs to disk).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzSupport.h"
#include "foundation/AddressBook.h"
#include "foundation/AppSettings.h"
#include "foundation/ConnectionHistory.h"
#include "foundation/Helpers.h"
#include "platform/fake/FakeClock.h"

namespace {

using namespace quendix;
namespace fs = std::filesystem;

fs::path gRoot;

void removeRoot() {
  std::error_code ignored;
  fs::remove_all(gRoot, ignored);
}

void makeRoot() {
  const fs::path base = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                            ? fs::path("/dev/shm")
                            : fs::temp_directory_path();
  std::string pattern = (base / "qx-fuzz-stores-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fuzz::fail("cannot make a temporary folder");
  gRoot = pattern;
  for (const char* sub : {"home", "config", "data", "state", "machine"}) {
    fs::create_directories(gRoot / sub);
  }
  ::setenv("HOME", (gRoot / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (gRoot / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (gRoot / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (gRoot / "state").c_str(), 1);
  ::setenv("QUENDIX_MACHINE_DATA_DIR", (gRoot / "machine").c_str(), 1);
  std::atexit(removeRoot);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything but the key folder, so that each input starts from no store files.
void clearStoreFiles(const fs::path& dir) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    if (entry.path().filename() != "keys") fs::remove_all(entry.path(), ignored);
  }
}

nlohmann::json settingsView(const SettingsData& data) {
  nlohmann::json value = settingsToJson(data);
  value["unattendedPassword"] = data.unattendedPassword;  // clear: the blob differs per save
  return value;
}

nlohmann::json historyView(const std::vector<ConnectionRecord>& records) {
  nlohmann::json value = nlohmann::json::array();
  for (const ConnectionRecord& record : records) value.push_back(ConnectionHistory::recordToJson(record));
  return value;
}

nlohmann::json bookView(const std::vector<AddressBookEntry>& entries) {
  nlohmann::json value = nlohmann::json::array();
  for (const AddressBookEntry& e : entries) {
    value.push_back({e.label, e.partnerId, e.unattendedPw, e.otherMembers});
  }
  return value;
}

// Members of a settings file that are none of the settings (a newer version's) come back
// unchanged from a save of a file that loaded.
void checkOtherSettingsKept(const fs::path& file, const std::string& bytes) {
  if (fs::exists(file.string() + ".bad")) return;
  const nlohmann::json input = nlohmann::json::parse(bytes, nullptr, false);
  if (!input.is_object()) return;
  const nlohmann::json known = settingsToJson(SettingsData());
  const nlohmann::json saved = nlohmann::json::parse(readFile(file));
  for (const auto& [key, member] : input.items()) {
    if (known.contains(key)) continue;
    QX_FUZZ_CHECK(saved.contains(key) && saved.at(key) == member);
  }
}

// Each entry of a history or address book that loaded keeps, after the save, every member
// `known` does not name, as it was in the file.
void checkOtherEntryMembersKept(const fs::path& file, const std::string& bytes,
                                std::initializer_list<const char*> known) {
  if (fs::exists(file.string() + ".bad")) return;
  const nlohmann::json input = nlohmann::json::parse(bytes, nullptr, false);
  if (!input.is_array()) return;
  const nlohmann::json saved = nlohmann::json::parse(readFile(file));
  QX_FUZZ_CHECK(saved.is_array() && saved.size() == input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (!input[i].is_object()) continue;
    for (const auto& [key, member] : input[i].items()) {
      bool isKnown = false;
      for (const char* k : known) isKnown = isKnown || key == k;
      if (isKnown) continue;
      QX_FUZZ_CHECK(saved[i].contains(key) && saved[i].at(key) == member);
    }
  }
}

// Loads the file, saves, and checks what the save left; returns the view of the loaded data
// when the load succeeded.
template <typename Store, typename View>
void roundTrip(const fs::path& file, const std::string& bytes, View view) {
  std::optional<nlohmann::json> loaded;
  {
    Store store;
    const nlohmann::json first = view(store);
    QX_FUZZ_CHECK(store.save());
    const fs::path bad = file.string() + ".bad";
    if (fs::exists(bad)) {
      // Set aside: the user's file survives whole.
      QX_FUZZ_CHECK(readFile(bad) == bytes);
      return;
    }
    loaded = first;
  }
  const std::string saved = readFile(file);
  {
    Store again;
    QX_FUZZ_CHECK(view(again) == *loaded);
    QX_FUZZ_CHECK(again.save());
    QX_FUZZ_CHECK(!fs::exists(file.string() + ".bad"));
  }
  // The second save writes the same text, apart from freshly protected passwords.
  if (saved.find("ENC:") == std::string::npos) QX_FUZZ_CHECK(readFile(file) == saved);
}

struct SettingsStore : AppSettings {};
struct HistoryStore : ConnectionHistory {
  HistoryStore() : ConnectionHistory(clock()) {}
  static platform::FakeClock& clock() {
    static platform::FakeClock fake;
    return fake;
  }
};
struct BookStore : AddressBook {};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeRoot();
  fuzz::initLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path dir = appDataDir();
  clearStoreFiles(dir);
  fs::create_directories(dir);
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* names[] = {"settings.json", "connections.json", "addressbook.json"};
  const fs::path file = dir / names[data[0] % 3];
  std::ofstream(file, std::ios::binary) << bytes;

  switch (data[0] % 3) {
    case 0:
      roundTrip<SettingsStore>(file, bytes, [](SettingsStore& s) { return settingsView(s.data); });
      checkOtherSettingsKept(file, bytes);
      break;
    case 1:
      roundTrip<HistoryStore>(file, bytes,
                              [](HistoryStore& s) { return historyView(s.snapshot()); });
      checkOtherEntryMembersKept(
          file, bytes, {"partnerId", "computerName", "direction", "durationSec", "timestamp"});
      break;
    default:
      roundTrip<BookStore>(file, bytes, [](BookStore& s) { return bookView(s.snapshot()); });
      checkOtherEntryMembersKept(file, bytes, {"label", "partnerId", "unattendedPw"});
      break;
  }
  return 0;
}
