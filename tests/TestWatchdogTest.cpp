// The test programs' watchdog: a test that hangs has every thread's stack written, naming the
// blocked call, and its program ends before ctest's time-out would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Blocks for good on a mutex its caller holds (noinline: its name must be in the stack).
__attribute__((noinline)) void waitsForAMutexItsCallerHolds(std::mutex& held) {
  std::lock_guard lock(held);
  asm volatile("");
}

// Not in the default run: QUENDIX_WATCHDOG_HANG=1 makes it hang until its watchdog ends it.
TEST(TestWatchdogTest, HangsUntilTheWatchdogEndsIt) {
  const char* hang = std::getenv("QUENDIX_WATCHDOG_HANG");
  if (hang == nullptr || std::string(hang) != "1") GTEST_SKIP() << "QUENDIX_WATCHDOG_HANG=1 hangs";
  std::mutex held;
  std::lock_guard lock(held);
  std::thread blocked([&] { waitsForAMutexItsCallerHolds(held); });
  blocked.join();
}

struct ChildRun {
  std::string output;
  int status = -1;
  bool ended = false;
};

// This program with the hanging test and a 2 s bound, its output collected until it ends or
// `limit` passes.
ChildRun runHangingTest(std::chrono::seconds limit) {
  ChildRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::string filter = "--gtest_filter=TestWatchdogTest.HangsUntilTheWatchdogEndsIt";
  const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
  std::vector<std::string> env = {"QUENDIX_WATCHDOG_HANG=1", "QUENDIX_TEST_WATCHDOG_S=2"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("QUENDIX_WATCHDOG_HANG=", 0) != 0 &&
        entry.rfind("QUENDIX_TEST_WATCHDOG_S=", 0) != 0) {
      env.push_back(entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // every writer gone: the program ended
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Its output may close a moment before it can be reaped.
  for (int i = 0; i < 200 && !run.ended; ++i) {
    run.ended = waitpid(pid, &run.status, WNOHANG) == pid;
    if (!run.ended) std::this_thread::sleep_for(50ms);
  }
  if (!run.ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &run.status, 0);
  }
  return run;
}

TEST(TestWatchdogTest, AHangingTestHasEveryThreadsStackWrittenBeforeItsProgramEnds) {
  const auto started = std::chrono::steady_clock::now();
  // The watchdog ends the program a few seconds after its bound, once the stacks are written.
  const ChildRun run = runHangingTest(120s);
  ASSERT_TRUE(run.ended) << run.output;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 124) << run.status;
  EXPECT_NE(run.output.find("[ WATCHDOG ] TestWatchdogTest.HangsUntilTheWatchdogEndsIt ran past "
                            "its bound of 2 s"),
            std::string::npos)
      << run.output;
  // The blocked call and the test's own thread waiting for it.
  EXPECT_NE(run.output.find("waitsForAMutexItsCallerHolds"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("TestWatchdogTest_HangsUntilTheWatchdogEndsIt_Test::TestBody"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("[ WATCHDOG ] the program ends here"), std::string::npos);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
