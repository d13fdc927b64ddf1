// What the settings, history and address-book stores keep across a load and a save: members
// this version does not know (of the settings and of each entry), fractional durations, records
// past the cap and files nested too deep to walk (set aside, not dropped); the temporaries of a
// save that was killed are removed at the next load.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/AddressBook.h"
#include "foundation/AppSettings.h"
#include "foundation/ConnectionHistory.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/StoreTestEnv.h"
#include "platform/fake/FakeClock.h"

namespace quendix {
namespace {

using nlohmann::json;

class StoresTrustTest : public testing::StoreTestEnv {
 protected:
  testing::fs::path settingsFile() const { return dataDir() / "settings.json"; }
  testing::fs::path historyFile() const { return dataDir() / "connections.json"; }
  json saved(const testing::fs::path& path) const { return json::parse(readFile(path)); }

  static json record(const std::string& id, const json& duration) {
    return json{{"partnerId", id},
                {"timestamp", "2025-03-01T10:00:00Z"},
                {"direction", "outgoing"},
                {"computerName", ""},
                {"durationSec", duration}};
  }

  platform::FakeClock clock_;
};

// A newer version's settings survive a run of this one: the owner edits and saves, and every
// member it does not know is written back as it was, beside the 29 it does.
TEST_F(StoresTrustTest, SettingsKeepMembersThisVersionDoesNotKnow) {
  const json future = {{"nickname", "mine"},
                       {"aNewerSetting", {{"nested", json::array({1, "two", nullptr})}}},
                       {"zoomLevel", 1.25},
                       {"greeting", "Merhaba dünya"}};
  writeFile(settingsFile(), future.dump());

  AppSettings settings;
  EXPECT_EQ(settings.data.nickname, "mine");
  // The UI edits a copy and hands it back, as the settings page does.
  SettingsData edited = settings.snapshot();
  edited.nickname = "renamed";
  edited.loggingLevel = 2;
  settings.data = edited;
  ASSERT_TRUE(settings.save());

  const json file = saved(settingsFile());
  EXPECT_EQ(file.size(), 29u + 3u);
  EXPECT_EQ(file["nickname"], "renamed");
  EXPECT_EQ(file["loggingLevel"], 2);
  for (const char* key : {"aNewerSetting", "zoomLevel", "greeting"}) {
    ASSERT_TRUE(file.contains(key)) << key;
    EXPECT_EQ(file.at(key), future.at(key)) << key;
  }
  EXPECT_FALSE(testing::fs::exists(dataDir() / "settings.json.bad"));

  // And again after a reload: nothing is lost on the second round either.
  AppSettings again;
  ASSERT_TRUE(again.save());
  EXPECT_EQ(saved(settingsFile()), file);

  // A file without extra members gets none.
  testing::fs::remove(settingsFile());
  AppSettings fresh;
  ASSERT_TRUE(fresh.save());
  EXPECT_EQ(saved(settingsFile()).size(), 29u);
}

// Durations written by another version as fractions are read, cut toward zero, instead of
// turning into 0 on the next save; integers keep their old handling.
TEST_F(StoresTrustTest, FractionalDurationsAreReadCutTowardZero) {
  struct Case {
    json stored;
    int32_t expected;
  } cases[] = {
      {12.5, 12},          {0.9, 0}, {-3.7, -3}, {59.0, 59}, {1e300, INT32_MAX},
      {-1e300, INT32_MIN}, {7, 7},   {-3, -3},   {"12", 0},  {nullptr, 0},
  };
  json elements = json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    elements.push_back(record("p" + std::to_string(i), cases[i].stored));
  }
  writeFile(historyFile(), elements.dump(2));

  ConnectionHistory history(clock_);
  ASSERT_EQ(history.snapshot().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].stored.dump());
    EXPECT_EQ(history.snapshot()[i].durationSec, cases[i].expected);
  }
  history.removePartnerRecords("nobody");  // a save
  const json file = saved(historyFile());
  ASSERT_EQ(file.size(), std::size(cases));
  EXPECT_EQ(file[0]["durationSec"], 12);
  EXPECT_FALSE(testing::fs::exists(dataDir() / "connections.json.bad"));
}

// A file longer than the cap (another version, or a hand-made file) loads its first 1,000
// records; the first save keeps the whole file as "connections.json.bad" before it writes
// the 1,000. A file of exactly 1,000 is no reason for a copy.
TEST_F(StoresTrustTest, RecordsPastTheCapAreKeptAsideBeforeTheSave) {
  for (size_t count : {size_t{1000}, size_t{1001}, size_t{1005}}) {
    SCOPED_TRACE(count);
    testing::fs::remove_all(dataDir());
    json elements = json::array();
    for (size_t i = 0; i < count; ++i) elements.push_back(record(std::to_string(i), 5));
    const std::string text = elements.dump(2);
    writeFile(historyFile(), text);
    clearLog();

    ConnectionHistory history(clock_);
    ASSERT_EQ(history.snapshot().size(), 1000u);
    EXPECT_EQ(countLines(1, "History", "load"), 0);
    history.addRecord(ConnectionRecord{"new", "", "outgoing", 0, "2025-03-02T10:00:00Z", false});

    const testing::fs::path bad = dataDir() / "connections.json.bad";
    EXPECT_EQ(saved(historyFile()).size(), 1000u);
    if (count > 1000) {
      EXPECT_TRUE(readFile(bad) == text) << "the set-aside copy differs from the file";
      EXPECT_EQ(countLines(1, "History", "kept the "), 1);
    } else {
      EXPECT_FALSE(testing::fs::exists(bad));
    }
  }
}

// Entries of a newer version's history and address book keep the members this version does
// not read through an edit and a save.
TEST_F(StoresTrustTest, HistoryAndBookEntriesKeepMembersThisVersionDoesNotKnow) {
  const json extras = {{"pinned", true}, {"tags", json::array({"work", 2})}, {"note", {{"a", 1}}}};
  json historyRecord = record("123456789", 7);
  historyRecord.update(extras);
  writeFile(historyFile(), json::array({historyRecord}).dump());
  {
    ConnectionHistory history(clock_);
    history.setComputerName("123456789", "outgoing", "Desk");
  }
  json savedHistory = saved(historyFile());
  ASSERT_EQ(savedHistory.size(), 1u);
  EXPECT_EQ(savedHistory[0]["computerName"], "Desk");
  for (const auto& [key, member] : extras.items()) EXPECT_EQ(savedHistory[0][key], member) << key;

  const testing::fs::path book = dataDir() / "addressbook.json";
  json entry = {{"label", "Office"}, {"partnerId", "987654321"}};
  entry.update(extras);
  writeFile(book, json::array({entry}).dump());
  {
    AddressBook addressBook;
    ASSERT_EQ(addressBook.size(), 1u);
    EXPECT_TRUE(addressBook.update(0, "Office 2", "987654321", ""));
    EXPECT_TRUE(addressBook.add(AddressBookEntry{"New", "111222333", ""}));
  }
  const json savedBook = saved(book);
  ASSERT_EQ(savedBook.size(), 2u);
  EXPECT_EQ(savedBook[0]["label"], "Office 2");
  for (const auto& [key, member] : extras.items()) EXPECT_EQ(savedBook[0][key], member) << key;
  EXPECT_FALSE(savedBook[1].contains("pinned"));
  EXPECT_FALSE(testing::fs::exists(dataDir() / "addressbook.json.bad"));
  EXPECT_FALSE(testing::fs::exists(dataDir() / "connections.json.bad"));
}

// A file nested far deeper than any store writes (100,000 arrays in a member) loads as
// unreadable: defaults, and the first save keeps it whole as "<name>.bad" instead of walking it.
TEST_F(StoresTrustTest, FilesNestedTooDeepAreSetAsideWithoutWalkingThem) {
  constexpr size_t kDepth = 100000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string settingsText = R"({"nickname": "mine", "x": )" + deep + "}";
  const std::string listText = R"([{"partnerId": "1", "label": "", "timestamp": "t",
      "direction": "outgoing", "x": )" + deep + "}]";
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {Case{"settings.json", settingsText}, Case{"connections.json", listText},
                        Case{"addressbook.json", listText}}) {
    SCOPED_TRACE(c.name);
    testing::fs::remove_all(dataDir());
    const testing::fs::path file = dataDir() / c.name;
    writeFile(file, c.text);
    if (std::string(c.name) == "settings.json") {
      AppSettings settings;
      EXPECT_EQ(settings.data.nickname, SettingsData().nickname);
      EXPECT_TRUE(settings.save());
    } else if (std::string(c.name) == "connections.json") {
      ConnectionHistory history(clock_);
      EXPECT_TRUE(history.snapshot().empty());
      EXPECT_TRUE(history.save());
    } else {
      AddressBook book;
      EXPECT_EQ(book.size(), 0u);
      EXPECT_TRUE(book.save());
    }
    EXPECT_TRUE(readFile(file.string() + ".bad") == c.text) << "the set-aside copy differs";
  }
}

// A process id that has ended: a child that exits at once.
pid_t endedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A process killed mid-save leaves "<store>.tmp.<pid>.<n>"; the next load of that store removes
// it, and only it: a running writer's temporary, another store's and other names stay.
TEST_F(StoresTrustTest, TemporariesOfAKilledSaveAreRemovedAtLoad) {
  const std::string dead = std::to_string(endedProcess());
  const std::string self = std::to_string(::getpid());
  const std::string running = "1";  // init: always there
  struct Store {
    testing::fs::path folder;
    std::string file;
    std::function<void()> load;
  };
  const Store stores[] = {
      {dataDir(), "settings.json", [] { AppSettings settings; }},
      {dataDir(), "connections.json", [this] { ConnectionHistory history(clock_); }},
      {dataDir(), "addressbook.json", [] { AddressBook book; }},
      {root_ / "machine" / "QuendixViewer", "device_identity.bin",
       [] { (void)loadOrCreateDeviceId(); }},
  };
  for (const Store& store : stores) {
    SCOPED_TRACE(store.file);
    const std::string f = store.file;
    const std::vector<std::string> gone = {f + ".tmp." + dead + ".0", f + ".tmp." + dead + ".17"};
    std::vector<std::string> kept = {f + ".tmp." + self + ".0",     // this process writes it
                                     f + ".tmp." + running + ".3",  // so does another
                                     f + ".tmp." + dead + ".x",     // not the pattern
                                     f + ".tmp." + dead,            // nor this
                                     f + ".tmp.0" + dead + "a.1",   // nor this
                                     "x" + f + ".tmp." + dead + ".1",
                                     "other.json.tmp." + dead + ".1"};
    std::vector<std::string> goneToo = gone;
    if (f != "device_identity.bin") goneToo.push_back(f + ".bad.tmp." + dead + ".2");
    for (const std::string& name : goneToo) writeFile(store.folder / name, "half");
    for (const std::string& name : kept) writeFile(store.folder / name, "half");
    // A folder and a symbolic link of the pattern are no temporaries of ours.
    const std::string folderName = f + ".tmp." + dead + ".8";
    const std::string linkName = f + ".tmp." + dead + ".9";
    testing::fs::create_directories(store.folder / folderName);
    testing::fs::create_symlink(store.folder / kept.back(), store.folder / linkName);
    kept.push_back(folderName);
    kept.push_back(linkName);

    store.load();
    for (const std::string& name : goneToo) {
      EXPECT_FALSE(testing::fs::exists(store.folder / name)) << name;
    }
    for (const std::string& name : kept) {
      EXPECT_TRUE(testing::fs::exists(testing::fs::symlink_status(store.folder / name))) << name;
    }
    testing::fs::remove_all(store.folder / folderName);
    for (const std::string& name : kept) testing::fs::remove(store.folder / name);
  }
}

}  // namespace
}  // namespace quendix
