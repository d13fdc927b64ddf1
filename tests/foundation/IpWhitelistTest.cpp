// The "ipWhitelist" setting: which entries are read as what, which are reported malformed, and
// which addresses a list lets in.
#include "foundation/IpWhitelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendix {
namespace {

struct MatchCase {
  const char* list;
  const char* address;
  bool allowed;
};

TEST(IpWhitelistTest, AddressesAndRangesAdmitExactlyWhatTheyCover) {
  const MatchCase cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"192.168.1.0/24", "192.168.1.200", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"192.168.1.77/24", "192.168.1.3", true},  // host bits of the base are ignored
      {"10.0.0.0/8;172.16.0.0/12", "172.31.255.255", true},
      {"10.0.0.0/8;172.16.0.0/12", "172.32.0.0", false},
      {"10.1.2.3/31", "10.1.2.2", true},
      {"10.1.2.3/31", "10.1.2.4", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range says nothing of IPv6
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fd00::/8, 127.0.0.1", "fdff:1:2:3:4:5:6:7", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"fe80::/10", "fe80::1%eth0", true},  // the stack's zone is dropped
      {"::/0", "::", true},
      {"2001:db8::1/127", "2001:db8::0", true},
      {"2001:db8::1/127", "2001:db8::2", false},
      // IPv4-mapped IPv6 and plain IPv4 are the same address either way round.
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.0/104", "10.200.1.1", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"1:2:3:4:5:6:7.8.9.10", "1:2:3:4:5:6:708:90a", true},
      // Separators: commas, semicolons, any white space, repeated.
      {" 10.0.0.1 ,\t;\n10.0.0.2  ", "10.0.0.2", true},
      // Nothing written: every address is allowed.
      {"", "198.51.100.1", true},
      {" ,; ", "198.51.100.1", true},
      // Only malformed entries: nothing is allowed.
      {"192.168.1.0/33", "192.168.1.1", false},
      {"localhost", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    const IpWhitelist list = parseIpWhitelist(c.list);
    auto address = parseIpAddress(c.address);
    // Stops on a bad row before the result is dereferenced.
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(list.allows(*address), c.allowed) << "list \"" << c.list << "\" address " << c.address;
  }
}

TEST(IpWhitelistTest, MalformedEntriesAreReportedAsWrittenNeverDropped) {
  struct Case {
    const char* list;
    size_t ranges;
    std::vector<std::string> malformed;
  };
  const Case cases[] = {
      {"10.0.0.1, 300.1.1.1", 1, {"300.1.1.1"}},
      {"1.2.3.4/33 1.2.3.4/-1 1.2.3.4/ 1.2.3.4/08 1.2.3.4/x", 0,
       {"1.2.3.4/33", "1.2.3.4/-1", "1.2.3.4/", "1.2.3.4/08", "1.2.3.4/x"}},
      {"1.2.3 1.2.3.4.5 01.2.3.4 1..2.3 1.2.3.4. .1.2.3", 0,
       {"1.2.3", "1.2.3.4.5", "01.2.3.4", "1..2.3", "1.2.3.4.", ".1.2.3"}},
      {"::1::2 1:2:3:4:5:6:7:8:9 12345::1 :1::2 1::2: g::1 1:2:3:4:5:6:7", 0,
       {"::1::2", "1:2:3:4:5:6:7:8:9", "12345::1", ":1::2", "1::2:", "g::1",
        "1:2:3:4:5:6:7"}},
      {"::/129 ::ffff:1.2.3.4/95 fe80::1%eth0 1.2.3.4%eth0", 0,
       {"::/129", "::ffff:1.2.3.4/95", "fe80::1%eth0", "1.2.3.4%eth0"}},
      {"192.168.1.0/24 host.example 10.0.0.0/8", 2, {"host.example"}},
      {"1:2:3:4:5:6:7:8 ::1.2.3.4 1::2:3.4.5.6 ::", 4, {}},
  };
  for (const auto& c : cases) {
    const IpWhitelist list = parseIpWhitelist(c.list);
    EXPECT_EQ(list.ranges.size(), c.ranges) << c.list;
    EXPECT_EQ(list.malformed, c.malformed) << c.list;
    // A list of bad entries alone is not empty. The difference matters because a list with nothing
    // written admits every address, while one with only malformed entries admits none.
    EXPECT_FALSE(list.empty()) << c.list;
  }
}

TEST(IpWhitelistTest, TheSummaryIsBoundedAndPrintable) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "bad" + std::to_string(i) + " ";
  const IpWhitelist many = parseIpWhitelist(text);
  // Of the 2000 bad entries only one more than the limit is recorded, however long the text is.
  EXPECT_EQ(many.malformed.size(), kMaxIpWhitelistEntries + 1);
  // Three entries are asked for, and the dots stand for the rest.
  EXPECT_EQ(malformedSummary(many, 3), "bad0, bad1, bad2, ...");
  // A control character is no separator, so 0x01 stays inside the first entry.
  const IpWhitelist odd = parseIpWhitelist("1.2.3.4\x01x \xC3\xA9" + std::string(100, 'z'));
  const std::string summary = malformedSummary(odd);
  // Each byte outside printable ASCII becomes a question mark, so the two-byte é gives two. The
  // entry is also cut to 64 characters: 2 + 62 of its 102 bytes remain.
  EXPECT_EQ(summary, "1.2.3.4?x, ??" + std::string(62, 'z'));
}

}  // namespace
}  // namespace quendix
