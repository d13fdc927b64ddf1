// The service's pure parts: its options, the room code derived from the device identity and
// the password file's safety checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "ServiceOptions.h"
#include "e2e/ServiceSupport.h"

namespace quendix::service {
namespace {

// Feeds 2000 made-up identities through the derivation and collects the codes in a set, so that
// its size at the end tells how many differ. Each code is derived twice to show that the same
// identity keeps its room.
TEST(ServiceOptionsTest, RoomCodeIsNineDigitsStableAndSpread) {
  std::set<std::string> codes;
  for (int i = 0; i < 2000; ++i) {
    // The number ends where the letters begin, so no two ids are equal: i = 1 gives "7919aaa…", i
    // = 2 gives "15838aaa…".
    const std::string id = std::to_string(i * 7919) + std::string(58, 'a');
    const std::string code = roomCodeFromIdentity(id);
    SCOPED_TRACE(id);
    ASSERT_EQ(code.size(), 9u);
    EXPECT_NE(code[0], '0');
    EXPECT_EQ(code, roomCodeFromIdentity(id));
    codes.insert(code);
  }
  // A few collisions are tolerated: the set may lack up to nine of the 2000 codes, so 1991 passes
  // and 1990 fails.
  EXPECT_GT(codes.size(), 1990u);  // different identities, different rooms
  // An empty identity still has to yield a full-length, repeatable code.
  EXPECT_EQ(roomCodeFromIdentity(""), roomCodeFromIdentity(""));
  EXPECT_EQ(roomCodeFromIdentity("").size(), 9u);
}

// Runs a table of accepted and refused command lines, then parses one with more of the options set
// and reads the fields back.
TEST(ServiceOptionsTest, ParsesItsOptionsAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--signal", "ws://127.0.0.1:9", "--display", ":5"}, true, ""},
      {{"--signal", "ws://127.0.0.1:9", "--display", ":5", "--auto-approve", "--stun", "none"},
       true,
       ""},
      {{"--display", ":5"}, false, "--signal ws://HOST:PORT is required"},
      {{"--signal", "http://x", "--display", ":5"}, false, "--signal ws://HOST:PORT is required"},
      {{"--signal", "ws://h:1", "--display"}, false, "--display needs a value"},
      {{"--signal", "ws://h:1", "--display", ":1", "--stun", "host"},
       false,
       "--stun takes HOST:PORT or none"},
      {{"--signal", "ws://h:1", "--display", ":1", "--stun", "host:0"},
       false,
       "--stun takes HOST:PORT or none"},
      {{"--signal", "ws://h:1", "--display", ":1", "--password", "secret"},
       false,
       "unknown option --password"},
      {{"--help"}, false, "help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string error;
    const auto options = parseServiceOptions(c.args, error);
    EXPECT_EQ(options.has_value(), c.ok);
    // The error text is compared for refusals only; the empty string in an accepted row is not
    // checked.
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
    }
  }
  std::string error;
  const auto options = parseServiceOptions(
      {"--signal", "ws://127.0.0.1:9", "--display", ":5", "--auto-approve", "--password-file", "/x",
       "--stun", "127.0.0.1:3478", "--local-address", "127.0.0.1"},
      error);
  // Stops the test here on a refusal, since the lines below dereference the optional.
  ASSERT_TRUE(options);
  EXPECT_EQ(options->signalUrl, "ws://127.0.0.1:9");
  EXPECT_EQ(options->display, ":5");
  EXPECT_TRUE(options->autoApprove);
  EXPECT_EQ(options->passwordFile, "/x");
  EXPECT_EQ(options->stunServer, "127.0.0.1:3478");
  EXPECT_EQ(options->localAddress, "127.0.0.1");
}

TEST(ServiceOptionsTest, PasswordFileMustBePrivateAndHoldOneLine) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/password";
  struct Case {
    std::string content;
    mode_t mode;
    // No value means the file must be refused, with the message in `error`.
    std::optional<std::string> expected;
    std::string error;
  };
  // The password ends at the first line break, with a carriage return before it dropped too, and a
  // missing final newline is fine. Mode 0400 passes as 0600 does, while a read bit for the group
  // (0640) or for others (0604) is refused.
  const std::vector<Case> cases = {
      {"s3cret\n", 0600, "s3cret", ""},
      {"s3cret\r\nsecond line\n", 0400, "s3cret", ""},
      {"no newline", 0600, "no newline", ""},
      {"s3cret\n", 0640, std::nullopt, "the password file must belong to this user with mode 0600"},
      {"s3cret\n", 0604, std::nullopt, "the password file must belong to this user with mode 0600"},
      {"\n", 0600, std::nullopt, "the password is empty"},
      {std::string(2000, 'x'), 0600, std::nullopt, "the password is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 20) + " mode " + std::to_string(c.mode));
    // The row before may have left the file read-only (0400), and an ordinary user could not
    // reopen that for writing; a new file avoids it.
    std::filesystem::remove(file);
    std::ofstream(file) << c.content;
    // Set explicitly because the mode of a newly created file depends on the umask.
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    std::string error;
    EXPECT_EQ(readPasswordFile(file, error), c.expected);
    // Checked for accepted files as well: a successful read must leave the error empty.
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  EXPECT_FALSE(readPasswordFile(dir.path() + "/missing", error));
  EXPECT_EQ(error, "cannot open the password file");
  std::filesystem::create_symlink(file, dir.path() + "/link");
  EXPECT_FALSE(readPasswordFile(dir.path() + "/link", error));  // a link is not followed
  // A directory in place of the file is refused too.
  EXPECT_FALSE(readPasswordFile(dir.path(), error));
}

}  // namespace
}  // namespace quendix::service
