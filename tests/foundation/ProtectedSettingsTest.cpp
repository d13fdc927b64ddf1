/*
 * Checks the round trip of a setting through protectSetting and unprotectSetting, and the digests
 * of the password hash. The first two tests cover what is stored and what comes back for clear or
 * damaged text; the third moves the config folder between the two calls.
 */
#include <gtest/gtest.h>

#include <regex>

#include "foundation/ProtectedSettings.h"
#include "foundation/StoreTestEnv.h"
#include "platform/Base64.h"

namespace quendix {
namespace {

using ProtectedSettingsTest = testing::StoreTestEnv;

TEST_F(ProtectedSettingsTest, RoundTripIncludingNonAscii) {
  for (std::string password :
       {std::string("p"), std::string("Şifre—ğüİ 密码 🙂"), std::string(3000, 'x')}) {
    SCOPED_TRACE(password.size());
    std::string stored = protectSetting(password);
    ASSERT_EQ(stored.rfind("ENC:", 0), 0u);
    EXPECT_TRUE(std::regex_match(stored, std::regex("ENC:[A-Za-z0-9+/]+={0,2}")));
    // The 3000-byte password is long enough to show an encoder that wraps its output.
    EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(unprotectSetting(stored), password);
  }
  EXPECT_EQ(protectSetting(""), "");
  EXPECT_EQ(unprotectSetting(""), "");
}

TEST_F(ProtectedSettingsTest, UnprotectPassesThroughClearText) {
  // Only an exact "ENC:" at the very start with something after it counts as protected; a bare
  // "ENC:" comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"ENC:", "ENC:"},         {"ENC", "ENC"},           {"hunter2", "hunter2"},
      {"enc:QUJD", "enc:QUJD"}, {"Enc:QUJD", "Enc:QUJD"}, {" ENC:QUJD", " ENC:QUJD"},
      {"ENC:!!!!", ""},  // not base64
      {"ENC:QUJD", ""},  // base64, but no blob of this user
      {"ENC:QUJ", ""},   // bad length
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(unprotectSetting(in), out);
  }
}

TEST_F(ProtectedSettingsTest, BlobOfAnotherUserGivesEmpty) {
  // Must run before the folder changes, so that the blob belongs to the first one.
  std::string stored = protectSetting("secret");
  // Another account: another config folder, another key.
  setPath("XDG_CONFIG_HOME", "other-user");
  EXPECT_EQ(unprotectSetting(stored), "");
  // A round trip in the new folder shows that the empty result above comes from the foreign blob.
  EXPECT_EQ(unprotectSetting(protectSetting("mine")), "mine");
}

TEST(PasswordHashTest, Sha256HexAndTheUnattendedHash) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty stays empty here, unlike sha256Hex, which gives a full digest.
  EXPECT_EQ(hashUnattendedPassword(""), "");
  std::string hash = hashUnattendedPassword("abc");
  EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(hash, "64bee11f2344bfe7c3a6fe5b773c7e339cdd983ea9470f76aae9faa8e7df27a0");
  EXPECT_EQ(hashUnattendedPassword("şifre"),
            "ba03db77661722e729865d5765f3f03f317ec25b3d33cf60a9f0eda24a031a94");
  EXPECT_NE(hash, sha256Hex("abc"));
}

}  // namespace
}  // namespace quendix
