/*
 * Checks the scripted fake of screen capture and the choice of the primary display, with no real
 * display involved. Frames pushed into a shared FakeScreenSource come back through the duplication
 * object its factory opens, while the source counts the calls. The second test marks the primary
 * among overlapping displays and swaps a fake enumerator's list.
 */
#include <gtest/gtest.h>

#include "platform/fake/FakeDisplayEnumerator.h"
#include "platform/fake/FakeScreenDuplication.h"

namespace quendix::platform {
namespace {

TEST(FakeScreenDuplicationTest, PlaysTheScriptInOrderThenTimesOut) {
  auto source = std::make_shared<FakeScreenSource>(8, 4);
  // One failed open is armed, so the first factory call returns null with a reason and the second
  // succeeds; both count, hence two opens below.
  source->failOpens(1);
  ScreenDuplicationFactory factory = FakeScreenSource::factory(source);
  std::string err;
  EXPECT_EQ(factory(MonitorDesc{}, err), nullptr);
  EXPECT_FALSE(err.empty());
  auto dup = factory(MonitorDesc{}, err);
  ASSERT_NE(dup, nullptr);

  FakeFrame content;
  content.info.lastPresentTime = 5;
  content.dirty = {{1, 1, 3, 2}};
  content.image = FakeScreenSource::solid(8, 4, 1, 2, 3);
  source->push(content);
  FakeFrame lost;
  lost.status = AcquireStatus::kAccessLost;
  source->push(lost);
  int hooked = 0;
  // The hook gets the timeout of each acquire, also of the lost and the timed-out one: 2 + 1 + 1 =
  // 4.
  source->onAcquire([&](int ms) { hooked += ms; });

  FrameInfo info;
  ASSERT_EQ(dup->acquire(2, info), AcquireStatus::kOk);
  EXPECT_EQ(info.lastPresentTime, 5);
  std::vector<Rect> rects;
  ASSERT_TRUE(dup->dirtyRects(rects));
  ASSERT_EQ(rects.size(), 1U);
  EXPECT_EQ(rects[0].right, 3);
  std::vector<uint8_t> shape;
  PointerShapeInfo shapeInfo;
  EXPECT_FALSE(dup->pointerShape(shape, shapeInfo));  // none announced
  BgraImage image;
  ASSERT_TRUE(dup->copyImage(image));
  EXPECT_EQ(image.pixels[2], 3);
  dup->releaseFrame();
  EXPECT_FALSE(dup->copyImage(image));  // nothing held

  EXPECT_EQ(dup->acquire(1, info), AcquireStatus::kAccessLost);
  EXPECT_EQ(dup->acquire(1, info), AcquireStatus::kTimeout);
  const FakeScreenSource::Counters c = source->counters();
  EXPECT_EQ(c.opens, 2);
  EXPECT_EQ(c.acquires, 3);
  EXPECT_EQ(c.timeouts, 1);
  EXPECT_EQ(c.lastTimeoutMs, 1);
  EXPECT_EQ(hooked, 4);
}

TEST(DisplayEnumeratorTest, PrimaryIsTheDisplayContainingTheOrigin) {
  std::vector<MonitorDesc> displays = {
      {1920, 0, 1280, 1024, "right", true},
      {-100, -50, 1920, 1080, "main", false},
      {0, 0, 800, 600, "overlap", false},
  };
  // The flag preset on "right" must be cleared. "main" spans x from -100 to 1820, so it contains
  // (0, 0) without starting there.
  markPrimaryDisplay(displays);
  EXPECT_FALSE(displays[0].isPrimary);
  EXPECT_TRUE(displays[1].isPrimary);
  EXPECT_FALSE(displays[2].isPrimary);  // only the first one that contains it

  FakeDisplayEnumerator fake(displays);
  EXPECT_EQ(fake.list().size(), 3U);
  fake.set({});
  EXPECT_TRUE(fake.list().empty());
  EXPECT_EQ(fake.calls(), 2);
}

}  // namespace
}  // namespace quendix::platform
