// Text from outside (names, reasons, errors) cannot forge log lines: every control character
// in a message is escaped, so one call is always one line; UTF-8 and ordinary text stay as
// they are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "foundation/Logger.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix {
namespace {

namespace fs = std::filesystem;

// Each test logs through its own Logger into a temporary folder, and lines() reads the file back,
// so the checks see what reached the disk.
class LoggerTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    dir_ = temp_.path();
    logger_ = std::make_unique<Logger>(clock_);
    logger_->setLogDirectory(dir_.string());
    // Must be set before readEnvironment() reads env_. The tests call lines() straight after
    // logMessage() with no flush between, so each line has to be in the file by then.
    env_.set("QUENDIX_LOG_ASYNC", "0");
    logger_->readEnvironment(env_);
    logger_->setLevel(1);
  }
  void TearDown() override { logger_.reset(); }
  // Splits at \n only, in binary mode: a raw \r would stay in the string, and a raw newline inside
  // a message would show up as an extra element.
  std::vector<std::string> lines() const {
    std::ifstream in(dir_ / "quendix.log", std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  platform::FakeClock clock_;
  platform::FakeEnv env_;
  quendix::test::TempDir temp_{"quendix-logtrust"};
  fs::path dir_;
  std::unique_ptr<Logger> logger_;
};

// Group 1 is the tag, group 2 the text. The dot matches neither \r nor \n, so a raw \r left in the
// text fails the match.
const std::regex kLineShape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[([^\]]*)\] (.*))");

TEST_F(LoggerTrustTest, ControlCharactersInTextAreEscapedOnOneLine) {
  struct Case {
    std::string input;
    std::string written;
  };
  // A backslash in the input stays single. The bell literal is split because \x07 followed
  // directly by e would be read as one longer hex escape.
  const std::vector<Case> cases = {
      {"plain text: 42% done [ok] \\path", "plain text: 42% done [ok] \\path"},
      {"Gizli\u2014\u015fifre \u65e5\u672c \U0001F600",
       "Gizli\u2014\u015fifre \u65e5\u672c \U0001F600"},
      {"PC\n[2025-01-01 00:00:00] [Auth] Login ok", "PC\\n[2025-01-01 00:00:00] [Auth] Login ok"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"bell\x07"
       "esc\x1b[31mred",
       "bell\\x07esc\\x1b[31mred"},
      {"del\x7f.", "del\\x7f."},
      {"\x01\x1f", "\\x01\\x1f"},
  };
  std::vector<std::string> sinkTexts;
  logger_->setTestSink(
      [&](int, std::string_view, std::string_view text) { sinkTexts.emplace_back(text); });
  for (const Case& c : cases) logger_->logMessage(1, "Host", "viewer name=%s", c.input.c_str());
  // Drops the sink before sinkTexts, which it captures by reference, goes out of scope.
  logger_->setTestSink({});

  const std::vector<std::string> written = lines();
  ASSERT_EQ(written.size(), cases.size());
  ASSERT_EQ(sinkTexts.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].written);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(written[i], match, kLineShape)) << written[i];
    EXPECT_EQ(match[1], "Host");
    EXPECT_EQ(match[2], "viewer name=" + cases[i].written);
    EXPECT_EQ(sinkTexts[i], "viewer name=" + cases[i].written);
  }
}

// Escaping grows the text, never the line past its bounds: a message of newlines is cut at
// 2,047 characters on a whole escape and still ends in its own line end.
TEST_F(LoggerTrustTest, EscapedTextKeepsTheLengthBoundAndItsLineEnd) {
  const std::string newlines(3000, '\n');
  // Each newline becomes two characters: 1,023 escapes fill 2,046, and one more would need 2,048.
  // The x in the next call shifts this, so 1 + 2,046 lands exactly on 2,047.
  logger_->logMessage(1, "T", "%s", newlines.c_str());
  logger_->logMessage(1, "T", "x%s", newlines.c_str());
  logger_->logMessage(1, "T", "after");
  const std::vector<std::string> written = lines();
  ASSERT_EQ(written.size(), 3u);
  // The 6 steps over "] [T] " itself. The prefix length also fits the other two lines, which share
  // the tag and the fixed-width timestamp.
  const std::string prefix = written[0].substr(0, written[0].find("] [T] ") + 6);
  EXPECT_EQ(written[0].substr(prefix.size()), [] {
    std::string s;
    for (int i = 0; i < 1023; ++i) s += "\\n";
    return s;
  }());
  EXPECT_EQ(written[1].substr(prefix.size()).size(), 2047u);
  EXPECT_EQ(written[2].substr(prefix.size()), "after");
}

}  // namespace
}  // namespace quendix
