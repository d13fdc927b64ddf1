// The unattended password check without its dictionary: the structural rules let most common
// passwords through, so while the system's dictionary is missing no new password is taken (the
// stored one keeps working). The real checker reads a dictionary path that does not exist.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/PasswordStrength.h"
#include "platform/PasswordQuality.h"

namespace quendix {
namespace {

class PasswordDictionaryTrustTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::usePasswordDictionary(""); }
};

TEST_F(PasswordDictionaryTrustTest, NoNewPasswordPassesWithoutTheDictionary) {
  // Common passwords that pass the structural rules, and one a dictionary finds nothing in.
  const std::vector<std::string> common = {"sunshine1", "iloveyou2",  "football",  "princess1",
                                           "Password1", "dragon2024", "monkey123", "letmein99"};
  const std::string strong = "vT9#qLm2!xRw";
  ASSERT_EQ(unattendedPasswordWeakness(strong), PasswordWeakness::kNone);
  for (const std::string& p : common) {
    SCOPED_TRACE(p);
    ASSERT_EQ(unattendedPasswordWeakness(p), PasswordWeakness::kCommon)
        << "the installed dictionary should know it";
  }

  platform::usePasswordDictionary("/nonexistent/quendix-test/cracklib_dict");
  for (const std::string& p : common) {
    SCOPED_TRACE(p);
    EXPECT_EQ(unattendedPasswordWeakness(p), PasswordWeakness::kNoDictionary);
    EXPECT_FALSE(unattendedPasswordMayReplace(p, ""));
  }
  EXPECT_EQ(unattendedPasswordWeakness(strong), PasswordWeakness::kNoDictionary);
  EXPECT_FALSE(unattendedPasswordMayReplace(strong, "older-one"));
  EXPECT_NE(std::string(passwordWeaknessName(PasswordWeakness::kNoDictionary)).find("dictionary"),
            std::string::npos);
  // What the structural rules catch is still named as such; the stored password and "none"
  // stay possible.
  EXPECT_EQ(unattendedPasswordWeakness("abcdefgh"), PasswordWeakness::kRun);
  EXPECT_TRUE(unattendedPasswordMayReplace(strong, strong));
  EXPECT_TRUE(unattendedPasswordMayReplace("", strong));

  platform::usePasswordDictionary("");
  EXPECT_EQ(unattendedPasswordWeakness(strong), PasswordWeakness::kNone);
  EXPECT_EQ(unattendedPasswordWeakness("sunshine1"), PasswordWeakness::kCommon);
}

}  // namespace
}  // namespace quendix
