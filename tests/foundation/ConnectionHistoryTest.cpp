/*
 * Exercises a store of past connections that keeps its records newest first in memory and mirrors
 * them in connections.json. The store reads the file when it is constructed, so a test that cares
 * about loading writes the file first. Later changes go through the store's methods and are
 * checked in the copy from snapshot(), in the file parsed again, or in both. Log lines captured by
 * the base fixture tell what was skipped and why. The last test runs a writer thread against a
 * reader.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConnectionHistory.h"

using namespace std::string_literals;

#include "foundation/StoreTestEnv.h"
#include "platform/fake/FakeClock.h"

namespace quendix {
namespace {

using nlohmann::json;

class ConnectionHistoryTest : public testing::StoreTestEnv {
 protected:
  testing::fs::path file() const { return dataDir() / "connections.json"; }

  // Builds one element as it stands in the file. The duration is 7, not 0, so that a loaded value
  // can be told from the default of a missing field.
  static json record(const std::string& id, const std::string& ts,
                     const std::string& dir = "outgoing", const std::string& name = "") {
    return json{{"partnerId", id},
                {"timestamp", ts},
                {"direction", dir},
                {"computerName", name},
                {"durationSec", 7}};
  }
  static ConnectionRecord make(const std::string& id, const std::string& ts,
                               const std::string& name = "") {
    return ConnectionRecord{id, name, "outgoing", 0, ts, false};
  }
  json savedArray() const { return json::parse(readFile(file())); }

  platform::FakeClock clock_;
};

TEST_F(ConnectionHistoryTest, LoadTakesValidRecordsAndCountsTheOthers) {
  // Five of the ten elements are taken: 111, 333, 444, 555 and 888. An odd or missing duration and
  // an unknown key do not spoil a record; a numeric ID, a direction in other case, or a missing
  // time stamp or direction does.
  json elements = json::array({
      record("111", "2025-03-01T10:00:00Z", "incoming", "PC-1"),
      record("222", "2025-03-01T09:00:00Z", "Incoming"),                           // case differs
      json{{"partnerId", 123}, {"timestamp", "t"}, {"direction", "outgoing"}},     // not a string
      json{{"partnerId", "333"}, {"timestamp", "t3"}, {"direction", "outgoing"}},  // taken, 0 s
      json{{"partnerId", "444"},
           {"timestamp", "t4"},
           {"direction", "outgoing"},
           {"durationSec", 12.5}},
      json{{"partnerId", "555"},
           {"timestamp", "t5"},
           {"direction", "incoming"},
           {"durationSec", -3},
           {"extra", true}},
      json{{"partnerId", "666"}, {"direction", "outgoing"}},  // no time stamp
      json{{"partnerId", "777"}, {"timestamp", "t7"}},        // no direction
      json("a string"),
      json{{"partnerId", "888"},
           {"timestamp", "t8"},
           {"direction", "outgoing"},
           {"durationSec", 5000000000LL}},
  });
  std::string text = elements.dump(2);
  // Line ends of files written on other systems.
  for (size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', pos + 2)) {
    // One character becomes two, and the search goes on at pos + 2, behind the new pair; from pos
    // + 1 it would find the same line feed again and never end.
    text.replace(pos, 1, "\r\n");
  }
  writeFile(file(), text);

  ConnectionHistory history(clock_);
  ASSERT_EQ(history.snapshot().size(), 5u);
  EXPECT_EQ(history.snapshot()[0].partnerId, "111");
  EXPECT_EQ(history.snapshot()[0].computerName, "PC-1");
  EXPECT_EQ(history.snapshot()[0].durationSec, 7);
  EXPECT_FALSE(history.snapshot()[0].online);
  EXPECT_EQ(history.snapshot()[1].partnerId, "333");
  EXPECT_EQ(history.snapshot()[1].durationSec, 0);
  EXPECT_EQ(history.snapshot()[2].durationSec, 12);  // a fraction is cut toward zero
  EXPECT_EQ(history.snapshot()[3].durationSec, -3);
  EXPECT_EQ(history.snapshot()[4].durationSec, INT32_MAX);
  EXPECT_EQ(countLines(1, "History", "load skipped invalid records count=5 loaded=5"), 1);
  EXPECT_EQ(countLines(2, "ConnectionHistory", "constructor start"), 1);
  EXPECT_EQ(countLines(2, "ConnectionHistory", "constructor done"), 1);

  // The skipped records would vanish with the next save: the file is kept aside first.
  history.removePartnerRecords("nobody");
  // The copy matches byte for byte, carriage returns included. Removing an unknown ID is enough to
  // trigger the save.
  EXPECT_EQ(readFile(dataDir() / "connections.json.bad"), text);
  EXPECT_EQ(savedArray().size(), 5u);
}

TEST_F(ConnectionHistoryTest, LoadStopsAtTheCapWithoutCountingTheRest) {
  json elements = json::array();
  // IDs 0 to 999 fill the cap of 1000; 1000 to 1004 and the string after them lie beyond it.
  for (int i = 0; i < 1005; ++i) elements.push_back(record(std::to_string(i), "t"));
  elements.push_back(json("invalid, but beyond the cap"));
  writeFile(file(), elements.dump());
  ConnectionHistory history(clock_);
  ASSERT_EQ(history.snapshot().size(), 1000u);
  EXPECT_EQ(history.snapshot().back().partnerId, "999");
  // Silence here shows that reading ends at the cap: had the last element been looked at, it would
  // have been counted as invalid.
  EXPECT_EQ(countLines(1, "History", "load"), 0);

  history.addRecord(make("new", "t-new"));
  ASSERT_EQ(history.snapshot().size(), 1000u);
  EXPECT_EQ(history.snapshot().front().partnerId, "new");
  // The new record goes in front and pushes out the oldest, 999, so 998 is last.
  EXPECT_EQ(history.snapshot().back().partnerId, "998");
  json saved = savedArray();
  EXPECT_EQ(saved.size(), 1000u);
  EXPECT_EQ(saved[0]["partnerId"], "new");
}

TEST_F(ConnectionHistoryTest, UnreadableFilesGiveAnEmptyHistory) {
  // An empty file differs from a missing one: it fails to parse and is logged, whereas a missing
  // file stays silent.
  struct Case {
    const char* text;  // nullptr: no file
    const char* line;  // expected level 1 "History" line, or nullptr
  } cases[] = {
      {nullptr, nullptr},
      {"", "load failed: [json.exception.parse_error"},
      {"[{\"partnerId\": \"1\",", "load failed: [json.exception.parse_error"},
      {"{\"partnerId\": \"1\"}", "load ignored non-array connections.json"},
      {"[] /* comment */", "load failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(missing)");
    testing::fs::remove(file());
    if (c.text) writeFile(file(), c.text);
    clearLog();
    ConnectionHistory history(clock_);
    EXPECT_TRUE(history.snapshot().empty());
    int lines = 0;
    for (const auto& line : logLines()) lines += line.tag == "History" ? 1 : 0;
    EXPECT_EQ(lines, c.line ? 1 : 0);
    if (c.line) {
      EXPECT_EQ(countLines(1, "History", c.line), 1);
    }
  }
}

TEST_F(ConnectionHistoryTest, SavedFileFormat) {
  ConnectionHistory history(clock_);
  history.removePartnerRecords("none");  // rewrites even when nothing was removed
  EXPECT_EQ(readFile(file()), "[]");
  history.addRecord(
      ConnectionRecord{"123456789", "Çalışma — PC", "incoming", 0, "2025-03-01T10:00:00Z", true});
  // Keys come out in alphabetical order because nlohmann::json keeps objects in a std::map.
  // Non-ASCII names are written as plain UTF-8, the online flag is not stored, and no line feed
  // ends the file.
  EXPECT_EQ(readFile(file()),
            "[\n  {\n    \"computerName\": \"Çalışma — PC\",\n    \"direction\": \"incoming\",\n"
            "    \"durationSec\": 0,\n    \"partnerId\": \"123456789\",\n"
            "    \"timestamp\": \"2025-03-01T10:00:00Z\"\n  }\n]");
  EXPECT_FALSE(testing::fs::exists(dataDir() / "connections.json.tmp"));
}

TEST_F(ConnectionHistoryTest, InvalidUtf8IsReplacedAndTheSaveSucceeds) {
  ConnectionHistory history(clock_);
  history.addRecord(make("1", "t1", "good"));
  // Neither 0xFF nor 0xFE can occur in UTF-8, and 0xC3 opens a two-byte sequence that the end of
  // the string cuts short.
  history.addRecord(ConnectionRecord{"2", "bad\xff\xfename", "outgoing", 0, "t2\xc3", false});
  ASSERT_EQ(savedArray().size(), 2u);
  ConnectionHistory reread(clock_);
  ASSERT_EQ(reread.snapshot().size(), 2u);
  // Each bad byte becomes one U+FFFD, which is EF BF BD in UTF-8. Record 2 was added last and is
  // therefore at index 0.
  EXPECT_EQ(reread.snapshot()[0].computerName, "bad\xef\xbf\xbd\xef\xbf\xbdname");
  EXPECT_EQ(reread.snapshot()[0].timestamp, "t2\xef\xbf\xbd");
  EXPECT_EQ(reread.snapshot()[1].computerName, "good");
}

TEST_F(ConnectionHistoryTest, AddRecordInheritsNameAndOnlineFromTheNewestOlderRecord) {
  ConnectionHistory history(clock_);
  history.addRecord(make("42", "t1", "OLD-NAME"));
  history.addRecord(make("42", "t2", "OFFICE-PC"));
  history.addRecord(make("7", "t3", "7"));  // a name equal to the ID is no name
  history.setPresence({{"7", true}});

  history.addRecord(make("42", "t4"));
  // Two older records of 42 have names; the newest of them wins, so OLD-NAME is not taken.
  EXPECT_EQ(history.snapshot()[0].computerName, "OFFICE-PC");
  EXPECT_FALSE(history.snapshot()[0].online);

  history.addRecord(make("7", "t5"));
  EXPECT_EQ(history.snapshot()[0].computerName, "");
  EXPECT_TRUE(history.snapshot()[0].online);  // until the next presence result

  history.addRecord(make("42", "t6", "42"));
  EXPECT_EQ(history.snapshot()[0].computerName, "OFFICE-PC");
  history.addRecord(make("42", "t7", "OWN-NAME"));
  EXPECT_EQ(history.snapshot()[0].computerName, "OWN-NAME");
  EXPECT_EQ(history.snapshot().size(), 7u);

  clearLog();
  history.addRecord(ConnectionRecord{"", "PC", "incoming", 0, "t8", false});
  EXPECT_EQ(history.snapshot().size(), 7u);
  EXPECT_EQ(
      countLines(1, "History", "addRecord skipped: empty partnerId direction=incoming name=PC"), 1);
  EXPECT_EQ(savedArray().size(), 7u);
}

TEST_F(ConnectionHistoryTest, UpdateLastDuration) {
  ConnectionHistory history(clock_);
  history.addRecord(make("1", "2025-03-01T10:00:00Z"));
  history.addRecord(make("2", "2025-03-01T10:10:00Z"));
  history.addRecord(make("3", "01/03/2025"));
  // Now lies five minutes after the first record and five before the second.
  clock_.setWallMs(1740823500000);  // 2025-03-01 10:05:00 UTC

  // A given duration above 0 is stored as it is; 0 or less asks for now minus the time stamp.
  // 1740823500 - 1740823200 gives 300, the second record gives -300 and is stored as 0, and an
  // unreadable time stamp gives 0. An empty time stamp picks the newest record. The index counts
  // from the newest, so the first record added is at 2.
  struct Case {
    int32_t given;
    const char* ts;
    size_t index;
    int32_t stored;
    const char* line;
  } cases[] = {
      {0, "2025-03-01T10:00:00Z", 2, 300,
       "updateLastDuration: ts='2025-03-01T10:00:00Z' then=1740823200 now=1740823500 dur=300"},
      {-5, "2025-03-01T10:10:00Z", 1, 0, "updateLastDuration: ts='2025-03-01T10:10:00Z'"},
      {0, "01/03/2025", 0, 0, "updateLastDuration: PARSE FAILED ts='01/03/2025'"},
      {42, "", 0, 42, nullptr},
      {9, "2025-03-01T10:00:00Z", 2, 9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts);
    clearLog();
    history.updateLastDuration(c.given, c.ts);
    EXPECT_EQ(history.snapshot()[c.index].durationSec, c.stored);
    EXPECT_EQ(savedArray()[c.index]["durationSec"], c.stored);
    if (c.line) {
      EXPECT_EQ(countLines(1, "History", c.line), 1);
    }
  }

  clearLog();
  std::string before = readFile(file());
  history.updateLastDuration(0, "2020-01-01T00:00:00Z");
  EXPECT_EQ(countLines(1, "History",
                       "updateLastDuration skipped: timestamp not found ts='2020-01-01T00:00:00Z'"),
            1);
  // With the file gone, any save would show by creating it again.
  testing::fs::remove(file());
  history.updateLastDuration(0, "2020-01-01T00:00:00Z");
  EXPECT_FALSE(testing::fs::exists(file()));  // nothing saved
}

TEST_F(ConnectionHistoryTest, UpdateLastDurationBeforeNineteenSeventyIsZero) {
  ConnectionHistory history(clock_);
  history.updateLastDuration(5, "");  // empty history: nothing happens
  EXPECT_FALSE(testing::fs::exists(file()));
  history.addRecord(make("1", "1969-12-31T23:59:00Z"));
  history.updateLastDuration(0, "");
  EXPECT_EQ(history.snapshot()[0].durationSec, 0);
}

TEST_F(ConnectionHistoryTest, RemovePartnerRecordsKeepsTheOrderOfOthers) {
  ConnectionHistory history(clock_);
  // Added in this order, the list reads c, a, b, a from the newest; taking out both a records
  // leaves c, b.
  for (const char* id : {"a", "b", "a", "c"}) history.addRecord(make(id, std::string("t") + id));
  history.saveAvatar("a", "QUJD");
  history.removePartnerRecords("a");
  ASSERT_EQ(history.snapshot().size(), 2u);
  EXPECT_EQ(history.snapshot()[0].partnerId, "c");
  EXPECT_EQ(history.snapshot()[1].partnerId, "b");
  EXPECT_EQ(savedArray().size(), 2u);
  EXPECT_EQ(history.loadCachedAvatar("a"), "QUJD");  // the avatar stays
  history.removePartnerRecords("");
  EXPECT_EQ(history.snapshot().size(), 2u);
}

TEST_F(ConnectionHistoryTest, AvatarsOnlyUnderSafeIds) {
  ConnectionHistory history(clock_);
  history.saveAvatar("123456789", "iVBORw0KGgo=");
  EXPECT_EQ(readFile(dataDir() / "avatars" / "123456789.b64"), "iVBORw0KGgo=");
  EXPECT_EQ(history.loadCachedAvatar("123456789"), "iVBORw0KGgo=");
  history.saveAvatar("A_b-9", "x");
  EXPECT_EQ(history.loadCachedAvatar("A_b-9"), "x");
  EXPECT_EQ(history.loadCachedAvatar("987"), "");
  history.saveAvatar("", "x");
  history.saveAvatar("555", "");
  EXPECT_FALSE(testing::fs::exists(dataDir() / "avatars" / "555.b64"));

  // A file an attacker would want to reach (or plant) outside the cache.
  writeFile(dataDir() / "x.b64", "outside");
  // These IDs are refused for a path separator, a dot, a length of 65, an embedded NUL, a
  // non-ASCII letter or a blank. The s suffix keeps the NUL and the b after it in the string.
  for (const std::string& id : std::vector<std::string>{"../x", "..", "/etc/x", "a/b", "x.y",
                                                        std::string(65, '1'), "a\0b"s, "ü", " 1"}) {
    SCOPED_TRACE(id);
    history.saveAvatar(id, "evil");
    EXPECT_EQ(history.loadCachedAvatar(id), "");
  }
  // From the avatars folder, ../x plus .b64 would name exactly this file, so it shows whether that
  // ID was used as a path.
  EXPECT_EQ(readFile(dataDir() / "x.b64"), "outside");
  size_t files = 0;
  for (const auto& entry : testing::fs::recursive_directory_iterator(root_)) {
    files += entry.is_regular_file() && readFile(entry.path()) == "evil" ? 1 : 0;
  }
  EXPECT_EQ(files, 0u);
  // 64 characters is the longest ID accepted: nothing is found before the save, the text after it.
  EXPECT_EQ(history.loadCachedAvatar(std::string(64, '1')), "");
  history.saveAvatar(std::string(64, '1'), "long");
  EXPECT_EQ(history.loadCachedAvatar(std::string(64, '1')), "long");
}

// A reader on another thread copies the records under the lock while the GUI thread adds
// (each add reorders and saves): every copy is newest first and whole.
TEST_F(ConnectionHistoryTest, SnapshotIsAConsistentCopyWhileRecordsChange) {
  ConnectionHistory history(clock_);
  constexpr int kAdds = 100;
  // Set after the last add, so once the reader sees it, the final count of 100 holds even though
  // the thread has not been joined yet.
  std::atomic<bool> done{false};
  // Declared after the history and the flag, so its destructor joins the thread before either is
  // destroyed.
  std::jthread writer([&] {
    for (int i = 0; i < kAdds; ++i) {
      history.addRecord(make(std::to_string(i), "t" + std::to_string(i)));
    }
    done = true;
  });
  int bad = 0;
  while (!done.load()) {
    std::vector<ConnectionRecord> copy = history.snapshot();
    for (size_t i = 0; i < copy.size(); ++i) {
      // IDs count up with each add, so a copy of n records holds n - 1 down to 0: with three,
      // index 0 must be 2 and index 2 must be 0. A half-reordered copy breaks the sequence.
      if (copy[i].partnerId != std::to_string(copy.size() - 1 - i)) ++bad;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(history.snapshot().size(), static_cast<size_t>(kAdds));
}

}  // namespace
}  // namespace quendix
