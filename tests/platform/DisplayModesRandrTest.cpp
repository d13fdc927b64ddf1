// The RandR display modes on a private Xvfb: list, set a mode added by the fixture, restore.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "PrivateXvfb.h"
#include "platform/DisplayModes.h"
#include "platform/RandrModes.h"
#include "platform/capture/DisplayEnumerator.h"

namespace quendix::platform {
namespace {

// Both sides must match exactly; refresh rates play no part.
bool offers(const DisplayOutput& o, uint32_t w, uint32_t h) {
  for (const auto& m : o.modes) {
    if (m.width == w && m.height == h) return true;
  }
  return false;
}

TEST(DisplayModesRandrTest, ListSetAndRestore) {
  quendix::testing::PrivateXvfb xvfb(1920, 1080);
  // A skip returns from the test at once, so the steps below can count on a running server.
  if (xvfb.name().empty()) GTEST_SKIP() << "no Xvfb";
  std::string error;
  auto modes = openRandrDisplayModes(xvfb.name(), error);
  if (!modes) GTEST_SKIP() << "no RandR on this Xvfb: " << error;
  // Both sizes are added before the first enumerate, so the list read below already has to contain
  // them.
  if (!quendix::testing::addRandrMode(xvfb.name(), 1280, 720) ||
      !quendix::testing::addRandrMode(xvfb.name(), 1600, 900)) {
    GTEST_SKIP() << "this Xvfb does not take new modes";
  }

  auto outputs = modes->enumerate();
  ASSERT_EQ(outputs.size(), 1u);
  // A copy, because outputs is assigned anew in the loop while the name is still needed.
  const std::string name = outputs[0].name;
  EXPECT_EQ(outputs[0].width, 1920u);
  EXPECT_EQ(outputs[0].height, 1080u);
  EXPECT_EQ(outputs[0].x, 0);
  EXPECT_TRUE(offers(outputs[0], 1920, 1080));
  EXPECT_TRUE(offers(outputs[0], 1280, 720));
  EXPECT_TRUE(offers(outputs[0], 1600, 900));

  // Nothing offered, nothing staged; an unknown output neither.
  EXPECT_EQ(modes->stage(name, 1366, 768), DisplayModes::kBadMode);
  EXPECT_EQ(modes->stage("no-such-output", 1280, 720), DisplayModes::kNoSuchOutput);

  // Reads the size back through a different class, so a commit that only updated its own records
  // would be caught. DISPLAY is set before the enumerator is created to point it at the private
  // server. An empty list gives 0 x 0, which matches none of the sizes.
  const auto rootSize = [&] {
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    auto list = DisplayEnumerator::create()->list();
    return list.empty() ? std::pair<int, int>{0, 0}
                        : std::pair<int, int>{list[0].width, list[0].height};
  };
  // Ends on the starting size, which is the restore step; the final check of 1920 relies on that
  // order.
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1280, 720}, {1600, 900}, {1920, 1080}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // Staging only has to accept the mode; the new size is checked after the commit.
    ASSERT_EQ(modes->stage(name, w, h), DisplayModes::kOk);
    EXPECT_TRUE(modes->commit());
    outputs = modes->enumerate();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].width, w);
    EXPECT_EQ(outputs[0].height, h);
    EXPECT_EQ(rootSize(), (std::pair<int, int>{static_cast<int>(w), static_cast<int>(h)}));
  }
  // A commit with nothing staged changes nothing.
  EXPECT_TRUE(modes->commit());
  EXPECT_EQ(modes->enumerate()[0].width, 1920u);
}

TEST(DisplayModesRandrTest, NoDisplay) {
  std::string error;
  // No server is expected at this number, so opening must return null and also fill in the reason.
  EXPECT_EQ(openRandrDisplayModes(":4095", error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace quendix::platform
