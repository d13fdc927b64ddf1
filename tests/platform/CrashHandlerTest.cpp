/*
 * Checks the crash handler at two levels. The pure parts, turning a signal into a description and
 * a description into a log line, are called directly with made-up values. The installed handler is
 * tested in forked children that crash on purpose, while the parent waits, reads the signal that
 * ended the child and compares the log it left. The log descriptor reaches the handler through a
 * global, because install() takes a plain function pointer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/CrashHandler.h"

namespace quendix::platform {
namespace {

TEST(CrashHandlerTest, NamesEachSignalWithItsExceptionCode) {
  constexpr uintptr_t kSp = 0x7ffc00100000;
  constexpr uintptr_t kPc = 0x555500001234;
  struct Case {
    const char* label;
    int signal;
    int siCode;
    uintptr_t fault;
    uint32_t code;
    const char* name;
  };
  // A segmentation fault a little below the stack pointer is expected to count as a stack
  // overflow: kSp - 8 is one push, kSp - 60000 a function with large locals. The null write lies
  // far from kSp and stays an access violation. Codes paired with "unknown" still have a record;
  // only their name is missing.
  const Case cases[] = {
      {"null write", SIGSEGV, SEGV_MAPERR, 0, 0xC0000005, "ACCESS_VIOLATION"},
      {"bus error", SIGBUS, BUS_ADRERR, 0x1000, 0xC0000005, "ACCESS_VIOLATION"},
      {"push into the guard page", SIGSEGV, SEGV_MAPERR, kSp - 8, 0xC00000FD, "STACK_OVERFLOW"},
      {"big frame into the guard page", SIGSEGV, SEGV_ACCERR, kSp - 60000, 0xC00000FD,
       "STACK_OVERFLOW"},
      {"integer divide", SIGFPE, FPE_INTDIV, kPc, 0xC0000094, "DIV_BY_ZERO"},
      {"integer overflow", SIGFPE, FPE_INTOVF, kPc, 0xC0000095, "unknown"},
      {"float divide", SIGFPE, FPE_FLTDIV, kPc, 0xC0000090, "unknown"},
      {"illegal instruction", SIGILL, ILL_ILLOPN, kPc, 0xC000001D, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CrashHandler::Description d = CrashHandler::describe(c.signal, c.siCode, c.fault, kPc, kSp);
    EXPECT_TRUE(d.hasRecord);
    EXPECT_EQ(d.code, c.code);
    EXPECT_STREQ(d.name, c.name);
    EXPECT_EQ(d.address, kPc);  // the faulting instruction, not the data address
  }
}

// These si_code values mean that a process sent the signal, so no instruction faulted and the
// address would mean nothing.
TEST(CrashHandlerTest, SignalsSentByAProcessHaveNoRecord) {
  for (int siCode : {SI_USER, SI_TKILL, SI_QUEUE}) {
    SCOPED_TRACE(siCode);
    EXPECT_FALSE(CrashHandler::describe(SIGSEGV, siCode, 0, 0x1000, 0x2000).hasRecord);
  }
}

TEST(CrashHandlerTest, FormatsTheLogLineShape) {
  CrashHandler::Description divide{true, 0xC0000094, "DIV_BY_ZERO", 0x55550000BEEF};
  struct Case {
    const char* label;
    CrashHandler::Description description;
    int64_t localSeconds;
    const char* line;
  };
  // The seconds are already local time, so the expected text does not depend on the machine's time
  // zone. The value -1 checks that division rounds down to the previous day instead of towards
  // zero.
  const Case cases[] = {
      {"new year", divide, 1767225600,
       "[2026-01-01 00:00:00] [CRASH] Exception 0xC0000094 (DIV_BY_ZERO) at 0x000055550000BEEF\n"},
      {"leap day, last second",
       {true, 0xC0000005, "ACCESS_VIOLATION", 0},
       1709251199,
       "[2024-02-29 23:59:59] [CRASH] Exception 0xC0000005 (ACCESS_VIOLATION) at "
       "0x0000000000000000\n"},
      {"before 1970", {}, -1, "[1969-12-31 23:59:59] [CRASH] Unknown exception\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    char out[256];
    size_t length = CrashHandler::formatLine(c.description, c.localSeconds, out, sizeof out);
    EXPECT_EQ(std::string(out, length), c.line);
  }

  // Twelve bytes hold eleven characters and the terminator, so the line is cut after the date and
  // the returned length is 11, not the length of the full line.
  char small[12];
  size_t length = CrashHandler::formatLine(divide, 0, small, sizeof small);
  EXPECT_EQ(length, sizeof small - 1);
  EXPECT_STREQ(small, "[1970-01-01");
}

// The descriptor the child's handler writes to; set before the handler is installed.
std::atomic<int> gChildLogFd{-1};
int childLogFd() noexcept { return gChildLogFd.load(); }

// Kept out of the sanitizers' reach: they would report these faults themselves instead of
// letting the signal happen.
__attribute__((no_sanitize("undefined", "address"), noinline)) int divideBy(int divisor) {
  // The volatile variables keep the compiler from working out or dropping the division, which has
  // to trap at run time.
  volatile int dividend = 7;
  volatile int by = divisor;
  return dividend / by;
}

__attribute__((no_sanitize("undefined", "address"), noinline)) void writeThrough(
    volatile int* pointer) {
  *pointer = 1;
}

// Volatile, so that the compiler cannot conclude that the recursion has no end and change it.
volatile bool gKeepRecursing = true;

// Each level takes at least 4096 bytes, so an 8 MiB stack is used up in fewer than 2048 calls.
// Reading frame[1] after the call keeps it from becoming a tail call, which would reuse one frame
// and never overflow.
__attribute__((no_sanitize("address"), noinline)) int recurse(volatile char* previous) {
  volatile char frame[4096];
  frame[0] = previous != nullptr ? previous[0] : 1;
  if (!gKeepRecursing) return frame[0];
  return recurse(frame) + frame[1];
}

enum class Crash { kDivide, kNullWrite, kStackOverflow, kAbort, kKill };

struct ChildResult {
  int termSignal = 0;
  std::string log;
};

// Runs one crash in a forked child. The child inherits the open descriptor and writes the log
// through it; the parent opens the same file by its path once the child has ended. termSignal
// stays 0 when no signal ended the child.
ChildResult crashChild(Crash crash, bool withLogFile) {
  char path[] = "/tmp/qx-crash-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The crashes are intended, so they should leave no core files behind.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    gChildLogFd = withLogFile ? fd : -1;
    // Exit codes 90 and 91 tell a failed install from a crash that did not end the child. The
    // message below prints the raw wait status, where 90 appears as 23040 (90 * 256).
    if (!CrashHandler::install(&childLogFd)) ::_exit(90);
    switch (crash) {
      case Crash::kDivide:
        divideBy(0);
        break;
      case Crash::kNullWrite:
        writeThrough(nullptr);
        break;
      case Crash::kStackOverflow:
        recurse(nullptr);
        break;
      case Crash::kAbort:
        std::abort();
      case Crash::kKill:
        ::kill(::getpid(), SIGSEGV);
        break;
    }
    ::_exit(91);  // the crash did not end the process
  }
  ChildResult result;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  result.log = text.str();
  ::close(fd);
  ::unlink(path);
  return result;
}

TEST(CrashHandlerTest, ACrashWritesOneLineThenEndsWithTheSameSignal) {
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[CRASH\] )";
  const std::string at = R"( at 0x[0-9A-F]{16}\n)";
  struct Case {
    const char* label;
    Crash crash;
    int signal;
    std::string text;
  };
  const Case cases[] = {
      {"divide by zero", Crash::kDivide, SIGFPE, R"(Exception 0xC0000094 \(DIV_BY_ZERO\))" + at},
      {"null write", Crash::kNullWrite, SIGSEGV,
       R"(Exception 0xC0000005 \(ACCESS_VIOLATION\))" + at},
      {"stack overflow", Crash::kStackOverflow, SIGSEGV,
       R"(Exception 0xC00000FD \(STACK_OVERFLOW\))" + at},
      {"abort", Crash::kAbort, SIGABRT, "Unknown exception\n"},
      {"signal sent by kill", Crash::kKill, SIGSEGV, "Unknown exception\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ChildResult result = crashChild(c.crash, true);
    EXPECT_EQ(result.termSignal, c.signal);
    // regex_match must cover the whole log, so a second line or any stray text fails the test too.
    EXPECT_TRUE(std::regex_match(result.log, std::regex(stamp + c.text))) << result.log;
  }
}

TEST(CrashHandlerTest, WithoutALogFileNothingIsWrittenAndTheCrashStillEnds) {
  ChildResult result = crashChild(Crash::kDivide, false);
  EXPECT_EQ(result.termSignal, SIGFPE);
  EXPECT_EQ(result.log, "");
}

TEST(CrashHandlerTest, WritesToAClosedPipeFailInsteadOfEndingTheProcess) {
  // Without this call the write below would raise SIGPIPE, whose default action ends the whole
  // test program.
  ignoreBrokenPipeSignal();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Cleared first, so that EPIPE can only come from this write.
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quendix::platform
