// The connection history and the address book used from several threads at once, as the UI,
// the service bridge and the viewer sessions do: readers take copies while writers add, change
// and remove. Run under ASan and TSan; every reader must see whole records, no write may be
// lost, and the file must hold what the store holds once the writers are done.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LongRuns.h"
#include "foundation/AddressBook.h"
#include "foundation/ConnectionHistory.h"
#include "foundation/StoreTestEnv.h"
#include "platform/fake/FakeClock.h"

namespace quendix {
namespace {

constexpr int kWriters = 3;
constexpr int kReaders = 3;

// Every write is a save to disk: a short run by default.
int rounds() { return testing::longRuns() ? 60 : 8; }

std::string idOf(int writer, int round) {
  return "w" + std::to_string(writer) + "-" + std::to_string(round);
}

class StoresThreadsTest : public testing::StoreTestEnv {
 protected:
  // Starts the writers and readers together and waits for all of them.
  template <typename Write, typename Read>
  void runTogether(Write write, Read read) {
    std::atomic<int> writersLeft{kWriters};
    {
      std::vector<std::jthread> threads;
      for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
          write(w);
          --writersLeft;
        });
      }
      for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
          // At least one pass, however fast the writers are.
          do {
            read(r);
            std::this_thread::yield();
          } while (writersLeft.load() > 0);
        });
      }
    }
  }

  platform::FakeClock clock_;
};

TEST_F(StoresThreadsTest, HistoryReadersSeeWholeRecordsAndNoWriteIsLost) {
  ConnectionHistory history(clock_);
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  runTogether(
      [&](int w) {
        for (int i = 0; i < rounds(); ++i) {
          const std::string id = idOf(w, i);
          history.addRecord(ConnectionRecord{id, "", "outgoing", 0, "t-" + id, false});
          history.setComputerName(id, "outgoing", "name-" + id);
          history.updateLastDuration(i + 1, "t-" + id);
          history.setPresence({{id, true}});
          if (i % 3 == 2) history.removePartnerRecords(id);
        }
      },
      [&](int r) {
        const std::vector<ConnectionRecord> copy = history.snapshot();
        for (const ConnectionRecord& record : copy) {
          const bool whole =
              record.timestamp == "t-" + record.partnerId && record.direction == "outgoing" &&
              (record.computerName.empty() || record.computerName == "name-" + record.partnerId);
          if (!whole) ++torn;
        }
        if (!copy.empty()) {
          const ConnectionRecord& pick = copy[static_cast<size_t>(r) % copy.size()];
          // Present in the copy; it may have been removed since, never changed into another.
          (void)history.hasRecord(pick.partnerId, "outgoing", pick.timestamp);
        }
        ++reads;
      });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(reads.load(), kReaders);

  // Every writer's records that were not removed, finished, newest first among its own.
  const std::vector<ConnectionRecord> end = history.snapshot();
  std::map<int, int> lastRound;
  size_t expected = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < rounds(); ++i) expected += i % 3 == 2 ? 0 : 1;
  }
  ASSERT_EQ(end.size(), expected);
  for (const ConnectionRecord& record : end) {
    SCOPED_TRACE(record.partnerId);
    const int writer = std::stoi(record.partnerId.substr(1));
    const int round = std::stoi(record.partnerId.substr(record.partnerId.find('-') + 1));
    EXPECT_NE(round % 3, 2);
    EXPECT_EQ(record.computerName, "name-" + record.partnerId);
    EXPECT_EQ(record.durationSec, round + 1);
    EXPECT_TRUE(record.online);
    auto last = lastRound.find(writer);
    if (last != lastRound.end()) {
      EXPECT_LT(round, last->second);
    }
    lastRound[writer] = round;
  }

  // The file holds the same list (presence is never stored).
  ConnectionHistory reread(clock_);
  const std::vector<ConnectionRecord> loaded = reread.snapshot();
  ASSERT_EQ(loaded.size(), end.size());
  for (size_t i = 0; i < end.size(); ++i) {
    EXPECT_EQ(ConnectionHistory::recordToJson(loaded[i]), ConnectionHistory::recordToJson(end[i]));
  }
  EXPECT_FALSE(testing::fs::exists(dataDir() / "connections.json.bad"));
}

// Entries are addressed by index, so a writer may edit or remove a neighbour's entry after the
// book moved under it; each write is still whole and counted, and the file matches the end.
TEST_F(StoresThreadsTest, AddressBookReadersSeeWholeEntriesAndTheFileMatches) {
  AddressBook book;
  auto whole = [](const AddressBookEntry& e) {
    return (e.label == "L-" + e.partnerId || e.label == "M-" + e.partnerId) &&
           e.unattendedPw == "pw-" + e.partnerId && e.keptProtectedPw.empty();
  };
  std::atomic<int> torn{0};
  std::atomic<int> removed{0};
  std::atomic<int> reads{0};
  runTogether(
      [&](int w) {
        for (int i = 0; i < rounds(); ++i) {
          const std::string id = idOf(w, i);
          EXPECT_TRUE(book.add(AddressBookEntry{"L-" + id, id, "pw-" + id}));
          const std::vector<AddressBookEntry> copy = book.snapshot();
          for (size_t at = 0; at < copy.size(); ++at) {
            if (copy[at].partnerId != id) continue;
            (void)book.update(at, "M-" + id, id, "pw-" + id);
            if (i % 3 == 2 && book.remove(at)) ++removed;
            break;
          }
        }
      },
      [&](int r) {
        if (r == 0) {
          // Another object reading the file while this one writes it, as a new viewer
          // session does: always a whole file.
          AddressBook fresh;
          for (const AddressBookEntry& e : fresh.snapshot()) torn += whole(e) ? 0 : 1;
        } else {
          for (const AddressBookEntry& e : book.snapshot()) torn += whole(e) ? 0 : 1;
          const size_t n = book.size();
          std::optional<AddressBookEntry> one = book.entryAt(n / 2);
          if (one && !whole(*one)) ++torn;
          if (book.entryAt(n + 1000)) ++torn;
        }
        ++reads;
      });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(reads.load(), kReaders);
  EXPECT_EQ(countLines(1, "AddressBook", "load failed"), 0);
  EXPECT_EQ(countLines(1, "AddressBook", "load ignored"), 0);

  const std::vector<AddressBookEntry> end = book.snapshot();
  EXPECT_EQ(end.size(), static_cast<size_t>(kWriters * rounds() - removed.load()));
  AddressBook reread;
  const std::vector<AddressBookEntry> loaded = reread.snapshot();
  ASSERT_EQ(loaded.size(), end.size());
  for (size_t i = 0; i < end.size(); ++i) {
    EXPECT_EQ(loaded[i].label, end[i].label);
    EXPECT_EQ(loaded[i].partnerId, end[i].partnerId);
    EXPECT_EQ(loaded[i].unattendedPw, end[i].unattendedPw);
  }
  EXPECT_FALSE(testing::fs::exists(dataDir() / "addressbook.json.bad"));
}

}  // namespace
}  // namespace quendix
