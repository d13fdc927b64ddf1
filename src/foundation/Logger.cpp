#include "foundation/Logger.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>

#include "foundation/Numeric.h"
#include "platform/AppendFile.h"
#include "platform/Clock.h"
#include "platform/CrossProcessLock.h"
#include "platform/Env.h"
#include "platform/Paths.h"

namespace quendix {
namespace {

// Longest wait for another process's write; past it the line is dropped, never the caller stuck.
constexpr auto kCrossProcessWait = std::chrono::milliseconds(5000);
// The shared lock file beside the logs; every copy of the program writing there uses it.
constexpr char kLockFileName[] = "QuendixViewerLogMutex.lock";
// Levels above verbose behave as verbose.
constexpr int kMaxLevel = 2;
constexpr uint64_t kMinBasicQueue = 64;  // a tiny QUEUE_MAX must still leave room for bursts
constexpr int32_t kDefaultFlushMs = 500;
constexpr int32_t kDefaultBatch = 256;
constexpr size_t kSummaryBytes = 512;

// "%Y-%m-%d %H:%M:%S" in local time. localtime_r takes a process-wide lock, so each thread
// keeps the text of the last second it formatted.
void formatTimestamp(int64_t wallMs, char (&out)[32]) {
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local char cached[32] = {};
  int64_t second = wallMs >= 0 ? wallMs / 1000 : (wallMs - 999) / 1000;
  if (second != cachedSecond) {
    std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr ||
        std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
      std::snprintf(cached, sizeof cached, "%s", "0000-00-00 00:00:00");
    }
    cachedSecond = second;
  }
  std::memcpy(out, cached, sizeof out);
}

// A decimal integer as C's atoi reads it (leading blanks, a sign, digits up to the first
// other character; no number gives 0), saturating instead of overflowing.
int64_t parseInteger(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// True for the bytes that could end or reshape a line: C0 controls and DEL.
constexpr bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// `text` with every control byte written as "\n", "\r", "\t" or "\xHH", so that text from
// outside (a peer's name, a server's reason) can never start a line of its own. Other bytes,
// UTF-8 included, stay as they are. The result is cut to `limit` bytes on a whole escape.
// Returns false, writing nothing, when there is nothing to escape.
bool escapeControls(std::string_view text, size_t limit, std::string& out) {
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return isControlByte(static_cast<unsigned char>(c)); })) {
    return false;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  out.clear();
  out.reserve(std::min(limit, text.size() * 4));
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    char escaped[4];
    size_t length = 1;
    if (!isControlByte(c)) {
      escaped[0] = ch;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      escaped[0] = '\\';
      escaped[1] = c == '\n' ? 'n' : (c == '\r' ? 'r' : 't');
      length = 2;
    } else {
      escaped[0] = '\\';
      escaped[1] = 'x';
      escaped[2] = kDigits[c >> 4];
      escaped[3] = kDigits[c & 0x0F];
      length = 4;
    }
    if (out.size() + length > limit) break;
    out.append(escaped, length);
  }
  return true;
}

}  // namespace

Logger& Logger::instance() {
  static Logger* logger = new Logger();  // never destroyed: late threads may still log
  return *logger;
}

Logger::Logger() = default;
Logger::Logger(const platform::Clock& clock) : clock_(&clock) {}
Logger::~Logger() { shutdown(); }

int64_t Logger::steadyMs() const {
  if (clock_ != nullptr) return clock_->steadyMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Logger::wallMs() const {
  if (clock_ != nullptr) return clock_->wallMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Logger::setLevel(int level) {
  int old = level_.exchange(level);
  if (old != 0 && level == 0) {
    std::lock_guard lock(fileMutex_);
    closeLogFileLocked();
  } else if (old == 0 && level != 0) {
    {
      std::lock_guard lock(fileMutex_);
      if (!file_) {
        initLogDirectoryLocked();
        (void)openLogFileLocked();
      }
    }
    // Started outside the file lock: a stopping writer may still need that lock to finish.
    if (async_.load()) startWriterThread();
  }
}

void Logger::logMessage(int level, const char* tag, const char* format, ...) {
  if (level > std::min(level_.load(std::memory_order_relaxed), kMaxLevel)) return;
  if (tag == nullptr) tag = "";

  char text[kTextBytes];
  va_list args;
  va_start(args, format);
  int textLength = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (textLength < 0) text[0] = '\0';
  // Arguments often carry outside text; one call must stay one line of the file.
  const char* message = text;
  std::string escapedText;
  if (escapeControls(text, kTextBytes - 1, escapedText)) message = escapedText.c_str();
  std::string escapedTag;
  if (escapeControls(tag, kTextBytes - 1, escapedTag)) tag = escapedTag.c_str();
  if (sinkSet_.load(std::memory_order_acquire)) callTestSink(level, tag, message);

  char stamp[32];
  formatTimestamp(wallMs(), stamp);
  char line[kLineBytes];
  int lineLength = std::snprintf(line, sizeof line, "[%s] [%s] %s\n", stamp, tag, message);
  if (lineLength < 0) return;
  std::string_view formatted(line,
                             std::min<size_t>(static_cast<size_t>(lineLength), sizeof line - 1));

  if (!async_.load(std::memory_order_relaxed) || !accepting_.load(std::memory_order_acquire)) {
    writeLogLineDirect(level, formatted);
    return;
  }
  const bool verbose = level >= 2;
  std::atomic<uint64_t>& drops = verbose ? dropVerbose_ : dropBasic_;
  std::string entry(formatted);  // allocated before the lock so the lock is held only briefly
  std::unique_lock lock(queueMutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!accepting_.load(std::memory_order_relaxed)) {
    // The writer finished between the two checks: nothing would empty the queue any more.
    lock.unlock();
    writeLogLineDirect(level, formatted);
    return;
  }
  std::deque<std::string>& queue = verbose ? verbose_ : basic_;
  if (queue.size() >= (verbose ? verboseLimit_ : basicLimit_).load(std::memory_order_relaxed)) {
    drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue.push_back(std::move(entry));
  atomicMax(verbose ? qMaxVerbose_ : qMaxBasic_, saturateCast<uint32_t>(queue.size()));
  enqueued_.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  if (!paused_.load(std::memory_order_relaxed)) queueSignal_.notify_one();
}

void Logger::callTestSink(int level, const char* tag, const char* text) {
  std::lock_guard lock(sinkMutex_);
  if (sink_) (*sink_)(level, tag, text);
}

void Logger::setTestSink(TestSink sink) {
  std::shared_ptr<const TestSink> shared;
  if (sink) shared = std::make_shared<const TestSink>(std::move(sink));
  std::lock_guard lock(sinkMutex_);
  sink_ = std::move(shared);
  sinkSet_.store(sink_ != nullptr, std::memory_order_release);
}

void Logger::readEnvironment() { readEnvironment(platform::systemEnv()); }

void Logger::readEnvironment(const platform::Env& env) {
  std::optional<std::string> async = env.get("QUENDIX_LOG_ASYNC");
  async_.store(!(async && !async->empty() && (*async)[0] == '0'));

  if (auto value = env.get("QUENDIX_LOG_QUEUE_MAX"); value && !value->empty()) {
    int64_t n = parseInteger(*value);
    if (n > 0) {
      uint64_t third = static_cast<uint64_t>(n) / 3;
      basicLimit_.store(std::max(third, kMinBasicQueue));
      verboseLimit_.store(static_cast<uint64_t>(n) - third);
    }
  }
  if (auto value = env.get("QUENDIX_LOG_FLUSH_MS"); value && !value->empty()) {
    int64_t n = parseInteger(*value);
    flushIntervalMs_.store(n > 0 ? saturateCast<int32_t>(n) : kDefaultFlushMs);
  }
  if (auto value = env.get("QUENDIX_LOG_BATCH_MAX"); value && !value->empty()) {
    int64_t n = parseInteger(*value);
    batchLimit_.store(n > 0 ? saturateCast<int32_t>(n) : kDefaultBatch);
  }
  logHotPath_.store(envFlagOn(env.get("QUENDIX_LOG_HOTPATH")));
  logFecFrame_.store(envFlagOn(env.get("QUENDIX_LOG_FEC_FRAME")));
  logSenderEvent_.store(envFlagOn(env.get("QUENDIX_LOG_SENDER_EVENT")));
}

std::string Logger::defaultLogDirectory() {
  const std::string exe = platform::exeDirectory();
  const std::string beside = platform::joinPath(exe, "logs");
  if (platform::isWritableDirectory(beside) || platform::isWritableDirectory(exe)) return beside;
  return platform::joinPath(platform::joinPath(platform::userStateDirectory(), "quendix"), "logs");
}

void Logger::setLogDirectory(std::string directory) {
  std::lock_guard lock(fileMutex_);
  directoryOverride_ = std::move(directory);
}

std::string Logger::logDirectory() const {
  std::lock_guard lock(fileMutex_);
  if (!directory_.empty()) return directory_;
  return directoryOverride_.empty() ? defaultLogDirectory() : directoryOverride_;
}

std::string Logger::logFileName(int n) const {
  std::lock_guard lock(fileMutex_);
  return fileNameLocked(n);
}

std::string Logger::fileNameLocked(int n) const {
  std::string name = n == 0 ? std::string("quendix.log") : "quendix." + std::to_string(n) + ".log";
  return platform::joinPath(directory_, name);
}

void Logger::initLogDirectory() {
  std::lock_guard lock(fileMutex_);
  initLogDirectoryLocked();
}

void Logger::initLogDirectoryLocked() {
  directory_ = directoryOverride_.empty() ? defaultLogDirectory() : directoryOverride_;
  (void)platform::makeDirectories(directory_, 0755);  // a failure shows when the file opens
}

bool Logger::openLogFile() {
  std::lock_guard lock(fileMutex_);
  return openLogFileLocked();
}

bool Logger::openLogFileLocked() {
  if (directory_.empty()) return false;
  const std::string path = fileNameLocked(0);
  if (file_ && file_->path() == path) {
    if (!file_->reopen()) return false;
  } else {
    std::unique_ptr<platform::AppendFile> file = platform::AppendFile::open(path);
    if (!file) return false;
    fileDescriptor_.store(file->descriptor());
    file_ = std::move(file);
  }
  const std::string lockPath = platform::joinPath(directory_, kLockFileName);
  // Without the lock file writes go on unguarded, as they must when the folder is read-only.
  if (!crossLock_ || crossLock_->path() != lockPath) {
    crossLock_ = platform::CrossProcessLock::open(lockPath);
  }
  return true;
}

void Logger::closeLogFileLocked() {
  fileDescriptor_.store(-1);
  file_.reset();
}

void Logger::startWriterThread() {
  std::lock_guard writerLock(writerMutex_);
  if (running_.load()) return;
  if (writer_.joinable()) writer_.join();  // a finished writer; running_ is its last store
  {
    std::lock_guard lock(queueMutex_);
    stop_.store(false);
    accepting_.store(true, std::memory_order_release);
  }
  running_.store(true);
  try {
    // The summary clock starts here, not when the new thread first runs.
    writer_ = std::jthread([this, startMs = steadyMs()] { runLogWriter(startMs); });
  } catch (const std::system_error&) {
    // No thread: stay synchronous, writing anything that slipped into the queues meanwhile.
    running_.store(false);
    std::vector<std::string> stranded;
    {
      std::lock_guard lock(queueMutex_);
      accepting_.store(false);
      for (auto* queue : {&basic_, &verbose_}) {
        std::move(queue->begin(), queue->end(), std::back_inserter(stranded));
        queue->clear();
      }
    }
    if (!stranded.empty()) writeLogBatch(stranded);
  }
}

void Logger::shutdown() {
  {
    std::lock_guard writerLock(writerMutex_);
    {
      std::lock_guard lock(queueMutex_);
      stop_.store(true);
    }
    queueSignal_.notify_all();
    if (writer_.joinable()) writer_.join();  // the writer drains both queues before it ends
  }
  std::lock_guard lock(fileMutex_);
  closeLogFileLocked();
  crossLock_.reset();
}

void Logger::runLogWriter(int64_t startMs) {
  int64_t lastSummaryMs = startMs;
  std::vector<std::string> batch;
  for (;;) {
    bool finished = false;
    batch.clear();
    {
      std::unique_lock lock(queueMutex_);
      if (paused_.load() && !stop_.load()) {
        // Paused (tests): parked without timed wake-ups, so producers never find the lock taken.
        parked_ = true;
        parkSignal_.notify_all();
        queueSignal_.wait(lock, [this] { return stop_.load() || !paused_.load(); });
        parked_ = false;
      }
      auto ready = [this] {
        return stop_.load() || paused_.load() || !basic_.empty() || !verbose_.empty();
      };
      auto wait = std::chrono::milliseconds(flushIntervalMs_.load());
      queueSignal_.wait_until(lock, std::chrono::steady_clock::now() + wait, ready);
      if (!paused_.load() || stop_.load()) {
        const size_t limit = static_cast<size_t>(std::max(batchLimit_.load(), 1));
        // Basic lines first: under load the verbose ones wait and hit their own limit.
        for (auto* queue : {&basic_, &verbose_}) {
          while (batch.size() < limit && !queue->empty()) {
            batch.push_back(std::move(queue->front()));
            queue->pop_front();
          }
        }
      }
      if (stop_.load() && basic_.empty() && verbose_.empty()) {
        accepting_.store(false, std::memory_order_release);  // later lines go the direct path
        finished = true;
        parkSignal_.notify_all();
      }
    }
    if (!batch.empty()) {
      writeLogBatch(batch);
      atomicMax(batchMax_, saturateCast<uint32_t>(batch.size()));
    }
    if (steadyMs() - lastSummaryMs >= kSummaryIntervalMs) {
      writeLogSummary();
      lastSummaryMs = steadyMs();
    }
    notePass();
    if (finished) break;
  }
  running_.store(false);
}

void Logger::notePass() {
  {
    std::lock_guard lock(passMutex_);
    ++passes_;
  }
  passSignal_.notify_all();
}

bool Logger::appendLocked(std::string_view data) {
  // Another process may have rotated: its rename leaves us holding the old generation.
  if (file_->isReplaced()) (void)file_->reopen();
  if (!file_->append(data)) return false;
  if (file_->size() >= kRotateBytes) rotateLogFiles();
  return true;
}

void Logger::writeLogLineDirect(int level, std::string_view line) {
  (void)level;  // every write reaches the kernel at once, so no level needs an extra flush
  std::lock_guard lock(fileMutex_);
  if (!file_) return;
  platform::CrossProcessLockGuard crossLock(crossLock_.get(), kCrossProcessWait);
  if (!crossLock.held()) {
    mutexFail_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (appendLocked(line)) written_.fetch_add(1, std::memory_order_relaxed);
}

void Logger::writeLogBatch(const std::vector<std::string>& batch) {
  const int64_t startMs = steadyMs();
  // One write per batch, made under the cross-process lock: no buffered tail can reach the
  // file later, between another process's lines.
  std::string data;
  size_t bytes = 0;
  for (const std::string& line : batch) bytes += line.size();
  data.reserve(bytes);
  for (const std::string& line : batch) data += line;

  std::lock_guard lock(fileMutex_);
  if (!file_) return;
  platform::CrossProcessLockGuard crossLock(crossLock_.get(), kCrossProcessWait);
  if (!crossLock.held()) {
    mutexFail_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (appendLocked(data)) written_.fetch_add(batch.size(), std::memory_order_relaxed);
  atomicMax(writeMsMax_, saturateCast<uint32_t>(std::max<int64_t>(steadyMs() - startMs, 0)));
}

void Logger::writeLogSummary() {
  char stamp[32];
  formatTimestamp(wallMs(), stamp);
  char line[kSummaryBytes];
  int length = std::snprintf(
      line, sizeof line,
      "[%s] [LOGGER-SUMMARY] async=1 level=%d enqueued=%llu written=%llu qMaxBasic=%u "
      "qMaxVerbose=%u dropBasic=%llu dropVerbose=%llu writeMsMax=%u batchMax=%u rotate=%u "
      "mutexFail=%u\n",
      stamp, level_.load(), static_cast<unsigned long long>(enqueued_.load()),
      static_cast<unsigned long long>(written_.load()), qMaxBasic_.load(), qMaxVerbose_.load(),
      static_cast<unsigned long long>(dropBasic_.load()),
      static_cast<unsigned long long>(dropVerbose_.load()), writeMsMax_.load(), batchMax_.load(),
      rotate_.load(), mutexFail_.load());
  if (length < 0) return;

  std::lock_guard lock(fileMutex_);
  if (file_) {
    platform::CrossProcessLockGuard crossLock(crossLock_.get(), kCrossProcessWait);
    if (!crossLock.held()) {
      mutexFail_.fetch_add(1, std::memory_order_relaxed);
      return;  // the maxima stay for the next summary
    }
    (void)appendLocked(std::string_view(line, std::min<size_t>(length, sizeof line - 1)));
  }
  qMaxBasic_.store(0);
  qMaxVerbose_.store(0);
  writeMsMax_.store(0);
  batchMax_.store(0);
}

void Logger::rotateLogFiles() {
  // Renames may fail (a file held elsewhere); the still-large file then rotates on next write.
  (void)std::remove(fileNameLocked(2).c_str());
  (void)std::rename(fileNameLocked(1).c_str(), fileNameLocked(2).c_str());
  (void)std::rename(fileNameLocked(0).c_str(), fileNameLocked(1).c_str());
  (void)file_->reopen();
  rotate_.fetch_add(1, std::memory_order_relaxed);
}

Logger::Config Logger::config() const {
  return Config{async_.load(), basicLimit_.load(), verboseLimit_.load(), flushIntervalMs_.load(),
                batchLimit_.load()};
}

Logger::Counters Logger::counters() const {
  return Counters{enqueued_.load(),  written_.load(),     dropBasic_.load(),  dropVerbose_.load(),
                  qMaxBasic_.load(), qMaxVerbose_.load(), writeMsMax_.load(), batchMax_.load(),
                  rotate_.load(),    mutexFail_.load()};
}

void Logger::pauseWriterForTest(bool paused) {
  std::unique_lock lock(queueMutex_);
  paused_.store(paused);
  queueSignal_.notify_all();
  if (paused) parkSignal_.wait(lock, [this] { return parked_ || !accepting_.load(); });
}

bool Logger::waitForWriterPasses(uint64_t passes, std::chrono::milliseconds timeout) {
  std::unique_lock lock(passMutex_);
  const uint64_t target = passes_ + passes;
  return passSignal_.wait_for(lock, timeout, [&] { return passes_ >= target; });
}

}  // namespace quendix
