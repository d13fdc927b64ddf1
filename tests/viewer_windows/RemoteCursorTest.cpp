#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "viewer_windows/RemoteCursor.h"

namespace quendix::viewer_windows {
namespace {

using platform::gui::NativeCursor;
using platform::gui::SystemCursor;

class FakeCursor final : public NativeCursor {
 public:
  FakeCursor(int w, int h, int hx, int hy, std::vector<uint8_t> px)
      : NativeCursor(w, h, hx, hy), pixels(std::move(px)) {}
  void* native() const override { return nullptr; }
  std::vector<uint8_t> pixels;
};

// Counts what it is asked to make; can be told to refuse images.
class CountingFactory final : public platform::gui::CursorFactory {
 public:
  std::shared_ptr<NativeCursor> system(SystemCursor kind) override {
    ++systemCalls;
    lastSystem = kind;
    auto& slot = systems[static_cast<int>(kind)];
    if (!slot) slot = std::make_shared<FakeCursor>(1, 1, 0, 0, std::vector<uint8_t>{});
    return slot;
  }
  std::shared_ptr<NativeCursor> fromPremultipliedBgra(const uint8_t* pixels, int width, int height,
                                                      int stride, int hotX, int hotY) override {
    ++imageCalls;
    if (refuse) return nullptr;
    return std::make_shared<FakeCursor>(
        width, height, hotX, hotY, std::vector<uint8_t>(pixels, pixels + size_t(stride) * height));
  }
  int systemCalls = 0;
  int imageCalls = 0;
  bool refuse = false;
  SystemCursor lastSystem = SystemCursor::Arrow;
  std::shared_ptr<NativeCursor> systems[platform::gui::kSystemCursorCount];
};

viewer::CommittedCursorShape shape32(uint64_t revision) {
  viewer::CommittedCursorShape s;
  s.revision = revision;
  s.width = s.height = 32;
  s.hotspotX = 10;
  s.hotspotY = 5;
  s.pixels.assign(32 * 32 * 4, 0);
  for (size_t i = 0; i < s.pixels.size(); i += 4) {
    s.pixels[i] = 200, s.pixels[i + 1] = 100, s.pixels[i + 2] = 50, s.pixels[i + 3] = 128;
  }
  return s;
}

TEST(NativeCursorCache, BuildsOncePerKeyAndKeepsTheLastGood) {
  CountingFactory factory;
  NativeCursorCache cache(factory, "native-cursor-sub");
  const auto shape = shape32(3);
  auto first = cache.cursorFor(true, std::nullopt, 1, &shape, 1920, 1080, 960, 540);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 16);
  EXPECT_EQ(first->height(), 16);
  EXPECT_EQ(first->hotX(), 5);
  EXPECT_EQ(first->hotY(), 3);
  const auto& px = static_cast<FakeCursor&>(*first).pixels;
  EXPECT_EQ((std::vector<uint8_t>(px.begin(), px.begin() + 4)),
            (std::vector<uint8_t>{100, 50, 25, 128}));
  // Same key: the cached one; kind 14 ("custom") and 0 take the image path too.
  EXPECT_EQ(cache.cursorFor(true, uint8_t{14}, 1, &shape, 1920, 1080, 960, 540), first);
  EXPECT_EQ(cache.cursorFor(true, uint8_t{0}, 1, &shape, 1920, 1080, 960, 540), first);
  EXPECT_EQ(factory.imageCalls, 1);
  // A changed render or remote size or revision makes a new one.
  auto second = cache.cursorFor(true, std::nullopt, 1, &shape, 1920, 1080, 1920, 1080);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->width(), 32);
  const auto newer = shape32(4);
  (void)cache.cursorFor(true, std::nullopt, 1, &newer, 1920, 1080, 1920, 1080);
  EXPECT_EQ(factory.imageCalls, 3);
  // Per display.
  (void)cache.cursorFor(true, std::nullopt, 2, &newer, 1920, 1080, 1920, 1080);
  EXPECT_EQ(factory.imageCalls, 4);
  // A refused creation keeps the last good cursor.
  factory.refuse = true;
  auto kept = cache.cursorFor(true, std::nullopt, 1, &newer, 1920, 1080, 100, 100);
  EXPECT_EQ(kept->width(), 32);
  cache.reset();
  EXPECT_FALSE(cache.cursorFor(true, std::nullopt, 1, &newer, 1920, 1080, 100, 100));
}

TEST(NativeCursorCache, PermissionAndKindsComeFirst) {
  CountingFactory factory;
  NativeCursorCache cache(factory, "native-cursor-main");
  const auto shape = shape32(3);
  // Without permission: the no-entry image, whatever the kind, made once.
  auto denied = cache.cursorFor(false, uint8_t{2}, 0, &shape, 1920, 1080, 960, 540);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->width(), 16);
  EXPECT_EQ(cache.cursorFor(false, std::nullopt, 0, nullptr, 0, 0, 0, 0), denied);
  EXPECT_EQ(factory.imageCalls, 1);
  struct Case {
    uint8_t kind;
    SystemCursor system;
  };
  for (const Case c :
       {Case{1, SystemCursor::Arrow}, Case{2, SystemCursor::IBeam}, Case{3, SystemCursor::Hand},
        Case{7, SystemCursor::SizeNesw}, Case{10, SystemCursor::SizeAll},
        Case{12, SystemCursor::WaitArrow}, Case{13, SystemCursor::No}}) {
    auto cursor = cache.cursorFor(true, c.kind, 0, &shape, 1920, 1080, 960, 540);
    EXPECT_EQ(cursor, factory.systems[static_cast<int>(c.system)]) << int(c.kind);
  }
  EXPECT_EQ(factory.imageCalls, 1);
  // Nothing to show: none.
  EXPECT_FALSE(cache.cursorFor(true, std::nullopt, 0, nullptr, 1920, 1080, 960, 540));
  auto empty = shape32(0);
  EXPECT_FALSE(cache.cursorFor(true, std::nullopt, 0, &empty, 1920, 1080, 960, 540));
  EXPECT_FALSE(cache.cursorFor(true, std::nullopt, 0, &shape, 1920, 1080, 0, 540));
  EXPECT_EQ(systemCursorForKind(0), std::nullopt);
  EXPECT_EQ(systemCursorForKind(14), std::nullopt);
  EXPECT_EQ(systemCursorForKind(200), std::nullopt);
}

}  // namespace
}  // namespace quendix::viewer_windows
