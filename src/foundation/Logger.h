#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quendix {

// The one process-wide logger. Producers never block in asynchronous mode: a line that cannot
// be queued at once is counted as dropped. Never destroyed (late threads may still log);
// shutdown() drains the queues, joins the writer and closes the file.
class Logger {
 public:
  static Logger& instance();

  // 0 off, 1 basic, 2 verbose. Call sites test it before formatting their arguments.
  int level() const noexcept { return level_.load(std::memory_order_relaxed); }
  void setLevel(int level);

  void logMessage(int level, const char* tag, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  void readEnvironment();
  void initLogDirectory();
  bool openLogFile();
  void startWriterThread();
  void shutdown();

  bool logHotPath() const noexcept { return logHotPath_.load(std::memory_order_relaxed); }
  bool logFecFrame() const noexcept { return logFecFrame_.load(std::memory_order_relaxed); }
  bool logSenderEvent() const noexcept { return logSenderEvent_.load(std::memory_order_relaxed); }

  // Tests observe formatted lines here (tag and text, before queueing); the sink runs on the
  // producer's thread and must be cheap. Pass an empty function to remove it.
  using TestSink = std::function<void(int level, std::string_view tag, std::string_view text)>;
  void setTestSink(TestSink sink);

 private:
  Logger() = default;
  std::atomic<int> level_{0};
  std::atomic<bool> logHotPath_{false};
  std::atomic<bool> logFecFrame_{false};
  std::atomic<bool> logSenderEvent_{false};
  TestSink testSink_;
};

}  // namespace quendix

// Tests the level before the arguments are evaluated.
#define QLOG(lvl, tag, ...)                                            \
  do {                                                                 \
    ::quendix::Logger& qlogInstance_ = ::quendix::Logger::instance(); \
    if (qlogInstance_.level() >= (lvl)) {                              \
      qlogInstance_.logMessage((lvl), (tag), __VA_ARGS__);             \
    }                                                                  \
  } while (0)
