// The resolution manager on RandR of a private Xvfb (1920 x 1080 with 1280 x 720 and 1600 x 900
// added): a viewer's 1366 x 768 gets 1280 x 720, the restore brings 1920 x 1080 back.
#include <gtest/gtest.h>

#include <string>

#include "PrivateXvfb.h"
#include "host_capture/ResManager.h"
#include "platform/DisplayModes.h"
#include "platform/RandrModes.h"

namespace quendix::host {
namespace {

TEST(ResManagerXvfbTest, MatchAndRestore) {
  quendix::testing::PrivateXvfb xvfb(1920, 1080);
  // An empty name means that no server came up. The test then skips, as it does without RandR or
  // without the extra modes, so a machine lacking them does not report a failure.
  if (xvfb.name().empty()) GTEST_SKIP() << "no Xvfb";
  std::string error;
  auto modes = platform::openRandrDisplayModes(xvfb.name(), error);
  if (!modes) GTEST_SKIP() << "no RandR on this Xvfb: " << error;
  // Without these smaller modes the match would have nothing to switch to. Of the two, 1600 x 900
  // is too wide for 1366 x 768.
  if (!quendix::testing::addRandrMode(xvfb.name(), 1280, 720) ||
      !quendix::testing::addRandrMode(xvfb.name(), 1600, 900)) {
    GTEST_SKIP() << "this Xvfb does not take new modes";
  }
  ResManager manager(std::move(modes));

  const ResolutionResult applied = manager.applyMatch(0, 0, 1920, 1080, 1366, 768);
  ASSERT_EQ(applied.entries.size(), 1u);
  EXPECT_EQ(applied.aggregate, "applied");
  EXPECT_EQ(applied.entries[0].finalWidth, 1280u);
  EXPECT_EQ(applied.entries[0].finalHeight, 720u);
  // Asking for the displays again checks the server's state, not just what the result claims.
  auto now = manager.enumerateDisplays();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].width, 1280u);
  EXPECT_EQ(now[0].height, 720u);

  const ResolutionResult restored = manager.restoreAll();
  ASSERT_EQ(restored.entries.size(), 1u);
  EXPECT_EQ(restored.aggregate, "restored");
  // The size really moved back, so the entry must report a change as well as success.
  EXPECT_TRUE(restored.entries[0].changed);
  now = manager.enumerateDisplays();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].width, 1920u);
  EXPECT_EQ(now[0].height, 1080u);
}

}  // namespace
}  // namespace quendix::host
