#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quendix::platform {
class AppendFile;
class Clock;
class CrossProcessLock;
class Env;
}  // namespace quendix::platform

namespace quendix {

// The one process-wide logger. Producers never block in asynchronous mode: a line that cannot
// be queued at once is counted as dropped. Never destroyed (late threads may still log);
// shutdown() drains the queues, joins the writer and closes the file.
class Logger {
 public:
  static Logger& instance();

  // A separate logger, for tests and benchmarks; the default reads the real clocks. The clock
  // must outlive the logger. The destructor shuts it down.
  Logger();
  explicit Logger(const platform::Clock& clock);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  static constexpr int64_t kRotateBytes = 5242880;  // 5 MiB per file, three files kept
  static constexpr int64_t kSummaryIntervalMs = 5000;
  static constexpr size_t kTextBytes = 2048;  // the message text, at most 2047 characters
  static constexpr size_t kLineBytes = 2200;  // the whole formatted line

  // 0 off, 1 basic, 2 verbose. Call sites test it before formatting their arguments.
  int level() const noexcept { return level_.load(std::memory_order_relaxed); }
  // Closes the file on a change to 0; opens it (and starts the writer) on a change from 0.
  void setLevel(int level);

  // One line per call: control characters (C0 and DEL) in the formatted text and the tag are
  // written as \n, \r, \t or \xHH, so text from outside cannot forge lines; the escaped
  // text keeps the 2047-character bound. UTF-8 passes unchanged.
  void logMessage(int level, const char* tag, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // Reads the QUENDIX_LOG_ tunables, once at start-up, before the writer starts.
  void readEnvironment();
  void readEnvironment(const platform::Env& env);
  void initLogDirectory();
  [[nodiscard]] bool openLogFile();
  void startWriterThread();
  void shutdown();

  bool logHotPath() const noexcept { return logHotPath_.load(std::memory_order_relaxed); }
  bool logFecFrame() const noexcept { return logFecFrame_.load(std::memory_order_relaxed); }
  bool logSenderEvent() const noexcept { return logSenderEvent_.load(std::memory_order_relaxed); }

  // Tests observe formatted lines here (tag and text, before queueing); the sink runs on the
  // producer's thread and must be cheap. Pass an empty function to remove it; setTestSink
  // returns once no call of the sink it replaces is still running.
  using TestSink = std::function<void(int level, std::string_view tag, std::string_view text)>;
  void setTestSink(TestSink sink);

  // "logs" beside the executable when that is writable, else $XDG_STATE_HOME/quendix/logs.
  static std::string defaultLogDirectory();
  // Replaces the default folder for later initLogDirectory() calls (tests); "" restores it.
  void setLogDirectory(std::string directory);
  // The folder in use, or the one initLogDirectory() would choose when none is set yet.
  std::string logDirectory() const;
  // "quendix.log" for 0, "quendix.<n>.log" for n ≥ 1, inside the folder in use.
  std::string logFileName(int n) const;
  // The open log file for an async-signal-safe crash line; -1 when none is open. The number
  // stays the same while the file is open (rotation swaps the file under it); read it when
  // writing, since after a close the number may name some other file.
  int logFileDescriptor() const noexcept { return fileDescriptor_.load(); }

  struct Config {
    bool async;
    uint64_t basicQueueLimit;
    uint64_t verboseQueueLimit;
    int32_t flushIntervalMs;
    int32_t batchLimit;
  };
  Config config() const;

  struct Counters {
    uint64_t enqueued, written, dropBasic, dropVerbose;
    uint32_t qMaxBasic, qMaxVerbose, writeMsMax, batchMax, rotate, mutexFail;
  };
  Counters counters() const;

  // Test hooks: pausing returns once the running writer is parked; it then takes nothing from
  // the queues until resumed or stopped. The wait returns true once the writer has finished
  // `passes` more passes.
  void pauseWriterForTest(bool paused);
  [[nodiscard]] bool waitForWriterPasses(uint64_t passes, std::chrono::milliseconds timeout);

 private:
  int64_t steadyMs() const;
  int64_t wallMs() const;
  void callTestSink(int level, const char* tag, const char* text);
  void writeLogLineDirect(int level, std::string_view line);
  void writeLogBatch(const std::vector<std::string>& batch);
  void writeLogSummary();
  void runLogWriter(int64_t startMs);
  void notePass();
  // Helpers below run with fileMutex_ held.
  bool appendLocked(std::string_view data);
  void rotateLogFiles();
  void initLogDirectoryLocked();
  bool openLogFileLocked();
  void closeLogFileLocked();
  std::string fileNameLocked(int n) const;

  const platform::Clock* clock_ = nullptr;  // null: the real clocks, usable during exit
  std::atomic<int> level_{0};
  std::atomic<bool> async_{true};
  std::atomic<bool> running_{false};    // a writer thread exists and has not finished
  std::atomic<bool> accepting_{false};  // producers may queue (changed under queueMutex_)
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> logHotPath_{false};
  std::atomic<bool> logFecFrame_{false};
  std::atomic<bool> logSenderEvent_{false};
  std::atomic<uint64_t> basicLimit_{1024};
  std::atomic<uint64_t> verboseLimit_{2048};
  std::atomic<int32_t> flushIntervalMs_{500};
  std::atomic<int32_t> batchLimit_{256};

  std::mutex queueMutex_;
  std::condition_variable queueSignal_;
  std::deque<std::string> basic_;
  std::deque<std::string> verbose_;
  std::condition_variable parkSignal_;
  bool parked_ = false;

  mutable std::mutex fileMutex_;  // taken before the cross-process lock
  std::unique_ptr<platform::AppendFile> file_;
  std::unique_ptr<platform::CrossProcessLock> crossLock_;
  std::string directory_;
  std::string directoryOverride_;
  std::atomic<int> fileDescriptor_{-1};

  std::mutex writerMutex_;  // guards starting and joining the writer
  std::jthread writer_;

  std::mutex passMutex_;
  std::condition_variable passSignal_;
  uint64_t passes_ = 0;

  std::atomic<bool> sinkSet_{false};
  // Held across each call of the sink (recursive: a sink may log), so that setTestSink returns
  // only once the old sink is no longer running and its owner may go.
  std::recursive_mutex sinkMutex_;
  std::shared_ptr<const TestSink> sink_;

  std::atomic<uint64_t> enqueued_{0}, written_{0}, dropBasic_{0}, dropVerbose_{0};
  std::atomic<uint32_t> qMaxBasic_{0}, qMaxVerbose_{0}, writeMsMax_{0}, batchMax_{0};
  std::atomic<uint32_t> rotate_{0}, mutexFail_{0};
};

}  // namespace quendix

// Tests the level before the arguments are evaluated.
#define QLOG(lvl, tag, ...)                                           \
  do {                                                                \
    ::quendix::Logger& qlogInstance_ = ::quendix::Logger::instance(); \
    if (qlogInstance_.level() >= (lvl)) {                             \
      qlogInstance_.logMessage((lvl), (tag), __VA_ARGS__);            \
    }                                                                 \
  } while (0)
