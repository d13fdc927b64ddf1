#include <gtest/gtest.h>

#include <memory>

#include "CursorTestSupport.h"
#include "viewer/CursorRoute.h"

namespace quendix::viewer {
namespace {

TEST(CursorRoute, FiftyMovesWhileTheWindowIsBusyPostOneTask) {
  int sessionA = 0, sessionB = 0;
  int posts = 0;
  auto other = std::make_shared<SubViewerCursor>(&sessionB, 1);
  auto mine = std::make_shared<SubViewerCursor>(&sessionA, 1);
  mine->hasWindow = true;
  mine->postCursorMoved = [&] {
    ++posts;
    return true;
  };
  other->hasWindow = true;
  other->postCursorMoved = [] {
    ADD_FAILURE() << "another session's window";
    return true;
  };
  const SubViewerCursorList all = {other, mine};
  for (int i = 0; i < 50; ++i) cursorRoute(&sessionA, 0, all, 100 + i, 200, true, 1);
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(mine->x.load(), 149);
  EXPECT_TRUE(mine->visible.load());
  mine->cursorMoved = false;  // the render thread took it
  cursorRoute(&sessionA, 0, all, 1, 2, false, 1);
  EXPECT_EQ(posts, 2);
  // The active display and displays without a SubViewer are left alone.
  mine->cursorMoved = false;
  EXPECT_FALSE(cursorRoute(&sessionA, 1, all, 5, 5, true, 1));
  EXPECT_FALSE(cursorRoute(&sessionA, 0, all, 5, 5, true, 2));
  EXPECT_EQ(posts, 2);
  // A refused post leaves the flag clear for the next move.
  mine->postCursorMoved = [&] {
    ++posts;
    return false;
  };
  cursorRoute(&sessionA, 0, all, 7, 7, true, 1);
  cursorRoute(&sessionA, 0, all, 8, 8, true, 1);
  EXPECT_EQ(posts, 4);
  EXPECT_FALSE(mine->cursorMoved.load());
}

TEST(CursorRoute, EverySixtiethCallLogs) {
  test::CursorLogCapture log;
  int session = 0;
  // Align the process-wide counter first.
  for (int i = 0; i < kCursorRouteLogEvery && log.count("CursorRoute:") == 0; ++i) {
    cursorRoute(&session, 0, {}, 0, 0, true, 0);
  }
  ASSERT_EQ(log.count("CursorRoute:"), 1);
  for (int i = 0; i < 59; ++i) cursorRoute(&session, 0, {}, 3, 4, true, 2);
  EXPECT_EQ(log.count("CursorRoute:"), 1);
  cursorRoute(&session, -1, {}, 3, 4, true, 2);
  EXPECT_EQ(log.count("CursorRoute: di=2 activeIdx=-1 x=3 y=4 vis=1 svMatch=0 ownedCount=0 "
                      "totalCount=0"),
            1);
}

TEST(CursorRepaintRegistry, OnePendingPostPerWindow) {
  CursorRepaintRegistry registry;
  int main = 0, sub1 = 0, sub2 = 0;
  registry.setMainPoster([&] {
    ++main;
    return true;
  });
  registry.registerSubViewerWindow(1, [&] {
    ++sub1;
    return true;
  });
  registry.registerSubViewerWindow(2, [&] {
    ++sub2;
    return true;
  });
  for (int i = 0; i < 100; ++i) registry.requestRepaint();
  EXPECT_EQ(main, 1);
  EXPECT_EQ(sub1, 1);
  EXPECT_EQ(sub2, 1);
  registry.clearSubViewerRepaintPending(2);
  registry.requestRepaintForDisplay(2, 0);
  registry.requestRepaintForDisplay(1, 0);  // still pending
  registry.requestRepaintForDisplay(-1, 0);
  registry.requestRepaintForDisplay(5, 0);  // no window, not active: nothing
  EXPECT_EQ(sub2, 2);
  EXPECT_EQ(sub1, 1);
  registry.clearRepaintPending();
  registry.requestRepaintForDisplay(0, 0);  // the active display: the viewer window only
  EXPECT_EQ(main, 2);
  EXPECT_EQ(sub1, 1);
  // Registering again clears the flag; unregistering ends the posts.
  registry.registerSubViewerWindow(1, [&] {
    ++sub1;
    return true;
  });
  registry.requestRepaintForDisplay(1, 0);
  EXPECT_EQ(sub1, 2);
  registry.unregisterSubViewerWindows(1);
  registry.clearSubViewerRepaintPending(1);
  registry.requestRepaint();
  EXPECT_EQ(sub1, 2);
  // A refused post does not leave the window deaf.
  registry.setMainPoster([&] {
    ++main;
    return false;
  });
  registry.requestRepaint();
  registry.requestRepaint();
  EXPECT_EQ(main, 4);
}

}  // namespace
}  // namespace quendix::viewer
