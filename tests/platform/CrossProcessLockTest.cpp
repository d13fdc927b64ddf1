/*
 * Tests a lock that is tied to a file path, both between two objects in one process and between a
 * parent and its forked child. Each test opens its own lock objects on a path in a fresh temporary
 * folder, so the tests do not block one another. A time-out of 0 serves as a probe that tells
 * whether the lock is free right now.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "TempDir.h"
#include "platform/CrossProcessLock.h"

namespace quendix::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class CrossProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    dir_ = temp_.path();
    path_ = (dir_ / "test.lock").string();
  }

  quendix::test::TempDir temp_{"quendix-lock"};
  fs::path dir_;
  std::string path_;
};

TEST_F(CrossProcessLockTest, TwoObjectsInOneProcessExcludeEachOther) {
  auto first = CrossProcessLock::open(path_);
  auto second = CrossProcessLock::open(path_);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->lock(milliseconds(0)));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(second->lock(milliseconds(30)));
  // A refused lock must have waited its full time-out, not given up at the first try.
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(30));

  // A waiter that is already polling gets the lock once it is released.
  bool obtained = false;
  std::thread waiter([&] { obtained = second->lock(milliseconds(10000)); });
  first->unlock();
  waiter.join();
  EXPECT_TRUE(obtained);
  // The lock belongs to the object, not to the thread: the waiter thread took it through second,
  // and this thread can release it through second.
  EXPECT_FALSE(first->lock(milliseconds(0)));
  second->unlock();
  EXPECT_TRUE(first->lock(milliseconds(0)));
}

TEST_F(CrossProcessLockTest, DeathOfTheHolderReleasesTheLock) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = CrossProcessLock::open(path_);
    char held = (lock && lock->lock(milliseconds(5000))) ? '1' : '0';
    // This byte tells the parent that the attempt is over; '0' reports a failure, so the parent
    // does not go on with a lock nobody holds.
    if (::write(ready[1], &held, 1) != 1) ::_exit(1);
    for (;;) ::pause();  // holds the lock until killed
  }
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, '1');
  ::close(ready[0]);
  ::close(ready[1]);

  auto lock = CrossProcessLock::open(path_);
  ASSERT_TRUE(lock);
  // Proves that the child really holds the lock, so that the success after the kill comes from its
  // death.
  EXPECT_FALSE(lock->lock(milliseconds(20)));
  ::kill(child, SIGKILL);
  int status = 0;
  // Once waitpid returns the child is gone and the system has closed its descriptors.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(lock->lock(milliseconds(5000)));
}

TEST_F(CrossProcessLockTest, OpenFailsWhenTheFolderIsMissing) {
  EXPECT_EQ(CrossProcessLock::open((dir_ / "missing" / "test.lock").string()), nullptr);
}

TEST_F(CrossProcessLockTest, GuardReleasesAndTreatsNoLockAsHeld) {
  auto first = CrossProcessLock::open(path_);
  auto second = CrossProcessLock::open(path_);
  ASSERT_TRUE(first && second);
  {
    CrossProcessLockGuard guard(first.get(), milliseconds(0));
    EXPECT_TRUE(guard.held());
    CrossProcessLockGuard refused(second.get(), milliseconds(0));
    EXPECT_FALSE(refused.held());
  }
  // Succeeds at once only if the first guard released the lock at the end of the block.
  EXPECT_TRUE(second->lock(milliseconds(0)));
  CrossProcessLockGuard none(nullptr, milliseconds(0));
  EXPECT_TRUE(none.held());
}

}  // namespace
}  // namespace quendix::platform
