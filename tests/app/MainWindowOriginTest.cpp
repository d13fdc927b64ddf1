#include <gtest/gtest.h>

#include "app/MainWindow.h"
#include "app/ProcessEntry.h"

namespace quendix::app {
namespace {

TEST(MainWindowOriginTest, CentresTruncatingTowardZero) {
  struct Case {
    int screenWidth, screenHeight, x, y;
  };
  const Case cases[] = {
      {1920, 1080, 460, 140}, {1001, 801, 0, 0},
      {800, 600, -100, -100},  // narrower than the window: a negative origin
      {801, 799, -99, 0},      // -199 / 2 and -1 / 2 truncate toward zero
      {0, 0, -500, -400},      // an unknown screen size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.screenWidth) + "x" + std::to_string(c.screenHeight));
    WindowOrigin origin =
        centredOrigin(c.screenWidth, c.screenHeight, MainWindow::kWidth, MainWindow::kHeight);
    EXPECT_EQ(origin.x, c.x);
    EXPECT_EQ(origin.y, c.y);
  }
}

}  // namespace
}  // namespace quendix::app
