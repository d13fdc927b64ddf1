// The main of every test program: gtest's, with the watchdog of TestWatchdog.h.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "TestWatchdog.h"

extern char** environ;

// The program's own bound; a program with a longer ctest time-out defines its own (strong)
// value, cmake/QuendixTest.cmake writes it.
extern "C" {
__attribute__((weak)) int quendix_test_watchdog_seconds = 270;
}

namespace quendix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: the watchdog's thread waits on it until the process ends.
struct WatchdogState {
  std::mutex mutex;
  std::condition_variable wake;
  Clock::time_point deadline;
  std::string what;
  int seconds = 0;

  void arm(std::string now) {
    {
      std::lock_guard lock(mutex);
      deadline = Clock::now() + std::chrono::seconds(seconds);
      what = std::move(now);
    }
    wake.notify_all();
  }
};

WatchdogState* state = nullptr;

void say(const std::string& line) {
  std::cout.flush();
  std::fflush(stdout);
  const std::string text = "[ WATCHDOG ] " + line + "\n";
  (void)!write(STDOUT_FILENO, text.data(), text.size());
}

class Listener final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    state->arm(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    state->arm(std::string("what follows ") + info.test_suite_name() + "." + info.name());
  }
};

void watch() {
  std::unique_lock lock(state->mutex);
  while (Clock::now() < state->deadline) state->wake.wait_until(lock, state->deadline);
  const std::string what = state->what;
  const int seconds = state->seconds;
  lock.unlock();
  say(what + " ran past its bound of " + std::to_string(seconds) +
      " s; the stack of every thread follows");
  if (!TestWatchdog::writeAllStacks(std::chrono::seconds(25))) {
    say("no stack tool ran (gdb or eu-stack)");
  }
  say("the program ends here");
  std::_Exit(124);
}

// Runs `argv` with this process's output; whether it exited 0 before `deadline` (past it, it
// is killed).
bool runTool(const char* const* argv, Clock::time_point deadline) {
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return false;
  }
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int TestWatchdog::boundSeconds(int defaultSeconds) {
  const char* text = std::getenv("QUENDIX_TEST_WATCHDOG_S");
  if (text == nullptr || *text == '\0') return defaultSeconds;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 1'000'000) return defaultSeconds;
  return static_cast<int>(value);
}

void TestWatchdog::install(int seconds) {
  if (seconds <= 0 || state != nullptr) return;
  state = new WatchdogState;
  state->seconds = seconds;
  state->arm("the program's start");
  ::testing::UnitTest::GetInstance()->listeners().Append(new Listener);
  std::thread(watch).detach();
}

bool TestWatchdog::writeAllStacks(std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Where a Yama policy lets only ancestors trace, the tool (a child) is let in explicitly.
  (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string pid = std::to_string(getpid());
  // eu-stack first: it names every frame within a second or two, where gdb reading the debug
  // information of a sanitizer build on a loaded machine can take longer than the time left.
  const char* euStack[] = {"eu-stack", "-p", pid.c_str(), nullptr};
  if (runTool(euStack, deadline)) return true;
  const char* gdb[] = {"gdb",
                       "-batch",
                       "-nx",
                       "-iex",
                       "set debuginfod enabled off",
                       "-p",
                       pid.c_str(),
                       "-ex",
                       "set pagination off",
                       "-ex",
                       "thread apply all bt",
                       nullptr};
  return runTool(gdb, deadline);
}

}  // namespace quendix::testing

namespace {

// Mesa unloads its software driver when the last X display closes. The driver's own allocations,
// still held by it, then read as leaks from an unknown module at exit, which no suppression can
// name. A program that draws with GL (the folder libraries link libepoxy, shared in the sanitizer
// build) keeps the driver loaded to its end instead.
void keepTheGlDriverLoaded() {
  if (dlopen("libepoxy.so.0", RTLD_LAZY | RTLD_NOLOAD) == nullptr) return;
  dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
}

}  // namespace

int main(int argc, char** argv) {
  keepTheGlDriverLoaded();
  ::testing::InitGoogleTest(&argc, argv);
  quendix::testing::TestWatchdog::install(
      quendix::testing::TestWatchdog::boundSeconds(quendix_test_watchdog_seconds));
  return RUN_ALL_TESTS();
}
