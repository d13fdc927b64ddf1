#pragma once

#include <cstddef>
#include <cstdint>

namespace quendix::platform {

// Logs one line when the process crashes, then lets the signal's default action follow (core
// dump, exit status). The line is written synchronously with write(2): the process is going
// away, so a line queued for a writer thread would be lost.
class CrashHandler {
 public:
  // Returns the descriptor to write the crash line to, or -1 to write nothing. It is called
  // inside the signal handler, so it must be async-signal-safe: atomic loads only, no locks,
  // no allocation. Reading the descriptor at crash time follows a log file that was reopened.
  using LogFdSource = int (*)() noexcept;

  // Handles SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, with an alternate signal stack for
  // the calling thread so that its stack overflow is still logged (other threads' overflows
  // end without a line). Call on the main thread at start-up; calling again replaces the
  // source and re-reads the local time offset. False when the system refused (nothing is
  // logged on a crash then).
  [[nodiscard]] static bool install(LogFdSource source);

  // What the line says about one signal. Without an exception record (the signal was sent by
  // a process rather than raised by a fault) the line is "Unknown exception".
  struct Description {
    bool hasRecord = false;
    uint32_t code = 0;      // the exception code the line names
    const char* name = "";  // "ACCESS_VIOLATION", "STACK_OVERFLOW", "DIV_BY_ZERO", "unknown"
    uintptr_t address = 0;  // the faulting instruction
  };
  // Async-signal-safe. `siCode` is siginfo's si_code; `faultAddress` its si_addr; `pc` and
  // `sp` the interrupted thread's instruction and stack pointers (0 when unknown).
  [[nodiscard]] static Description describe(int signal, int siCode, uintptr_t faultAddress,
                                            uintptr_t pc, uintptr_t sp);
  // Async-signal-safe. Writes "[YYYY-MM-DD hh:mm:ss] [CRASH] <text>\n" (the log's line shape)
  // into `out` for a local time given as seconds since 1970-01-01 in local time; returns the
  // length, cut to `capacity` - 1 characters and always NUL-terminated.
  static size_t formatLine(const Description& description, int64_t localSeconds, char* out,
                           size_t capacity);
};

// A write to a closed socket or pipe fails with EPIPE instead of ending the process.
void ignoreBrokenPipeSignal();

}  // namespace quendix::platform
