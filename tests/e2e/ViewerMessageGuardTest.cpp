// The service's guards on a viewer's messages: the depth check on parsed values agrees with the
// bounded parser, and the per-viewer log limit lets one line of each kind through a second
// with the count held back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ViewerMessageGuard.h"
#include "foundation/BoundedJson.h"

namespace quendix::service {
namespace {

using nlohmann::json;

std::string nestedText(int depth, const char* open = "[", const char* close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "1";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ViewerMessageGuardTest, DepthCheckAgreesWithTheBoundedParser) {
  struct Case {
    const char* name;
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"flat object", R"({"type":"mousemove","normalX":0.5})", true},
      {"scalar", "7", true},
      {"at the bound", nestedText(kMaxViewerMessageDepth), true},
      {"one past the bound", nestedText(kMaxViewerMessageDepth + 1), false},
      {"objects past the bound",
       std::string(R"({"a":)") + nestedText(kMaxViewerMessageDepth, R"({"a":)", "}") + "}",
       false},
      {"deep in a later member",
       std::string(R"({"type":"x","list":[1,2,)") + nestedText(200) + "]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool tooDeep = false;
    const json bounded = parseJsonBounded(c.text, kMaxViewerMessageDepth, &tooDeep);
    EXPECT_EQ(!tooDeep, c.within);
    const json whole = json::parse(c.text);
    EXPECT_EQ(jsonDepthWithin(whole, kMaxViewerMessageDepth), c.within);
  }
  // As deep as a data-channel text allows (256 KiB): checked without recursion; the parser
  // refuses it while reading.
  const std::string deepest = nestedText(125000);
  bool tooDeep = false;
  EXPECT_TRUE(parseJsonBounded(deepest, kMaxViewerMessageDepth, &tooDeep).is_discarded());
  EXPECT_TRUE(tooDeep);
  json value = 1;
  for (int i = 0; i < 125000; ++i) value = json::array({std::move(value)});
  EXPECT_FALSE(jsonDepthWithin(value, kMaxViewerMessageDepth));
  // Taken apart one level at a time: the library's destructor recurses.
  while (value.is_array() && !value.empty()) {
    json inner = std::move(value[0]);
    value = std::move(inner);
  }
}

TEST(ViewerMessageGuardTest, OneLineOfEachKindASecondWithTheCountHeldBack) {
  ViewerLogLimit limit;
  std::string suffix;
  int allowed = 0;
  for (int i = 0; i < 10000; ++i) allowed += limit.allow("switch-screen", suffix) ? 1 : 0;
  EXPECT_EQ(allowed, 1);
  EXPECT_EQ(suffix, "");
  EXPECT_TRUE(limit.allow("nack", suffix)) << "kinds are limited apart";
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  ASSERT_TRUE(limit.allow("switch-screen", suffix));
  EXPECT_EQ(suffix, " suppressed=9999");
  // A viewer naming endless kinds shares one limit past kMaxKinds.
  allowed = 0;
  for (int i = 0; i < 10000; ++i) {
    allowed += limit.allow("kind-" + std::to_string(i), suffix) ? 1 : 0;
  }
  EXPECT_LE(allowed, static_cast<int>(ViewerLogLimit::kMaxKinds) + 1);
}

}  // namespace
}  // namespace quendix::service
