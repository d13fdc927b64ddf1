// One quendix-service for each user: a second start with the same runtime folder says that
// another service runs and ends, without a ROOM line for a room it never got; the first one
// keeps its room and stops as usual.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/ServiceSupport.h"
#include "e2e/ServiceViewerSupport.h"
#include "net/support/SignalProcess.h"

namespace quendix::service {
namespace {

using namespace std::chrono_literals;

// A ceiling for what must come, never a time it must come within.
constexpr std::chrono::milliseconds kCeiling = 120s;

TEST(ServiceInstanceTest, ASecondServiceOfTheSameUserSaysSoAndEndsWithoutARoom) {
  test::HighXvfb xvfb{320, 240};
  if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  // A short resume grace: the stopped first service's room lapses soon after it is gone.
  quendix::test::SignalProcess signal{{"--resume-grace-ms", "1000"}};
  ASSERT_TRUE(signal.ok()) << "quendix-signal did not start";
  test::TempDir home;
  ASSERT_FALSE(home.path().empty());
  const std::vector<std::string> args = {"--signal", signal.url(), "--display",       xvfb.name(),
                                         "--stun",   "none",       "--local-address", "127.0.0.1"};

  test::ServiceProcess first(QX_SERVICE, args, home.path(), xvfb.name(), test::serviceEnv());
  const std::string room = first.waitRoom(kCeiling);
  ASSERT_EQ(room.size(), 9u) << "the first service registered no room";

  test::ServiceProcess second(QX_SERVICE, args, home.path(), xvfb.name(), test::serviceEnv());
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.waitExit(kCeiling), 1) << "the second service did not refuse its start";
  // Its output has ended: what it printed is read at once.
  EXPECT_EQ(second.waitRoom(kCeiling), "") << "the second service printed a ROOM line";
  const std::string said =
      "Start refused: another quendix-service is already running for this "
      "user (it holds " +
      home.path() + "/run/quendix/instance.lock)";
  EXPECT_NE(test::serviceLog().find(said), std::string::npos) << "no line: " << said;

  // The first one goes on, and stops as it always does.
  EXPECT_EQ(first.waitExit(10ms), -1) << "the first service ended";
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(first.terminate(kCeiling, elapsed), 0);

  // Once it is gone, the next start is the only one again and gets the room.
  test::ServiceProcess next(QX_SERVICE, args, home.path(), xvfb.name(), test::serviceEnv());
  EXPECT_EQ(next.waitRoom(kCeiling), room);
  EXPECT_EQ(next.terminate(kCeiling, elapsed), 0);
}

}  // namespace
}  // namespace quendix::service
