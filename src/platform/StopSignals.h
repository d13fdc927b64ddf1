#pragma once

#include <functional>
#include <memory>

namespace quendix::platform {

// Turns the stop signals (SIGTERM, as a logout or the service manager sends; SIGINT, Ctrl+C)
// into a call on a thread of its own, so that the program can run its orderly shutdown rather
// than end where it stands. The handler only writes the signal's number to a pipe; the
// watcher's thread ("qx-stop-signals") reads it and calls `onStop`. Each signal is caught once:
// a second one has its default action again (a shutdown that hangs can still be ended).
class StopSignalWatcher {
 public:
  // Called on the watcher's thread with the signal's number; it must not block for long.
  using OnStop = std::function<void(int signal)>;

  // Main thread, once. Null when the pipe, the thread or the handlers could not be set up
  // (the signals then keep their default action).
  [[nodiscard]] static std::unique_ptr<StopSignalWatcher> install(OnStop onStop);
  // Gives both signals their default action back, then stops and joins the thread.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // "SIGTERM", "SIGINT" or "signal".
  [[nodiscard]] static const char* name(int signal);

 private:
  struct Impl;
  explicit StopSignalWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process is ending without the user's choice: a stop signal came, or its display went
// away. From then on what would be discarded only because its question went unanswered (a
// received file waiting for the save box) is kept for the next start instead. Any thread.
void noteProcessStopping();
[[nodiscard]] bool processStopping();

}  // namespace quendix::platform
