// The content classifier: averages, the one-second hold and the adoption reasons, as a table of
// pass sequences 500 ms apart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "host_capture/ContentClass.h"

namespace quendix::host {
namespace {

// Averages are compared as text with four decimals, so the last bits of float arithmetic cannot
// fail a row.
std::string fixed4(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", static_cast<double>(v));
  return text;
}

struct Adoption {
  size_t pass;  // index of the pass that adopts
  uint8_t newClass;
  const char* reason;
};

// The loop reads `averages` by the index of `fractions`, so both need the same length, and
// `adoptions` must be in pass order.
struct Case {
  const char* name;
  ContentClassState start;
  std::vector<float> fractions;
  std::vector<const char*> averages;  // "%.4f" after each pass
  std::vector<Adoption> adoptions;    // every pass with `changed`
};

// With `averageStarted` set, the next fraction is blended into the average of 0, so 1.0 gives 0.4.
// A default state takes its first fraction whole.
ContentClassState settledText() {
  ContentClassState s;
  s.contentClass = kContentText;
  s.candidateClass = kContentText;
  s.averageStarted = true;
  s.dirtyAverage = 0;
  return s;
}

TEST(ContentClassTest, PassSequences) {
  // Each later average is 0.6 of the old one plus 0.4 of the fraction. In the burst row, 0.4 makes
  // motion the candidate at 500 ms, 0.24 replaces it with mixed at 1000 ms, and mixed is adopted
  // at 2000 ms, pass 3. The average falls below 0.05 at 3000 ms, so text follows at 4000 ms, pass
  // 7.
  const std::vector<Case> cases = {
      {"steady low fraction becomes text at the third pass",
       {},
       {0.02f, 0.02f, 0.02f, 0.02f},
       {"0.0200", "0.0200", "0.0200", "0.0200"},
       {{2, kContentText, "low-dirty-sustained"}}},
      {"burst then still: motion candidate, mixed adopted, then text",
       settledText(),
       {1.0f, 0, 0, 0, 0, 0, 0, 0},
       {"0.4000", "0.2400", "0.1440", "0.0864", "0.0518", "0.0311", "0.0187", "0.0112"},
       {{3, kContentMixed, "mid-dirty-sustained"}, {7, kContentText, "low-dirty-sustained"}}},
      {"steady motion",
       {},
       {0.9f, 0.9f, 0.9f},
       {"0.9000", "0.9000", "0.9000"},
       {{2, kContentMotion, "high-dirty-sustained"}}},
      {"exactly 0.05 and exactly 0.3 are mixed",
       {},
       {0.05f, 0.05f, 0.05f},
       {"0.0500", "0.0500", "0.0500"},
       {}},
      {"exactly 0.3 is mixed", {}, {0.3f, 0.3f, 0.3f}, {"0.3000", "0.3000", "0.3000"}, {}},
      {"fractions outside 0..1 are clamped", {}, {-1.0f, 2.0f}, {"0.0000", "0.4000"}, {}},
      {"a NaN fraction counts as 0",
       {},
       {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f},
       {"0.0000", "0.0000", "0.0000"},
       {{2, kContentText, "low-dirty-sustained"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentClassState state = c.start;
    size_t next = 0;
    for (size_t i = 0; i < c.fractions.size(); ++i) {
      // Read before the call, which updates `state` in place.
      const uint8_t before = state.contentClass;
      // Times start at 500 rather than 0, because a `candidateSinceMs` of 0 is what the checks
      // read as no candidate waiting.
      const ContentClassResult r =
          classifyContent(state, {c.fractions[i], 500 * static_cast<int64_t>(i + 1)});
      EXPECT_EQ(fixed4(r.avgDirty), c.averages[i]) << "pass " << i;
      EXPECT_EQ(r.oldClass, before);
      if (next < c.adoptions.size() && c.adoptions[next].pass == i) {
        EXPECT_TRUE(r.changed) << "pass " << i;
        EXPECT_EQ(r.newClass, c.adoptions[next].newClass);
        EXPECT_STREQ(r.reason, c.adoptions[next].reason);
        EXPECT_EQ(state.candidateSinceMs, 0);
        ++next;
      } else {
        EXPECT_FALSE(r.changed) << "pass " << i;
        EXPECT_STREQ(r.reason, "");
        EXPECT_EQ(r.newClass, before);
      }
    }
    // Catches a table row whose adoption is out of order or lies past the last pass, which the
    // loop would otherwise skip silently.
    EXPECT_EQ(next, c.adoptions.size());
  }
}

TEST(ContentClassTest, ReturnToCurrentClassSettles) {
  ContentClassState state = settledText();
  classifyContent(state, {1.0f, 500});  // motion pending
  EXPECT_EQ(state.candidateClass, kContentMotion);
  EXPECT_EQ(state.candidateSinceMs, 500);
  // Without this reset the still pass would only lower the average from 0.4 to 0.24, which is
  // mixed and not the current class.
  state.dirtyAverage = 0;
  classifyContent(state, {0.0f, 1000});  // back to text
  EXPECT_EQ(state.candidateClass, kContentText);
  EXPECT_EQ(state.candidateSinceMs, 0);
}

// The capture's average stands still once the screen sends no new images: a pass whose content
// counter did not move counts as no change, one whose counter moved takes the average.
TEST(ContentClassTest, AStandingContentCounterCountsAsStill) {
  ContentClassState state;
  const float standing = 0.9f;  // the capture's last average, never lowered by a still screen
  struct Pass {
    uint64_t contentSeq;
    const char* average;
    // The class expected after the pass. Mixed becomes the candidate at 0.1944 and is adopted two
    // passes later, at 0.0700. The last row gives 0.6 * 0.0151 + 0.4 * 0.9 = 0.3691, above the
    // motion limit, yet text stays because motion has only begun its hold.
    uint8_t cls;
  } passes[] = {
      {5, "0.9000", kContentMixed},  {9, "0.9000", kContentMixed},
      {14, "0.9000", kContentMotion}, {14, "0.5400", kContentMotion},
      {14, "0.3240", kContentMotion}, {14, "0.1944", kContentMotion},
      {14, "0.1166", kContentMotion}, {14, "0.0700", kContentMixed},
      {14, "0.0420", kContentMixed}, {14, "0.0252", kContentMixed},
      {14, "0.0151", kContentText},  {20, "0.3691", kContentText},
  };
  int64_t now = 0;
  for (const Pass& p : passes) {
    now += 500;
    SCOPED_TRACE(now);
    const ContentClassResult r = classifyCapture(state, standing, p.contentSeq, now);
    EXPECT_EQ(fixed4(r.avgDirty), p.average);
    EXPECT_EQ(state.contentClass, p.cls);
  }
}

// Literal numbers pin the codes themselves, and a code outside the three known ones gives "?"
// rather than a null pointer.
TEST(ContentClassTest, Names) {
  EXPECT_STREQ(contentClassName(0), "mixed");
  EXPECT_STREQ(contentClassName(1), "text");
  EXPECT_STREQ(contentClassName(2), "motion");
  EXPECT_STREQ(contentClassName(3), "?");
  EXPECT_STREQ(contentClassName(255), "?");
}

}  // namespace
}  // namespace quendix::host
