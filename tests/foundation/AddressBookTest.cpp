/*
 * Checks how AddressBook stores its entries as a JSON array in addressbook.json and reads them
 * back. Most tests fill or plant that file, build an AddressBook on it, and compare the snapshot,
 * the log and the bytes on disk. Passwords are clear in memory and protected on disk; a blob that
 * cannot be decrypted travels beside the entry in keptProtectedPw, so that a save can return it
 * unchanged. A file that fails to load gives an empty book, and the next write first keeps its
 * text in addressbook.json.bad.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <atomic>
#include <thread>

#include "foundation/AddressBook.h"
#include "foundation/ProtectedSettings.h"
#include "foundation/FailingFileWrites.h"
#include "foundation/StoreTestEnv.h"

namespace quendix {
namespace {

using nlohmann::json;

class AddressBookTest : public testing::StoreTestEnv {
 protected:
  testing::fs::path file() const { return dataDir() / "addressbook.json"; }
};

TEST_F(AddressBookTest, PasswordsAreProtectedOnDiskAndClearInMemory) {
  {
    AddressBook book;
    EXPECT_TRUE(book.snapshot().empty());
    ASSERT_TRUE(book.save());
    EXPECT_EQ(readFile(file()), "[]");
    // add() writes the file itself: no save() follows, yet the text read below holds both entries.
    ASSERT_TRUE(book.add({"Ofis — Ayşe", "123456789", "şifre"}));
    ASSERT_TRUE(book.add({"", "", ""}));
  }
  std::string text = readFile(file());
  EXPECT_EQ(text.find("şifre"), std::string::npos);
  // The blob differs from run to run, so a pattern stands in for it while the layout around it is
  // fixed: two-space indent, members in alphabetical order. An empty password stays "" and gets no
  // "ENC:" prefix.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^\\[\n  \\{\n    \"label\": \"Ofis — Ayşe\",\n    \"partnerId\": "
                       "\"123456789\",\n    \"unattendedPw\": \"ENC:[A-Za-z0-9+/]+=*\"\n  \\},\n"
                       "  \\{\n    \"label\": \"\",\n    \"partnerId\": \"\",\n"
                       "    \"unattendedPw\": \"\"\n  \\}\n\\]$")))
      << text;

  AddressBook reread;
  ASSERT_EQ(reread.snapshot().size(), 2u);
  EXPECT_EQ(reread.snapshot()[0].label, "Ofis — Ayşe");
  EXPECT_EQ(reread.snapshot()[0].unattendedPw, "şifre");
  EXPECT_EQ(reread.snapshot()[1].unattendedPw, "");
}

TEST_F(AddressBookTest, ReadRules) {
  // One entry for each way a password can arrive: absent, clear, protected but not decryptable,
  // and absent beside an unknown member. The checks below use the same order, 0 to 3.
  writeFile(file(),
            json::array({
                            json{{"label", "a"}, {"partnerId", "1"}},
                            json{{"label", "b"}, {"partnerId", "2"}, {"unattendedPw", "clear"}},
                            json{{"label", "c"}, {"partnerId", "3"}, {"unattendedPw", "ENC:QUJD"}},
                            json{{"label", "d"}, {"partnerId", "4"}, {"other", 1}},
                        })
                .dump(2));
  AddressBook book;
  ASSERT_EQ(book.snapshot().size(), 4u);
  EXPECT_EQ(book.snapshot()[0].unattendedPw, "");
  EXPECT_EQ(book.snapshot()[1].unattendedPw, "clear");  // older clear text passes through
  EXPECT_EQ(book.snapshot()[2].unattendedPw, "");       // another user's blob
  EXPECT_EQ(book.snapshot()[2].keptProtectedPw, "ENC:QUJD");
  ASSERT_TRUE(book.save());
  json saved = json::parse(readFile(file()));
  EXPECT_EQ(saved[0]["unattendedPw"], "");
  EXPECT_EQ(saved[2]["unattendedPw"], "ENC:QUJD");  // kept, not overwritten with ""
  // rfind with start 0 can match only at index 0, so the result 0 means that the text begins with
  // "ENC:". The clear password became protected through a plain load and save.
  EXPECT_EQ(saved[1]["unattendedPw"].get<std::string>().rfind("ENC:", 0), 0u);
  EXPECT_EQ(unprotectSetting(saved[1]["unattendedPw"]), "clear");
  EXPECT_EQ(saved[3]["other"], 1);  // a member of another version is written back
  // A password that cannot be decrypted is no load failure, so nothing is set aside.
  EXPECT_FALSE(testing::fs::exists(dataDir() / "addressbook.json.bad"));
}

// Passwords that cannot be decrypted load as "" and are written back byte for byte; an entry
// given a new password, or edited otherwise, behaves as usual.
TEST_F(AddressBookTest, UndecryptablePasswordsSurviveLoadAndSaveByteForByte) {
  for (const char* cause : kUnreadableCauses) {
    SCOPED_TRACE(cause);
    // Each cause starts without a stored book; entries left from the round before would shift the
    // indexes and the count of 2.
    testing::fs::remove_all(dataDir());
    std::string blob;
    {
      AddressBook book;
      ASSERT_TRUE(book.add({"a", "111", "pw-a"}));
      ASSERT_TRUE(book.add({"b", "222", ""}));
      blob = json::parse(readFile(file()))[0]["unattendedPw"].get<std::string>();
    }
    // A cause may spoil the key or the blob. If it leaves this string alone, the replace below
    // puts the same text back.
    std::string damaged = blob;
    makeUnreadable(cause, userSecretKeyPath(), damaged);
    std::string text = readFile(file());
    // Only the blob changes, so the rest of the text is still exactly what the book wrote, and the
    // save further down can be compared with the whole file.
    text.replace(text.find(blob), blob.size(), damaged);
    writeFile(file(), text);

    clearLog();
    AddressBook book;
    ASSERT_EQ(book.snapshot().size(), 2u);
    EXPECT_EQ(book.snapshot()[0].unattendedPw, "");
    EXPECT_EQ(book.snapshot()[0].keptProtectedPw, damaged);
    EXPECT_EQ(countLines(1, "AddressBook", "load kept "), 1);
    ASSERT_TRUE(book.save());
    EXPECT_EQ(readFile(file()), text);

    // A new password must win over the kept blob: after rereading, the entry shows "fresh" and
    // keptProtectedPw is empty.
    ASSERT_TRUE(book.update(0, "a", "111", "fresh"));
    ASSERT_TRUE(book.add({"c", "333", ""}));
    AddressBook reread;
    ASSERT_EQ(reread.snapshot().size(), 3u);
    EXPECT_EQ(reread.snapshot()[0].unattendedPw, "fresh");
    EXPECT_EQ(reread.snapshot()[0].keptProtectedPw, "");
  }
}

// A reader on another thread copies the book under its lock while the UI edits and saves.
TEST_F(AddressBookTest, SnapshotIsAConsistentCopyWhileTheUiEdits) {
  AddressBook book;
  std::atomic<bool> done{false};
  // Declared after book and done, so it is destroyed, and thereby joined, before the objects it
  // uses.
  std::jthread editor([&] {
    for (int i = 0; i < 100; ++i) {
      (void)book.add({"label-" + std::to_string(i), std::to_string(i), ""});
    }
    done = true;
  });
  int bad = 0;
  while (!done.load()) {
    std::vector<AddressBookEntry> copy = book.snapshot();
    // Entries are added in the order 0, 1, 2 and so on, so a consistent copy of any length has
    // partnerId "i" at index i. A copy of 3 must read "0", "1", "2".
    for (size_t i = 0; i < copy.size(); ++i) {
      if (copy[i].partnerId != std::to_string(i)) ++bad;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(book.snapshot().size(), 100u);
}

TEST_F(AddressBookTest, OneBadElementEmptiesTheBookAndTheFileIsSetAside) {
  struct Case {
    std::string text;
    const char* line;
  } cases[] = {
      {"", "load failed: [json.exception.parse_error"},
      {R"({"label":"a","partnerId":"1"})", "load ignored non-array addressbook.json"},
      {R"([{"label":"a","partnerId":"1"}, "x"])", "load failed: [json.exception.type_error"},
      {R"([{"label":"a","partnerId":"1"}, {"partnerId":"2"}])",
       "load failed: [json.exception.out_of_range"},
      {R"([{"label":"a","partnerId":2}])", "load failed: [json.exception.type_error"},
      {R"([{"label":"a","partnerId":"1","unattendedPw":null}])",
       "load failed: [json.exception.type_error"},
  };
  // Ten good entries and one without "label".
  json many = json::array();
  for (int i = 0; i < 10; ++i)
    many.push_back(json{{"label", "x"}, {"partnerId", std::to_string(i)}});
  // The bad entry goes to index 5, with five good ones on either side, so neither those read
  // before it nor those after it may survive.
  many.insert(many.begin() + 5, json{{"partnerId", "no-label"}});
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({many.dump(2), "load failed: [json.exception.out_of_range"});
  for (const Case& c : all) {
    SCOPED_TRACE(c.text);
    // Removes the copy made by the case before, so that the one compared below can only come from
    // this case.
    testing::fs::remove(dataDir() / "addressbook.json.bad");
    writeFile(file(), c.text);
    clearLog();
    AddressBook book;
    EXPECT_TRUE(book.snapshot().empty());
    EXPECT_EQ(countLines(1, "AddressBook", c.line), 1);
    // The first write after the failed load does both steps: the old text moves to the .bad file
    // unchanged, and the new file holds just this entry.
    ASSERT_TRUE(book.add({"new", "9", ""}));
    EXPECT_EQ(readFile(dataDir() / "addressbook.json.bad"), c.text);
    EXPECT_EQ(json::parse(readFile(file())).size(), 1u);
  }
}

TEST_F(AddressBookTest, FailedWriteKeepsTheOldFile) {
  AddressBook book;
  ASSERT_TRUE(book.add({"a", "1", "pw"}));
  std::string before = readFile(file());
  {
    // Writes fail only while this object lives; the inner block ends it before the file is read
    // back.
    testing::FailingFileWrites full;  // as on a full disk
    EXPECT_FALSE(book.clear());
  }
  EXPECT_EQ(readFile(file()), before);
  // A new book read from disk still has the entry that clear() could not remove there.
  EXPECT_EQ(AddressBook().size(), 1u);
}

}  // namespace
}  // namespace quendix
