// The native pointer built from what a host claims: a tiny screen and any cursor shape give a
// small raster, and a failed build on the GUI thread keeps the last good pointer.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <vector>

#include "viewer/ViewerController.h"
#include "viewer_windows/RemoteCursor.h"

namespace quendix::viewer_windows {
namespace {

using platform::gui::NativeCursor;
using platform::gui::SystemCursor;

class SizedCursor final : public NativeCursor {
 public:
  SizedCursor(int w, int h, int hx, int hy) : NativeCursor(w, h, hx, hy) {}
  void* native() const override { return nullptr; }
};

// Records the image sizes it is asked for; can be told to fail as an allocation would.
class RecordingFactory final : public platform::gui::CursorFactory {
 public:
  std::shared_ptr<NativeCursor> system(SystemCursor) override {
    return std::make_shared<SizedCursor>(1, 1, 0, 0);
  }
  std::shared_ptr<NativeCursor> fromPremultipliedBgra(const uint8_t*, int width, int height, int,
                                                      int hotX, int hotY) override {
    sizes.emplace_back(width, height);
    if (throwBadAlloc) throw std::bad_alloc();
    return std::make_shared<SizedCursor>(width, height, hotX, hotY);
  }
  std::vector<std::pair<int, int>> sizes;
  bool throwBadAlloc = false;
};

viewer::CommittedCursorShape shape(uint32_t side, uint64_t revision) {
  viewer::CommittedCursorShape s;
  s.revision = revision;
  s.width = s.height = side;
  s.pixels.assign(size_t(side) * side * 4, 0x7F);
  return s;
}

TEST(CursorTrust, TinyScreenClaimGivesASmallPointer) {
  viewer::ViewerController controller;
  auto& messages = controller.controlMessages();
  messages.handle({{"type", "screen-info"}, {"width", 1}, {"height", 1}});
  RecordingFactory factory;
  NativeCursorCache cache(factory, "native-cursor-main");
  for (const uint32_t side : {512u, 32u}) {
    SCOPED_TRACE(side);
    ASSERT_TRUE(messages.topology().commitCursorShape(0, shape(side, side)));
    const auto cursor = nativeCursorForMain(controller, cache, 1920, 1080);
    ASSERT_TRUE(cursor);
    ASSERT_FALSE(factory.sizes.empty());
    EXPECT_LE(factory.sizes.back().first, viewer::kMaxCursorRasterSide);
    EXPECT_LE(factory.sizes.back().second, viewer::kMaxCursorRasterSide);
  }
}

TEST(CursorTrust, AllocationFailureKeepsTheLastGoodPointer) {
  RecordingFactory factory;
  NativeCursorCache cache(factory, "native-cursor-sub");
  const viewer::CommittedCursorShape first = shape(32, 1);
  const auto good = cache.cursorFor(true, std::nullopt, 1, &first, 1920, 1080, 1920, 1080);
  ASSERT_TRUE(good);
  factory.throwBadAlloc = true;
  const viewer::CommittedCursorShape second = shape(64, 2);
  std::shared_ptr<NativeCursor> after;
  EXPECT_NO_THROW(after = cache.cursorFor(true, std::nullopt, 1, &second, 1920, 1080, 1920, 1080));
  EXPECT_EQ(after, good);
}

}  // namespace
}  // namespace quendix::viewer_windows
