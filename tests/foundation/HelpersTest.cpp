/*
 * Covers small helpers that must give a usable result for odd input as well: conversions between
 * UTF-8 and UTF-16, time stamps from a clock, server defaults, the interface language and a JSON
 * field reader. Each is a plain call checked against fixed values, with a fake clock and
 * environment in place of the real ones.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/Helpers.h"
#include "platform/fake/FakeClock.h"

namespace quendix {
namespace {

TEST(HelpersTest, ToWideStopsAtNulAndReplacesInvalidSequences) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {std::string("a\0b", 3), u"a"},
      {"\xff", u"\uFFFD"},
      {"gr\xc3\xbc\xc3\x9f", u"grüß"},
      {"\xe2\x80\x94", u"\u2014"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xc0\xaf", u"\uFFFD\uFFFD"},            // overlong "/"
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xe2\x80", u"\uFFFD"},                  // truncated: one maximal subpart
      {"\xe2\x80x", u"\uFFFDx"},
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toWide(c.in), c.out);
  }
  // The form with a length converts NUL like other characters; the one without stops at it.
  EXPECT_EQ(toWide("a\0b", 3), std::u16string(u"a\0b", 3));
}

TEST(HelpersTest, ToUtf8StopsAtNulAndReplacesUnpairedSurrogates) {
  EXPECT_EQ(toUtf8(u""), "");
  EXPECT_EQ(toUtf8(std::u16string(u"a\0b", 3)), "a");
  EXPECT_EQ(toUtf8(u"grüß\u2014\U0001F600"), "grüß\xe2\x80\x94\xf0\x9f\x98\x80");
  // A high surrogate must be followed by a low one; x is not, so the surrogate alone is replaced
  // and x stays.
  EXPECT_EQ(toUtf8(std::u16string{0xD800, u'x'}), "\xef\xbf\xbdx");
  EXPECT_EQ(toUtf8(std::u16string{0xDC00}), "\xef\xbf\xbd");
  EXPECT_EQ(toUtf8(u"a\0b", 3), std::string("a\0b", 3));
}

TEST(HelpersTest, UtcStampsFormatTheClockInUtc) {
  platform::FakeClock clock;
  clock.setWallMs(1740823505999);  // 2025-03-01 10:05:05.999 UTC
  // The 999 ms are cut off, not rounded up to 06.
  EXPECT_EQ(utcIsoStamp(clock), "2025-03-01T10:05:05Z");
  EXPECT_EQ(utcFileStamp(clock), "20250301-100505");
  clock.setWallMs(0);
  EXPECT_EQ(utcIsoStamp(clock), "1970-01-01T00:00:00Z");
}

TEST(HelpersTest, ServerDefaults) {
  EXPECT_EQ(serverPortOrDefault(""), "443");
  // Only an empty text counts as unset; 0 is passed on.
  EXPECT_EQ(serverPortOrDefault("0"), "0");
  EXPECT_EQ(serverPortOrDefault("8443"), "8443");
  EXPECT_EQ(serverHostOrDefault(""), kDefaultServerHost);
  EXPECT_EQ(serverHostOrDefault("example.test"), "example.test");
}

TEST(HelpersTest, DefaultUiLanguageFollowsTheMessagesLocale) {
  // LC_ALL and LC_MESSAGES go before LANG, and an empty LC_ALL is passed over. The language part
  // must be exactly tr, so trk gives en.
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    const char* language;
  } cases[] = {
      {{}, "en"},
      {{{"LANG", "tr_TR.UTF-8"}}, "tr"},
      {{{"LANG", "tr_CY"}}, "tr"},
      {{{"LANG", "tr"}}, "tr"},
      {{{"LANG", "de_DE.UTF-8"}}, "en"},
      {{{"LANG", "tr_TR.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, "en"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "tr_TR@euro"}}, "tr"},
      {{{"LANG", "tr_TR.UTF-8"}, {"LC_ALL", ""}}, "tr"},
      {{{"LANG", "trk"}}, "en"},
  };
  for (const Case& c : cases) {
    platform::FakeEnv env;
    std::string trace;
    for (const auto& [name, value] : c.vars) {
      env.set(name, value);
      trace += name + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(defaultUiLanguage(env), c.language);
  }
}

TEST(HelpersTest, ReadStringFieldNeverThrows) {
  using nlohmann::json;
  EXPECT_EQ(readStringField(json{{"a", 5}}, "a"), "");
  EXPECT_EQ(readStringField(json{{"a", "x"}}, "a"), "x");
  // The array holds the text a, but only an object has fields.
  EXPECT_EQ(readStringField(json::array({"a", "x"}), "a"), "");
  EXPECT_EQ(readStringField(json{{"b", "x"}}, "a"), "");
  EXPECT_EQ(readStringField(json(nullptr), "a"), "");
}

}  // namespace
}  // namespace quendix
