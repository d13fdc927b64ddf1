#include "platform/CrashHandler.h"

#include "platform/FdWrite.h"

#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quendix::platform {
namespace {

// The exception codes the crash line has always named, so that existing log readers keep
// matching them.
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kStackOverflow = 0xC00000FD;
constexpr uint32_t kIntegerDivideByZero = 0xC0000094;
constexpr uint32_t kIntegerOverflow = 0xC0000095;
constexpr uint32_t kFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kFatalAppExit = 0x40000015;

// A fault this close to the stack pointer is the stack running into its guard page: frames
// are at most this much larger than one page in practice.
constexpr uintptr_t kStackFaultReach = 64 * 1024;

// Room for the handler's own frames (formatting plus, under the sanitizers, their
// instrumentation); SIGSTKSZ alone is too small for the latter.
constexpr size_t kAltStackBytes = 64 * 1024;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<CrashHandler::LogFdSource> gSource{nullptr};
std::atomic<long> gUtcOffsetSeconds{0};
std::atomic<bool> gHandling{false};
alignas(16) char gAltStack[kAltStackBytes];

struct Writer {
  char* out;
  size_t capacity;
  size_t length = 0;

  void put(char c) {
    if (length + 1 < capacity) out[length++] = c;
  }
  void text(const char* s) {
    while (*s != '\0') put(*s++);
  }
  void decimal(int64_t value, int width) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) put('-');
    for (int i = n; i < width; ++i) put('0');
    while (n > 0) put(digits[--n]);
  }
  void hex(uint64_t value, int digits) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put(kHex[(value >> shift) & 0xF]);
  }
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

void interruptedPointers(const void* context, uintptr_t& pc, uintptr_t& sp) {
  pc = 0;
  sp = 0;
  if (context == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  sp = static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
#endif
}

void onCrashSignal(int signal, siginfo_t* info, void* context) {
  // Only the first crashing thread writes; a second one meets the default action at once.
  if (!gHandling.exchange(true)) {
    CrashHandler::LogFdSource source = gSource.load();
    int fd = source != nullptr ? source() : -1;
    if (fd >= 0) {
      uintptr_t pc = 0;
      uintptr_t sp = 0;
      interruptedPointers(context, pc, sp);
      CrashHandler::Description description;
      if (info != nullptr) {
        description = CrashHandler::describe(signal, info->si_code,
                                             reinterpret_cast<uintptr_t>(info->si_addr), pc, sp);
      }
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      char line[256];
      size_t length = CrashHandler::formatLine(
          description, static_cast<int64_t>(now.tv_sec) + gUtcOffsetSeconds.load(), line,
          sizeof line);
      (void)writeAll(fd, std::string_view(line, length));
    }
  }
  // SA_RESETHAND has put the default action back. Raising again makes it follow for a signal
  // sent by kill() too (a fault alone would simply repeat on return).
  ::raise(signal);
}

}  // namespace

CrashHandler::Description CrashHandler::describe(int signal, int siCode, uintptr_t faultAddress,
                                                 uintptr_t pc, uintptr_t sp) {
  Description d;
  // si_code <= 0: sent by kill(), raise() or abort(), so there is no fault to describe.
  if (siCode <= 0) return d;
  d.hasRecord = true;
  d.address = pc != 0 ? pc : faultAddress;
  d.name = "unknown";
  switch (signal) {
    case SIGSEGV:
    case SIGBUS: {
      bool nearStack =
          sp != 0 && faultAddress + kStackFaultReach >= sp && faultAddress <= sp + kStackFaultReach;
      if (signal == SIGSEGV && nearStack) {
        d.code = kStackOverflow;
        d.name = "STACK_OVERFLOW";
      } else {
        d.code = kAccessViolation;
        d.name = "ACCESS_VIOLATION";
      }
      break;
    }
    case SIGFPE:
      if (siCode == FPE_INTDIV) {
        d.code = kIntegerDivideByZero;
        d.name = "DIV_BY_ZERO";
      } else {
        d.code = siCode == FPE_INTOVF ? kIntegerOverflow : kFloatInvalidOperation;
      }
      break;
    case SIGILL:
      d.code = kIllegalInstruction;
      break;
    default:
      d.code = kFatalAppExit;
      break;
  }
  return d;
}

size_t CrashHandler::formatLine(const Description& description, int64_t localSeconds, char* out,
                                size_t capacity) {
  if (capacity == 0) return 0;
  Writer w{out, capacity};
  int64_t days = localSeconds / 86400;
  int64_t secondsOfDay = localSeconds % 86400;
  if (secondsOfDay < 0) {
    secondsOfDay += 86400;
    --days;
  }
  int64_t year = 0;
  int month = 0;
  int day = 0;
  civilFromDays(days, year, month, day);
  w.put('[');
  w.decimal(year, 4);
  w.put('-');
  w.decimal(month, 2);
  w.put('-');
  w.decimal(day, 2);
  w.put(' ');
  w.decimal(secondsOfDay / 3600, 2);
  w.put(':');
  w.decimal(secondsOfDay / 60 % 60, 2);
  w.put(':');
  w.decimal(secondsOfDay % 60, 2);
  w.text("] [CRASH] ");
  if (!description.hasRecord) {
    w.text("Unknown exception");
  } else {
    w.text("Exception 0x");
    w.hex(description.code, 8);
    w.text(" (");
    w.text(description.name);
    w.text(") at 0x");
    w.hex(description.address, static_cast<int>(sizeof(uintptr_t) * 2));
  }
  w.put('\n');
  out[w.length] = '\0';
  return w.length;
}

bool CrashHandler::install(LogFdSource source) {
  // The handler cannot read the time zone safely, so the offset is taken now.
  time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) != nullptr) gUtcOffsetSeconds.store(local.tm_gmtoff);
  gSource.store(source);

  stack_t altStack{};
  altStack.ss_sp = gAltStack;
  altStack.ss_size = sizeof gAltStack;
  bool ok = ::sigaltstack(&altStack, nullptr) == 0;

  struct sigaction action {};
  action.sa_sigaction = onCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
  return ok;
}

void ignoreBrokenPipeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace quendix::platform
