/*
 * Pins the JSON text of a NACK message and the rule that marks a request for a whole frame. The
 * text is compared as one string, so key order and spacing count as much as the values.
 */
#include <gtest/gtest.h>

#include "receiver/NackMessage.h"

namespace quendix::viewer {
namespace {

TEST(NackMessage, BytesForBytes) {
  struct Case {
    const char* name;
    uint16_t seq;
    std::vector<int32_t> data, fec;
    // -1 leaves displayIndex out, while 0 is written like every other index.
    int display;
    const char* json;
  };
  const Case cases[] = {
      {"main display has no displayIndex",
       65535,
       {1, 3},
       {0},
       -1,
       R"({"dataIndices":[1,3],"fecIndices":[0],"frameSeq":65535,"type":"nack"})"},
      {"further display",
       7,
       {0},
       {},
       2,
       R"({"dataIndices":[0],"displayIndex":2,"fecIndices":[],"frameSeq":7,"type":"nack"})"},
      {"display 0 is named",
       0,
       {},
       {4},
       0,
       R"({"dataIndices":[],"displayIndex":0,"fecIndices":[4],"frameSeq":0,"type":"nack"})"},
      {"whole frame",
       300,
       {-1},
       {-1},
       -1,
       R"({"dataIndices":[-1],"fecIndices":[-1],"frameSeq":300,"type":"nack"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nackMessageJson(c.seq, c.data, c.fec, c.display), c.json);
  }
}

TEST(NackMessage, WholeFrameOnlyWhenBothListsAreMinusOne) {
  EXPECT_TRUE(isWholeFrameNack({-1}, {-1}));
  // A -1 in one list alone, or next to another index as in {-1, 2}, does not ask for the whole
  // frame.
  EXPECT_FALSE(isWholeFrameNack({-1}, {}));
  EXPECT_FALSE(isWholeFrameNack({-1, 2}, {-1}));
  EXPECT_FALSE(isWholeFrameNack({0}, {-1}));
}

}  // namespace
}  // namespace quendix::viewer
