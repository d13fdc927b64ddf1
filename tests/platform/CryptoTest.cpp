/*
 * Pins four small security helpers to known answers and to the ways they must refuse. The hashing
 * and base64 cases compare with published vectors, while random bytes can only be checked for
 * length and for not repeating. The protector cases run on a real key file in a temporary folder:
 * protect makes the key when there is none, and unprotect reads it but never creates or moves it.
 * Several steps therefore depend on whether a protect has already run on that path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "TempDir.h"
#include "platform/Base64.h"
#include "platform/SecureRandom.h"
#include "platform/Sha256.h"
#include "platform/UserSecretProtector.h"

namespace quendix::platform {
namespace {

namespace fs = std::filesystem;

// Writes the high half of a byte first, so 0xBA becomes "ba", in lower case to match the expected
// digests.
std::string hex(const std::array<uint8_t, kSha256Bytes>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The lengths matter as much as the text. The 56-byte input plus one marker byte and the 8-byte
// length makes 65 bytes, one more than a 64-byte block, so padding spills into a second block. The
// million bytes fill exactly 15625 blocks, and the padding needs one of its own.
TEST(Sha256Test, FipsVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Cut to 20 characters so that a failure does not print the million-byte input.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(hex(sha256(c.input)), c.digest);
  }
}

TEST(Base64Test, Rfc4648VectorsRoundTrip) {
  // The last input is given an explicit length because it starts with a zero byte. Its bytes 00 FB
  // FF split into the six-bit values 0, 15, 47 and 63, which reaches the "/" at the end of the
  // alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xfb\xff", 3), "APv/"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain);
  }
  // 1000 bytes encode to 1336 characters, long enough to show up an encoder that wraps its lines.
  std::string longInput(1000, 'x');
  EXPECT_EQ(base64Encode(longInput).find_first_of("\r\n"), std::string::npos);
}

TEST(Base64Test, RejectsWhatIsNotStrictBase64) {
  // Several of these are four or eight characters long, so a check of the length alone would let
  // them through: padding in front, in the middle or before more data, and characters outside the
  // alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm9*", "=Zm9", "Zm=v",
                          "Zm9v\xc3\xa4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad).has_value());
  }
}

TEST(SecureRandomTest, FillsDistinctBytes) {
  // A set drops duplicates, so a repeated or unfilled buffer shows up as fewer than 16 entries.
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto bytes = secureRandomBytes(32);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 32u);
    seen.insert(*bytes);
  }
  EXPECT_EQ(seen.size(), 16u);
  // Asking for nothing succeeds with an empty string, which is different from the empty optional
  // of a failure.
  EXPECT_EQ(secureRandomBytes(0), std::string());
}

class UserSecretProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    dir_ = temp_.path();
    // The "keys" folder is deliberately not made here: the first protect has to create it, and its
    // mode is checked later.
    keyPath_ = (dir_ / "keys" / "user.key").string();
  }
  static unsigned modeOf(const fs::path& path) {
    struct stat st {};
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
    // result. If stat fails, the zeroed struct yields mode 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Drops the file type bits and keeps the permission bits, so the result compares directly with
    // 0600 or 0700.
    return st.st_mode & 07777;
  }
  quendix::test::TempDir temp_{"qx-protector"};
  fs::path dir_;
  std::string keyPath_;
};

TEST_F(UserSecretProtectorTest, RoundTripUnderOneKeyFile) {
  auto protector = UserSecretProtector::create(keyPath_);
  for (std::string secret : {std::string("hunter2"), std::string("şifre—パスワード"),
                             std::string(""), std::string(5000, 'p'), std::string("a\0b", 3)}) {
    SCOPED_TRACE(secret.size());
    auto blob = protector->protect(secret);
    ASSERT_TRUE(blob.has_value());
    // An empty string is found in any blob, and a very short one could turn up in it by chance, so
    // only longer secrets are searched for.
    if (secret.size() > 3) {
      EXPECT_EQ(blob->find(secret), std::string::npos);
    }
    EXPECT_EQ(protector->unprotect(*blob), secret);
    // A second protector on the same key (another process) reads it too.
    EXPECT_EQ(UserSecretProtector::create(keyPath_)->unprotect(*blob), secret);
  }
  EXPECT_EQ(fs::file_size(keyPath_), 32u);
  EXPECT_EQ(modeOf(keyPath_), 0600u);
  EXPECT_EQ(modeOf(dir_ / "keys"), 0700u);
  // Same secret twice: fresh nonces, different blobs.
  EXPECT_NE(protector->protect("x"), protector->protect("x"));
}

TEST_F(UserSecretProtectorTest, RefusesDamagedForeignAndKeylessBlobs) {
  auto protector = UserSecretProtector::create(keyPath_);
  // No key yet: nothing decrypts and no key is made by trying.
  EXPECT_FALSE(protector->unprotect(std::string(40, '\1')).has_value());
  EXPECT_FALSE(fs::exists(keyPath_));

  auto blob = protector->protect("secret");
  ASSERT_TRUE(blob.has_value());
  // One flipped bit at the start, near the start or in the last byte must be enough to refuse the
  // whole blob.
  for (size_t i : {size_t{0}, size_t{5}, blob->size() - 1}) {
    SCOPED_TRACE(i);
    std::string damaged = *blob;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x40);
    EXPECT_FALSE(protector->unprotect(damaged).has_value());
  }
  EXPECT_FALSE(protector->unprotect(blob->substr(0, blob->size() - 1)).has_value());
  EXPECT_FALSE(protector->unprotect("").has_value());

  auto other = UserSecretProtector::create((dir_ / "other" / "user.key").string());
  // Gives the second protector a key of its own first. Without it the next refusal would only
  // prove that a key was missing, not that a foreign key is rejected.
  ASSERT_TRUE(other->protect("warm-up").has_value());
  EXPECT_FALSE(other->unprotect(*blob).has_value());
}

// A key file of the wrong size (truncated, or not a key) may be the user's only copy of a
// damaged key: a protect sets it aside as "<name>.bad" and only then makes a fresh key.
TEST_F(UserSecretProtectorTest, WrongSizedKeyFileIsSetAsideNotReplaced) {
  // 5, 31 and 33 bytes: the last two sit one byte either side of the 32-byte key size.
  const std::string cases[] = {"short", std::string(31, '\x5a'), std::string(33, '\x5a')};
  for (const std::string& content : cases) {
    SCOPED_TRACE(content.size());
    // Also clears the ".bad" file of the previous round, which would otherwise fail the check that
    // reading moves nothing.
    fs::remove_all(dir_ / "keys");
    fs::create_directories(dir_ / "keys");
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the protector looks at it.
    std::ofstream(keyPath_, std::ios::binary) << content;
    auto protector = UserSecretProtector::create(keyPath_);
    EXPECT_FALSE(protector->unprotect(std::string(40, '\1')).has_value());
    EXPECT_FALSE(fs::exists(keyPath_ + ".bad"));  // reading never moves the key
    auto blob = protector->protect("secret");
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(fs::file_size(keyPath_), 32u);
    EXPECT_EQ(modeOf(keyPath_), 0600u);
    EXPECT_EQ(protector->unprotect(*blob), "secret");
    std::ifstream in(keyPath_ + ".bad", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
}

}  // namespace
}  // namespace quendix::platform
