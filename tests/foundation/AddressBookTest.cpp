#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <atomic>
#include <thread>

#include "foundation/AddressBook.h"
#include "foundation/ProtectedSettings.h"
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
    EXPECT_TRUE(book.entries.empty());
    ASSERT_TRUE(book.save());
    EXPECT_EQ(readFile(file()), "[]");
    book.entries.push_back({"Ofis — Ayşe", "123456789", "şifre"});
    book.entries.push_back({"", "", ""});
    ASSERT_TRUE(book.save());
  }
  std::string text = readFile(file());
  EXPECT_EQ(text.find("şifre"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^\\[\n  \\{\n    \"label\": \"Ofis — Ayşe\",\n    \"partnerId\": "
                       "\"123456789\",\n    \"unattendedPw\": \"ENC:[A-Za-z0-9+/]+=*\"\n  \\},\n"
                       "  \\{\n    \"label\": \"\",\n    \"partnerId\": \"\",\n"
                       "    \"unattendedPw\": \"\"\n  \\}\n\\]$")))
      << text;

  AddressBook reread;
  ASSERT_EQ(reread.entries.size(), 2u);
  EXPECT_EQ(reread.entries[0].label, "Ofis — Ayşe");
  EXPECT_EQ(reread.entries[0].unattendedPw, "şifre");
  EXPECT_EQ(reread.entries[1].unattendedPw, "");
}

TEST_F(AddressBookTest, ReadRules) {
  writeFile(file(),
            json::array({
                            json{{"label", "a"}, {"partnerId", "1"}},
                            json{{"label", "b"}, {"partnerId", "2"}, {"unattendedPw", "clear"}},
                            json{{"label", "c"}, {"partnerId", "3"}, {"unattendedPw", "ENC:QUJD"}},
                            json{{"label", "d"}, {"partnerId", "4"}, {"other", 1}},
                        })
                .dump(2));
  AddressBook book;
  ASSERT_EQ(book.entries.size(), 4u);
  EXPECT_EQ(book.entries[0].unattendedPw, "");
  EXPECT_EQ(book.entries[1].unattendedPw, "clear");  // older clear text passes through
  EXPECT_EQ(book.entries[2].unattendedPw, "");       // another user's blob
  EXPECT_EQ(book.entries[2].keptProtectedPw, "ENC:QUJD");
  ASSERT_TRUE(book.save());
  json saved = json::parse(readFile(file()));
  EXPECT_EQ(saved[0]["unattendedPw"], "");
  EXPECT_EQ(saved[2]["unattendedPw"], "ENC:QUJD");  // kept, not overwritten with ""
  EXPECT_EQ(saved[1]["unattendedPw"].get<std::string>().rfind("ENC:", 0), 0u);
  EXPECT_EQ(unprotectSetting(saved[1]["unattendedPw"]), "clear");
  EXPECT_FALSE(saved[3].contains("other"));
  EXPECT_FALSE(testing::fs::exists(dataDir() / "addressbook.json.bad"));
}

// Passwords that cannot be decrypted load as "" and are written back byte for byte; an entry
// given a new password, or edited otherwise, behaves as usual.
TEST_F(AddressBookTest, UndecryptablePasswordsSurviveLoadAndSaveByteForByte) {
  for (const char* cause : kUnreadableCauses) {
    SCOPED_TRACE(cause);
    testing::fs::remove_all(dataDir());
    std::string blob;
    {
      AddressBook book;
      book.entries.push_back({"a", "111", "pw-a"});
      book.entries.push_back({"b", "222", ""});
      ASSERT_TRUE(book.save());
      blob = json::parse(readFile(file()))[0]["unattendedPw"].get<std::string>();
    }
    std::string damaged = blob;
    makeUnreadable(cause, userSecretKeyPath(), damaged);
    std::string text = readFile(file());
    text.replace(text.find(blob), blob.size(), damaged);
    writeFile(file(), text);

    clearLog();
    AddressBook book;
    ASSERT_EQ(book.entries.size(), 2u);
    EXPECT_EQ(book.entries[0].unattendedPw, "");
    EXPECT_EQ(book.entries[0].keptProtectedPw, damaged);
    EXPECT_EQ(countLines(1, "AddressBook", "load kept "), 1);
    ASSERT_TRUE(book.save());
    EXPECT_EQ(readFile(file()), text);

    book.entries[0].unattendedPw = "fresh";
    book.entries.push_back({"c", "333", ""});
    ASSERT_TRUE(book.save());
    AddressBook reread;
    ASSERT_EQ(reread.snapshot().size(), 3u);
    EXPECT_EQ(reread.entries[0].unattendedPw, "fresh");
    EXPECT_EQ(reread.entries[0].keptProtectedPw, "");
  }
}

// A reader on another thread copies the book under its lock while the UI edits and saves.
TEST_F(AddressBookTest, SnapshotIsAConsistentCopyWhileTheUiEdits) {
  AddressBook book;
  std::atomic<bool> done{false};
  std::jthread editor([&] {
    for (int i = 0; i < 300; ++i) {
      std::lock_guard lock(book.mutex);
      book.entries.push_back({"label-" + std::to_string(i), std::to_string(i), ""});
      if (i % 50 == 0) (void)book.save();
    }
    done = true;
  });
  int bad = 0;
  while (!done.load()) {
    std::vector<AddressBookEntry> copy = book.snapshot();
    for (size_t i = 0; i < copy.size(); ++i) {
      if (copy[i].partnerId != std::to_string(i)) ++bad;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(book.snapshot().size(), 300u);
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
  many.insert(many.begin() + 5, json{{"partnerId", "no-label"}});
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({many.dump(2), "load failed: [json.exception.out_of_range"});
  for (const Case& c : all) {
    SCOPED_TRACE(c.text);
    testing::fs::remove(dataDir() / "addressbook.json.bad");
    writeFile(file(), c.text);
    clearLog();
    AddressBook book;
    EXPECT_TRUE(book.entries.empty());
    EXPECT_EQ(countLines(1, "AddressBook", c.line), 1);
    book.entries.push_back({"new", "9", ""});
    ASSERT_TRUE(book.save());
    EXPECT_EQ(readFile(dataDir() / "addressbook.json.bad"), c.text);
    EXPECT_EQ(json::parse(readFile(file())).size(), 1u);
  }
}

TEST_F(AddressBookTest, FailedWriteKeepsTheOldFile) {
  AddressBook book;
  book.entries.push_back({"a", "1", "pw"});
  ASSERT_TRUE(book.save());
  std::string before = readFile(file());
  testing::fs::create_directory(dataDir() / "addressbook.json.tmp");
  book.entries.clear();
  EXPECT_FALSE(book.save());
  EXPECT_EQ(readFile(file()), before);
  EXPECT_EQ(AddressBook().entries.size(), 1u);
}

}  // namespace
}  // namespace quendix
