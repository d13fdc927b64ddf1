// The unattended password's minimum strength: whoever knows it is let in unasked.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>

#include "foundation/AppSettings.h"
#include "foundation/PasswordStrength.h"
#include "foundation/StoreTestEnv.h"

namespace quendix {
namespace {

using W = PasswordWeakness;

TEST(PasswordStrengthTest, RefusesWhatAStrangerGuessesInAFewTries) {
  const char* kDevice = "482915736";
  const struct {
    const char* password;
    W weakness;
  } cases[] = {
      {"", W::kNone},  // no password at all: not a weak one
      {"a", W::kTooShort},
      {"Xk#9pQ2", W::kTooShort},
      {"şifreÇö", W::kTooShort},  // 7 characters in 11 bytes
      {"aaaaaaaa", W::kOneCharacter},
      {"AaAaAaAa", W::kOneCharacter},  // letters compare without case
      {"77777777777777", W::kOneCharacter},
      {"12345678", W::kShortDigits},
      {"87654321", W::kShortDigits},
      {"1234567890", W::kRun},
      {"0987654321", W::kRun},
      {"abcdefgh", W::kRun},
      {"HGFEDCBA", W::kRun},
      {"7890123456", W::kRun},  // digits wrap
      {"20241231", W::kShortDigits},
      {"482915736", W::kDeviceId},
      {"48291573", W::kShortDigits},
      {"abababab", W::kShortPattern},
      {"12121212", W::kShortDigits},
      {"abcabcab", W::kShortPattern},
      {"passpass", W::kShortPattern},
      {"Password", W::kCommon},
      {"qwertyuiop", W::kCommon},
      {"iloveyou", W::kCommon},
      {"abcdefgz", W::kCommon},    // a run that breaks late
      {"passpasss", W::kCommon},   // a pattern that breaks late
      {"password!x", W::kCommon},  // a common word inside a longer one
      // Strong enough.
      {"4829157360", W::kNone},  // ten digits
      {"Xk#9pQ2m", W::kNone},
      {"from settings", W::kNone},
      {"correct horse", W::kNone},
      {"şifreÇöğüş", W::kNone},
      {"s3cret-Passw0rd", W::kNone},
      {"zq7Rw!p4Lm", W::kNone},
      {"kX8#mQ2!vL", W::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(unattendedPasswordWeakness(c.password, kDevice), c.weakness);
    EXPECT_EQ(passwordWeaknessName(c.weakness)[0] == '\0', c.weakness == W::kNone);
  }
  // Without the device's ID its 9 digits are still digits only.
  EXPECT_EQ(unattendedPasswordWeakness("482915736"), W::kShortDigits);
  // A device ID of another form (a longer one) is refused by itself.
  EXPECT_EQ(unattendedPasswordWeakness("4829157360", "4829157360"), W::kDeviceId);
}

// Passwords from the top of the lists of leaked ones, each 8 characters or more: every one is
// refused, whatever rule catches it.
TEST(PasswordStrengthTest, CommonPasswordsAreAllRefused) {
  const char* common[] = {
      "password",    "password1",  "password123", "P@ssw0rd",   "Passw0rd",  "passw0rd",
      "p4ssw0rd",    "Password1!", "admin123",    "admin1234",  "administrator",
      "changeme",    "changeme1",  "welcome1",    "welcome123", "Welcome1!", "letmein1",
      "letmein123",  "letmein!",   "iloveyou",    "iloveyou1",  "sunshine",  "princess",
      "football",    "baseball",   "superman",    "starwars",   "whatever",  "trustno1",
      "qwertyuiop",  "qwerty123",  "1q2w3e4r",    "1qaz2wsx",   "qazwsxedc", "zaq12wsx",
      "0000000001",  "123456789a", "1234567890",  "123123123",  "11111111",  "abc12345",
      "abcd1234",    "a1b2c3d4",   "asdfghjkl",   "monkey123",  "dragon123", "master123",
      "secret123",   "summer2024", "Winter2023",  "test1234",   "hello123",
  };
  int accepted = 0;
  for (const char* password : common) {
    const W weakness = unattendedPasswordWeakness(password);
    if (weakness == W::kNone) {
      ++accepted;
      ADD_FAILURE() << password << " was accepted";
    }
  }
  std::printf("%d of %zu common passwords accepted\n", accepted, std::size(common));
}

// A weak password already stored stays usable; a new weak one is not taken.
TEST(PasswordStrengthTest, AStoredWeakPasswordStaysAndANewWeakOneIsRefused) {
  EXPECT_TRUE(unattendedPasswordMayReplace("", "secret"));          // removing it
  EXPECT_TRUE(unattendedPasswordMayReplace("secret", "secret"));    // unchanged
  EXPECT_TRUE(unattendedPasswordMayReplace("Xk#9pQ2m", "secret"));  // a strong one
  EXPECT_TRUE(unattendedPasswordMayReplace("Xk#9pQ2m", ""));
  EXPECT_FALSE(unattendedPasswordMayReplace("secret2", "secret"));  // another weak one
  EXPECT_FALSE(unattendedPasswordMayReplace("12345678", ""));
  EXPECT_FALSE(unattendedPasswordMayReplace("482915736", "", "482915736"));
}

// The settings are where the Security page stores the password: a new weak one never reaches
// the file, whatever else the save carries; a weak one an earlier version stored stays.
using SettingsPasswordTest = testing::StoreTestEnv;

TEST_F(SettingsPasswordTest, ANewWeakPasswordIsNotStoredAndAStoredOneStays) {
  writeFile(dataDir() / "settings.json",
            R"({"unattendedEnabled":true,"unattendedPassword":"1234"})");
  AppSettings settings;
  EXPECT_EQ(settings.data.unattendedPassword, "1234");
  settings.data.nickname = "kept";
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(AppSettings().data.unattendedPassword, "1234");

  const struct {
    const char* typed;
    const char* stored;
    const char* why;  // "" when taken
  } steps[] = {
      {"12345678", "1234", "digits only"},
      {"abcdefghij", "1234", "a run of characters"},
      {"123", "1234", "too short"},
      {"Xk#9pQ2m", "Xk#9pQ2m", ""},
      {"1234", "Xk#9pQ2m", "too short"},  // the old one again is a new weak one now
      {"", "", ""},
      {"aaaaaaaaaa", "", "one repeated character"},
  };
  int nickname = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.typed);
    clearLog();
    settings.data.unattendedPassword = step.typed;
    settings.data.nickname = "n" + std::to_string(++nickname);
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(settings.data.unattendedPassword, step.stored);  // the object mirrors the file
    const AppSettings reread;
    EXPECT_EQ(reread.data.unattendedPassword, step.stored);
    EXPECT_EQ(reread.data.nickname, settings.data.nickname);  // the rest is saved all the same
    EXPECT_TRUE(reread.data.unattendedEnabled);
    EXPECT_EQ(
        countLines(1, "AppSettings",
                   std::string("save() \u2014 new unattendedPassword refused (") + step.why + ")"),
        step.why[0] == '\0' ? 0 : 1);
  }
}

}  // namespace
}  // namespace quendix
