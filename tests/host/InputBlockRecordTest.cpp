// The record of an input block's switched-off devices: it reads back what was written, and a
// malformed, over-long or foreign record is logged and never trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/Paths.h"

namespace quendix::host {
namespace {

using testing::LogCapture;

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(InputBlockRecordTest, ReadsBackWhatWasWritten) {
  const InputBlockRecord record{
      ":7", {{6, "Logitech USB Receiver", 2}, {11, "AT keyboard \"x\"", 0}}, std::nullopt};
  std::string error;
  const auto parsed = parseInputBlockRecord(formatInputBlockRecord(record), error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->display, ":7");
  EXPECT_EQ(parsed->devices, record.devices);
  EXPECT_EQ(parsed->devices[0].master, 2);
  EXPECT_EQ(parsed->devices[1].master, 0);
  EXPECT_FALSE(parsed->dpmsWasEnabled);

  // The blank screen's DPMS setting travels in the same record, with or without devices; a
  // record written before either field existed still reads.
  for (const bool enabled : {false, true}) {
    const InputBlockRecord blank{":7", {}, enabled};
    const auto back = parseInputBlockRecord(formatInputBlockRecord(blank), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->dpmsWasEnabled, std::optional<bool>(enabled));
  }
  const auto old = parseInputBlockRecord(R"({"display":":0","devices":[{"id":6,"name":"a"}]})", error);
  ASSERT_TRUE(old) << error;
  EXPECT_EQ(old->devices.front().master, 0);
}

TEST(InputBlockRecordTest, MalformedRecordsAreRefused) {
  const std::string many = [] {
    std::string s = R"({"display":":0","devices":[)";
    for (int i = 0; i < 257; ++i) s += std::string(i ? "," : "") + R"({"id":6,"name":"a"})";
    return s + "]}";
  }();
  const std::vector<std::string> bad = {
      "",
      "{",
      "[]",
      "null",
      R"({"devices":[]})",
      R"({"display":7,"devices":[]})",
      R"({"display":":0"})",
      R"({"display":":0","devices":{}})",
      R"({"display":":0","devices":[6]})",
      R"({"display":":0","devices":[{"id":"6","name":"a"}]})",
      R"({"display":":0","devices":[{"id":6.5,"name":"a"}]})",
      R"({"display":":0","devices":[{"id":-1,"name":"a"}]})",
      R"({"display":":0","devices":[{"id":70000,"name":"a"}]})",
      R"({"display":":0","devices":[{"id":6}]})",
      R"({"display":":0","devices":[{"id":6,"name":null}]})",
      R"({"display":":0","devices":[{"id":6,"name":")" + std::string(300, 'n') + R"("}]})",
      R"({"display":":0","devices":[{"id":6,"name":"a","master":"2"}]})",
      R"({"display":":0","devices":[{"id":6,"name":"a","master":-2}]})",
      R"({"display":":0","devices":[],"dpms":true})",
      R"({"display":":0","devices":[],"dpms":{}})",
      R"({"display":":0","devices":[],"dpms":{"enabled":1}})",
      many,
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text.substr(0, 80));
    std::string error;
    EXPECT_FALSE(parseInputBlockRecord(text, error));
    EXPECT_FALSE(error.empty());
  }
}

// At start-up a record that cannot be trusted is logged and deleted without touching any
// device; a record of another display is left for that display; a record whose display cannot
// be opened yet stays for the next start.
TEST(InputBlockRecordTest, RecoveryLogsAndIgnoresWhatItCannotUse) {
  const std::string path = platform::joinPath(
      platform::privateTempDirectory(), "record-test-" + std::to_string(::getpid()) + ".json");
  struct Case {
    const char* name;
    std::string text;
    const char* display;
    const char* logged;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"malformed", "{\"display\":", ":0", "ignored: not a JSON object", false},
      {"bad device", R"({"display":":0","devices":[{"id":"x"}]})", ":0", "ignored: a device",
       false},
      {"over-long", std::string(70 * 1024, ' '), ":0", "ignored: over-long", false},
      {"other display", R"({"display":":5","devices":[]})", ":0", "is for display :5", true},
      {"no such display", R"({"display":":987","devices":[{"id":6,"name":"a"}]})", ":987", "kept",
       true},
      {"no such display, screen blanked", R"({"display":":987","devices":[],"dpms":{"enabled":false}})",
       ":987", "kept", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    writeText(path, c.text);
    EXPECT_EQ(recoverHostInputBlock(c.display, path), 0);
    EXPECT_TRUE(log.has(c.logged)) << log.matching("Input block record");
    EXPECT_EQ(fileExists(path), c.kept);
    std::remove(path.c_str());
  }
  // No record: nothing to do, nothing logged.
  LogCapture log;
  EXPECT_EQ(recoverHostInputBlock(":0", path), 0);
  EXPECT_FALSE(log.has("Input block record"));
}

}  // namespace
}  // namespace quendix::host
