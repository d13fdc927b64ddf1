/*
 * Checks a logger that writes lines to quendix.log either directly or through queues and a writer
 * thread, and that renames full files to quendix.1.log and quendix.2.log. The fixture gives each
 * test a fresh logger at level 0 in a temporary folder; reading the environment comes next, and
 * raising the level then opens the file. Synchronous tests read the file right after a call, while
 * asynchronous ones wait for passes of the writer or shut the logger down first. Later tests use
 * child processes and the shared instance behind the QLOG macro.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "foundation/Logger.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Generous bound for a writer thread to act; reached only when something is broken.
constexpr milliseconds kPatience(20000);

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// getline yields no empty entry for the final line end, and a last line without one still counts.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> logFilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("quendix", 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".log") == 0) {
      names.push_back(name);
    }
  }
  // Directory order is unspecified. Sorted, quendix.1.log and quendix.2.log come before
  // quendix.log, because digits sort before l.
  std::sort(names.begin(), names.end());
  return names;
}

// One logger writing into its own temporary folder, on a fake clock.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    dir_ = temp_.path();
    logger_ = std::make_unique<Logger>(clock_);
    logger_->setLogDirectory(dir_.string());
  }
  // Destroys the logger while its folder still exists; temp_ goes only with the fixture.
  void TearDown() override { logger_.reset(); }

  // Reads `env` and raises the level from 0, which opens the file and, when asynchronous,
  // starts the writer.
  void start(int level, platform::FakeEnv& env) {
    logger_->readEnvironment(env);
    logger_->setLevel(level);
  }
  // Without the writer thread a line is in the file when logMessage returns, so tests can read it
  // at once.
  void startSynchronous(int level) {
    env_.set("QUENDIX_LOG_ASYNC", "0");
    start(level, env_);
  }
  std::string logText(int n = 0) const {
    return readFile(n == 0 ? dir_ / "quendix.log"
                           : dir_ / ("quendix." + std::to_string(n) + ".log"));
  }

  platform::FakeClock clock_;
  platform::FakeEnv env_;
  quendix::test::TempDir temp_{"quendix-logger"};
  fs::path dir_;
  std::unique_ptr<Logger> logger_;
};

TEST(LoggerEnvironmentTest, TunablesFollowTheTable) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Vars vars;
    Logger::Config expected;
    bool hotPath = false, fecFrame = false, senderEvent = false;
  };
  // Rows name only what differs from these defaults; the helper below copies them and changes the
  // copy.
  const Logger::Config defaults{true, 1024, 2048, 500, 256};
  auto with = [&](auto change) {
    Logger::Config c = defaults;
    change(c);
    return c;
  };
  // QUENDIX_LOG_ASYNC is read as a number up to the first odd character, so 00 and 0x both turn it
  // off, while false, off and an empty value hold no number and change nothing. HOTPATH goes by
  // the text instead: 0 with a blank before it turns the flag on.
  const std::vector<Case> cases = {
      {"unset", {}, defaults},
      {"queue 3000", {{"QUENDIX_LOG_QUEUE_MAX", "3000"}}, with([](auto& c) {
         // The total is shared one third to basic and two thirds to verbose lines: 3000 gives 1000
         // and 2000.
         c.basicQueueLimit = 1000;
         c.verboseQueueLimit = 2000;
       })},
      {"queue 90", {{"QUENDIX_LOG_QUEUE_MAX", "90"}}, with([](auto& c) {
         // A third of 90 is 30, which is raised to the basic minimum of 64; verbose keeps its 60.
         c.basicQueueLimit = 64;
         c.verboseQueueLimit = 60;
       })},
      {"queue 1", {{"QUENDIX_LOG_QUEUE_MAX", "1"}}, with([](auto& c) {
         // Both shares of 1 round down to 0 and are raised to their minimums, 64 and 1.
         c.basicQueueLimit = 64;
         c.verboseQueueLimit = 1;
       })},
      {"queue blanks sign tail", {{"QUENDIX_LOG_QUEUE_MAX", "  +300x"}}, with([](auto& c) {
         c.basicQueueLimit = 100;
         c.verboseQueueLimit = 200;
       })},
      {"queue no number", {{"QUENDIX_LOG_QUEUE_MAX", "lots"}}, defaults},
      {"queue 0", {{"QUENDIX_LOG_QUEUE_MAX", "0"}}, defaults},
      {"queue -5", {{"QUENDIX_LOG_QUEUE_MAX", "-5"}}, defaults},
      {"queue empty", {{"QUENDIX_LOG_QUEUE_MAX", ""}}, defaults},
      {"async 0", {{"QUENDIX_LOG_ASYNC", "0"}}, with([](auto& c) { c.async = false; })},
      {"async 00", {{"QUENDIX_LOG_ASYNC", "00"}}, with([](auto& c) { c.async = false; })},
      {"async 0x", {{"QUENDIX_LOG_ASYNC", "0x"}}, with([](auto& c) { c.async = false; })},
      {"async empty", {{"QUENDIX_LOG_ASYNC", ""}}, defaults},
      {"async 1", {{"QUENDIX_LOG_ASYNC", "1"}}, defaults},
      {"async false", {{"QUENDIX_LOG_ASYNC", "false"}}, defaults},
      {"async off", {{"QUENDIX_LOG_ASYNC", "off"}}, defaults},
      {"flush and batch",
       {{"QUENDIX_LOG_FLUSH_MS", "250"}, {"QUENDIX_LOG_BATCH_MAX", "64"}},
       with([](auto& c) {
         c.flushIntervalMs = 250;
         c.batchLimit = 64;
       })},
      {"flush and batch not above 0",
       {{"QUENDIX_LOG_FLUSH_MS", "0"}, {"QUENDIX_LOG_BATCH_MAX", "-3"}},
       defaults},
      {"flush huge saturates",
       {{"QUENDIX_LOG_FLUSH_MS", "99999999999999999999"}},
       with([](auto& c) { c.flushIntervalMs = INT32_MAX; })},
      {"flags empty and 0",
       {{"QUENDIX_LOG_HOTPATH", ""}, {"QUENDIX_LOG_FEC_FRAME", "0"}},
       defaults},
      {"flags on",
       {{"QUENDIX_LOG_HOTPATH", " 0"},
        {"QUENDIX_LOG_FEC_FRAME", "yes"},
        {"QUENDIX_LOG_SENDER_EVENT", "1"}},
       defaults,
       true,
       true,
       true},
      {"sender 01 stays off", {{"QUENDIX_LOG_SENDER_EVENT", "01"}}, defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeEnv env;
    for (const auto& [name, value] : c.vars) env.set(name, value);
    Logger logger;
    logger.readEnvironment(env);
    Logger::Config got = logger.config();
    EXPECT_EQ(got.async, c.expected.async);
    EXPECT_EQ(got.basicQueueLimit, c.expected.basicQueueLimit);
    EXPECT_EQ(got.verboseQueueLimit, c.expected.verboseQueueLimit);
    EXPECT_EQ(got.flushIntervalMs, c.expected.flushIntervalMs);
    EXPECT_EQ(got.batchLimit, c.expected.batchLimit);
    EXPECT_EQ(logger.logHotPath(), c.hotPath);
    EXPECT_EQ(logger.logFecFrame(), c.fecFrame);
    EXPECT_EQ(logger.logSenderEvent(), c.senderEvent);
  }
}

TEST_F(LoggerTest, LevelDecidesWhichLinesAreWritten) {
  struct Case {
    int level;
    bool basicWritten, verboseWritten;
  };
  for (const Case& c : std::vector<Case>{{1, true, false},
                                         {2, true, true},
                                         {5, true, true},
                                         {-1, false, false},
                                         {0, false, false}}) {
    SCOPED_TRACE(c.level);
    std::vector<std::string> seen;
    // The sink runs before logMessage returns even in asynchronous mode, the default here, so the
    // list is complete when compared.
    logger_->setTestSink(
        [&](int, std::string_view, std::string_view text) { seen.emplace_back(text); });
    logger_->setLevel(c.level);
    logger_->logMessage(1, "T", "basic");
    logger_->logMessage(2, "T", "verbose");
    std::vector<std::string> expected;
    if (c.basicWritten) expected.push_back("basic");
    if (c.verboseWritten) expected.push_back("verbose");
    EXPECT_EQ(seen, expected);
    // The list is local to this turn of the loop, so the sink that refers to it goes first; level
    // 0 then closes the file for the next turn.
    logger_->setTestSink({});
    logger_->setLevel(0);
  }
}

// A sink's owner goes away right after removing it (a test's local capture): removal must wait
// for a call that another thread has already begun, or that call writes into freed memory.
TEST_F(LoggerTest, RemovingTheSinkWaitsForACallInProgress) {
  startSynchronous(1);
  // entered shows that the call has begun, release lets it end, and finished is the last thing the
  // sink sets.
  std::atomic<bool> entered{false}, release{false}, finished{false}, sawFinished{false};
  logger_->setTestSink([&](int, std::string_view, std::string_view) {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread producer([&] { logger_->logMessage(1, "T", "line"); });
  while (!entered) std::this_thread::yield();
  std::thread remover([&] {
    // Must not return before the running sink call does, so finished already reads true in the
    // next line.
    logger_->setTestSink({});
    sawFinished = finished.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a wrong removal returns here
  release = true;
  producer.join();
  remover.join();
  EXPECT_TRUE(sawFinished);
}

TEST_F(LoggerTest, LineFormatAndCutAt2047Characters) {
  startSynchronous(1);
  const std::string longText(3000, 'x');
  // The line head takes 23 characters, this tag of 200 and 2 more, 225 in all; with the 2047 kept
  // characters of text that is 2272, past the limit of 2199 for a whole line.
  const std::string longTag(200, 't');
  std::string sinkText;
  logger_->setTestSink([&](int, std::string_view, std::string_view text) { sinkText = text; });
  logger_->logMessage(1, "Quendix", "n=%d %s", 7, "ok");
  logger_->logMessage(1, "T", "%s", longText.c_str());
  EXPECT_EQ(sinkText, std::string(2047, 'x'));
  // The whole line is cut at 2199 characters, losing its line end.
  logger_->logMessage(1, longTag.c_str(), "%s", longText.c_str());
  logger_->setTestSink({});

  const std::string text = logText();
  const std::regex first(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[Quendix\] n=7 ok\n)");
  EXPECT_TRUE(std::regex_search(text, first)) << text.substr(0, 80);
  const std::string cutLine = "] [T] " + std::string(2047, 'x') + "\n";
  EXPECT_NE(text.find(cutLine), std::string::npos);
  // The last line has no end of its own, so its start is found by the last line feed followed by a
  // bracket.
  const std::string lastLine = text.substr(text.rfind("\n[") + 1);
  EXPECT_EQ(lastLine.size(), 2199u);
  EXPECT_NE(lastLine.back(), '\n');
  EXPECT_EQ(logger_->counters().written, 3u);
}

TEST_F(LoggerTest, FullBasicQueueDropsThe1025thLineAndLeavesVerboseAlone) {
  start(2, env_);
  logger_->pauseWriterForTest(true);
  // The numbers run from 0 to 1024; with the writer paused nothing leaves the queue, and the
  // newest line, 1024, is the one dropped.
  for (int i = 0; i < 1025; ++i) logger_->logMessage(1, "B", "basic %d", i);
  Logger::Counters c = logger_->counters();
  EXPECT_EQ(c.enqueued, 1024u);
  EXPECT_EQ(c.dropBasic, 1u);
  EXPECT_EQ(c.qMaxBasic, 1024u);
  logger_->logMessage(2, "V", "verbose");
  c = logger_->counters();
  EXPECT_EQ(c.enqueued, 1025u);
  EXPECT_EQ(c.dropVerbose, 0u);
  EXPECT_EQ(c.dropBasic, 1u);

  logger_->shutdown();
  std::vector<std::string> lines = splitLines(logText());
  ASSERT_EQ(lines.size(), 1025u);
  EXPECT_NE(lines[1023].find("basic 1023"), std::string::npos);
  EXPECT_NE(lines[1024].find("[V] verbose"), std::string::npos);
}

TEST_F(LoggerTest, ShutdownWritesEveryQueuedLineBasicFirst) {
  start(2, env_);
  logger_->pauseWriterForTest(true);
  // 2000 verbose and 1000 basic lines stay below the limits of 2048 and 1024, so none is dropped
  // while the writer rests.
  for (int i = 0; i < 2000; ++i) {
    logger_->logMessage(2, "V", "v%d", i);
    if (i % 2 == 0) logger_->logMessage(1, "B", "b%d", i / 2);
  }
  logger_->shutdown();
  EXPECT_EQ(logger_->logFileDescriptor(), -1);
  logger_->logMessage(1, "B", "after shutdown");  // finds no file, must not crash

  std::vector<std::string> lines = splitLines(logText());
  ASSERT_EQ(lines.size(), 3000u);
  // The two kinds were logged in turn, yet the whole basic queue comes out first; order holds only
  // within a kind.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_NE(lines[i].find("[B] b" + std::to_string(i)), std::string::npos) << lines[i];
  }
  for (int i = 0; i < 2000; ++i) {
    ASSERT_NE(lines[1000 + i].find("[V] v" + std::to_string(i)), std::string::npos);
  }
  EXPECT_EQ(logger_->counters().written, 3000u);
}

TEST_F(LoggerTest, RotatesAt5MiBKeepingThreeFiles) {
  // A line of "[<19-char time>] [T] <text>\n" is 26 + 1 + text characters long.
  const std::string text(100, 'r');
  const int64_t lineBytes = 27 + static_cast<int64_t>(text.size());
  for (int64_t shortBy : {int64_t{1}, int64_t{0}}) {
    SCOPED_TRACE(shortBy);
    // A line has 27 + 100 = 127 bytes. With shortBy 1 the file ends one byte below the limit and
    // stays; with 0 it reaches the limit exactly and is rotated.
    const int64_t before = Logger::kRotateBytes - lineBytes - shortBy;
    // Truncating clears what the first round left, and resizing then gives the wanted size without
    // writing 5 MiB of text.
    std::ofstream(dir_ / "quendix.log").close();
    fs::resize_file(dir_ / "quendix.log", static_cast<uintmax_t>(before));
    std::ofstream(dir_ / "quendix.1.log") << "one\n";
    std::ofstream(dir_ / "quendix.2.log") << "two\n";

    // Made only now, so that it opens the prepared file; the fixture's logger stays at level 0.
    auto logger = std::make_unique<Logger>(clock_);
    logger->setLogDirectory(dir_.string());
    env_.set("QUENDIX_LOG_ASYNC", "0");
    logger->readEnvironment(env_);
    logger->setLevel(1);
    logger->logMessage(1, "T", "%s", text.c_str());
    const bool rotated = shortBy == 0;
    EXPECT_EQ(logger->counters().rotate, rotated ? 1u : 0u);
    logger.reset();

    EXPECT_EQ(logFilesIn(dir_),
              (std::vector<std::string>{"quendix.1.log", "quendix.2.log", "quendix.log"}));
    if (rotated) {
      // The line that fills the file is still written to it and the rename follows, so the new
      // quendix.log is empty. The old first file moves to second place and the text two is gone.
      EXPECT_EQ(fs::file_size(dir_ / "quendix.1.log"),
                static_cast<uintmax_t>(Logger::kRotateBytes));
      EXPECT_EQ(logText(2), "one\n");
      EXPECT_EQ(fs::file_size(dir_ / "quendix.log"), 0u);
    } else {
      EXPECT_EQ(fs::file_size(dir_ / "quendix.log"), static_cast<uintmax_t>(before + lineBytes));
      EXPECT_EQ(logText(1), "one\n");
      EXPECT_EQ(logText(2), "two\n");
    }
  }
}

TEST_F(LoggerTest, ReopensWhenAnotherProcessRotatedTheFileAway) {
  startSynchronous(1);
  logger_->logMessage(1, "T", "first");
  const int fd = logger_->logFileDescriptor();
  ASSERT_GE(fd, 0);
  fs::rename(dir_ / "quendix.log", dir_ / "quendix.1.log");  // as the other process rotates
  // The open descriptor follows the renamed file, so the logger has to notice that the path no
  // longer leads to it before it writes.
  logger_->logMessage(1, "T", "second");

  EXPECT_NE(logText(1).find("first"), std::string::npos);
  EXPECT_EQ(logText(1).find("second"), std::string::npos);
  EXPECT_NE(logText().find("second"), std::string::npos);
  EXPECT_EQ(logger_->logFileDescriptor(), fd);  // the crash handler's number stays valid
  const char crash[] = "crash line\n";
  // A raw write to the number taken before the rename must reach the new file.
  ASSERT_EQ(::write(fd, crash, sizeof crash - 1), static_cast<ssize_t>(sizeof crash - 1));
  EXPECT_NE(logText().find("crash line"), std::string::npos);
}

TEST_F(LoggerTest, LevelZeroClosesTheFileAndLevelOneAppendsAgain) {
  startSynchronous(1);
  logger_->logMessage(1, "T", "before");
  logger_->setLevel(0);
  EXPECT_EQ(logger_->logFileDescriptor(), -1);
  logger_->setLevel(1);
  EXPECT_GE(logger_->logFileDescriptor(), 0);
  logger_->logMessage(1, "T", "after");
  std::vector<std::string> lines = splitLines(logText());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("before"), std::string::npos);
  EXPECT_NE(lines[1].find("after"), std::string::npos);
}

TEST_F(LoggerTest, UnusableFolderLogsNothingAndTheNextLevelChangeRetries) {
  std::ofstream(dir_ / "blocker") << "a file where the folder should be";
  logger_->setLogDirectory((dir_ / "blocker" / "logs").string());
  startSynchronous(1);
  EXPECT_EQ(logger_->logFileDescriptor(), -1);
  logger_->logMessage(1, "T", "lost");
  EXPECT_EQ(logger_->counters().written, 0u);

  fs::remove(dir_ / "blocker");
  // The file is opened on the change from 0 upward, so the level goes down first to make the next
  // call try again.
  logger_->setLevel(0);
  logger_->setLevel(1);
  EXPECT_GE(logger_->logFileDescriptor(), 0);
  logger_->logMessage(1, "T", "kept");
  EXPECT_NE(readFile(dir_ / "blocker" / "logs" / "quendix.log").find("kept"), std::string::npos);
}

TEST_F(LoggerTest, SummaryLineEveryFiveSecondsEvenAtLevelZero) {
  env_.set("QUENDIX_LOG_FLUSH_MS", "2");
  logger_->readEnvironment(env_);
  // Done step by step instead of through setLevel, which would raise the level; the writer then
  // runs at level 0.
  logger_->initLogDirectory();
  ASSERT_TRUE(logger_->openLogFile());
  logger_->startWriterThread();

  clock_.advanceMs(Logger::kSummaryIntervalMs - 1);
  // Passes run in real time, with a flush interval of 2 ms, while the five seconds pass on the
  // fake clock. The first pass may have begun before the clock moved; the second cannot have.
  ASSERT_TRUE(logger_->waitForWriterPasses(2, kPatience));
  EXPECT_EQ(logText(), "");
  clock_.advanceMs(1);
  ASSERT_TRUE(logger_->waitForWriterPasses(2, kPatience));
  const std::regex summary(
      R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[LOGGER-SUMMARY\] async=1 level=0 enqueued=0 )"
      R"(written=0 qMaxBasic=0 qMaxVerbose=0 dropBasic=0 dropVerbose=0 writeMsMax=0 )"
      R"(batchMax=0 rotate=0 mutexFail=0\n$)");
  EXPECT_TRUE(std::regex_match(logText(), summary)) << logText();

  clock_.advanceMs(Logger::kSummaryIntervalMs);
  ASSERT_TRUE(logger_->waitForWriterPasses(2, kPatience));
  EXPECT_EQ(splitLines(logText()).size(), 2u);
}

TEST_F(LoggerTest, SummaryReportsCountersAndResetsOnlyTheMaxima) {
  env_.set("QUENDIX_LOG_FLUSH_MS", "2");
  start(2, env_);
  logger_->pauseWriterForTest(true);  // all five lines are queued before the writer takes any
  for (int i = 0; i < 3; ++i) logger_->logMessage(1, "B", "basic");
  for (int i = 0; i < 2; ++i) logger_->logMessage(2, "V", "verbose");
  logger_->pauseWriterForTest(false);
  // One pass may not be enough, so passes are awaited until the five lines are counted; the limit
  // of tries keeps a fault from looping forever.
  for (int tries = 0; logger_->counters().written < 5 && tries < 1000; ++tries) {
    ASSERT_TRUE(logger_->waitForWriterPasses(1, kPatience));
  }
  ASSERT_EQ(logger_->counters().written, 5u);

  clock_.advanceMs(Logger::kSummaryIntervalMs);
  ASSERT_TRUE(logger_->waitForWriterPasses(2, kPatience));
  std::vector<std::string> lines = splitLines(logText());
  ASSERT_EQ(lines.size(), 6u);
  // Three basic and two verbose lines waited at once and left as one batch of five.
  EXPECT_NE(lines[5].find("] [LOGGER-SUMMARY] async=1 level=2 enqueued=5 written=5 qMaxBasic=3 "
                          "qMaxVerbose=2 dropBasic=0 dropVerbose=0 writeMsMax=0 batchMax=5 "
                          "rotate=0 mutexFail=0"),
            std::string::npos)
      << lines[5];
  // The maxima start again for the next interval, while the totals run on.
  Logger::Counters c = logger_->counters();
  EXPECT_EQ(c.qMaxBasic, 0u);
  EXPECT_EQ(c.qMaxVerbose, 0u);
  EXPECT_EQ(c.batchMax, 0u);
  EXPECT_EQ(c.enqueued, 5u);
  EXPECT_EQ(c.written, 5u);  // the summary line is not counted
}

// The child writes `lines` lines of its own through a fresh Logger and exits with 0 when all
// of them reached the file; it never returns.
[[noreturn]] void writeFromChild(const fs::path& dir, int id, int lines, bool async, int startFd) {
  platform::FakeEnv env;
  env.set("QUENDIX_LOG_ASYNC", async ? "1" : "0");
  // Basic lines get a third of the total, so lines * 3 gives a queue that holds them all while the
  // writer is paused.
  env.set("QUENDIX_LOG_QUEUE_MAX", std::to_string(lines * 3));
  char go;
  // Waits for one byte; the parent sends two, one for each child. End of file or an error exits
  // with 3.
  if (::read(startFd, &go, 1) != 1) ::_exit(3);
  // Value 1 reports a nonzero mutexFail counter and 2 a wrong count of written lines, so the exit
  // status tells them apart.
  int code = 0;
  {
    Logger logger;
    logger.setLogDirectory(dir.string());
    logger.readEnvironment(env);
    // Queued first, then written. A line meeting the writer on the queue lock may be
    // dropped, which is allowed; it is logged again so that the files stay gapless.
    logger.setLevel(1);
    logger.pauseWriterForTest(async);
    const std::string padding(1000, 'x');
    const char* tag = id == 0 ? "P0" : "P1";
    for (int i = 0; i < lines; ++i) {
      // Repeats the same line until the drop counter stays still after the call, which shows that
      // it was not dropped.
      for (uint64_t dropped = logger.counters().dropBasic;;) {
        logger.logMessage(1, tag, "%d %s", i, padding.c_str());
        if (logger.counters().dropBasic == dropped) break;
        dropped = logger.counters().dropBasic;
      }
    }
    logger.pauseWriterForTest(false);
    logger.shutdown();
    Logger::Counters c = logger.counters();
    if (c.mutexFail != 0) code |= 1;
    if (c.written != static_cast<uint64_t>(lines)) code |= 2;
  }
  ::_exit(code);
}

// "[<time>] [P<id>] <seq> <1000 x>": false for anything torn or merged.
bool parseChildLine(const std::string& text, int& id, int& seq) {
  static const std::regex head(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[P([01])\] (\d+) )");
  std::smatch m;
  // Only the short head goes through the (slow) regex; the padding is compared directly.
  const size_t headEnd = text.find(' ', 28);
  if (headEnd == std::string::npos || text.size() != headEnd + 1 + 1000) return false;
  const std::string headText = text.substr(0, headEnd + 1);
  if (!std::regex_match(headText, m, head)) return false;
  if (text.find_first_not_of('x', headEnd + 1) != std::string::npos) return false;
  id = std::stoi(m[1]);
  seq = std::stoi(m[2]);
  return true;
}

TEST(LoggerProcessesTest, TwoProcessesWriteWholeLinesAndRotateInOrder) {
  // 2 x 7000 lines of about 1 KB: two rotations, so every file generation is exercised.
  constexpr int kLines = 7000;
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    const quendix::test::TempDir temp("quendix-logger");
    ASSERT_FALSE(temp.path().empty()) << "no temporary folder";
    const fs::path dir = temp.path();
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t children[2];
    for (int id = 0; id < 2; ++id) {
      children[id] = ::fork();
      ASSERT_GE(children[id], 0);
      if (children[id] == 0) writeFromChild(dir, id, kLines, async, start[0]);
    }
    ASSERT_EQ(::write(start[1], "go", 2), 2);  // both begin at once
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    EXPECT_EQ(logFilesIn(dir),
              (std::vector<std::string>{"quendix.1.log", "quendix.2.log", "quendix.log"}));
    int next[2] = {-1, -1};
    bool ordered = true;
    size_t badLines = 0;
    // Oldest first, so that the sequence numbers can be followed across the files.
    for (const char* name : {"quendix.2.log", "quendix.1.log", "quendix.log"}) {
      SCOPED_TRACE(name);
      const uintmax_t size = fs::file_size(dir / name);
      if (std::string(name) != "quendix.log") {
        EXPECT_GE(size, static_cast<uintmax_t>(Logger::kRotateBytes));
        // A full file may pass the limit by what is written before it is renamed, here less than
        // 300000 bytes.
        EXPECT_LT(size, static_cast<uintmax_t>(Logger::kRotateBytes + 300000));
      } else {
        EXPECT_LT(size, static_cast<uintmax_t>(Logger::kRotateBytes));
      }
      for (const std::string& text : splitLines(readFile(dir / name))) {
        int id = 0;
        int seq = 0;
        if (!parseChildLine(text, id, seq)) {
          ++badLines;
          continue;
        }
        // The oldest lines were rotated away; from then on each process's lines are gapless.
        if (next[id] != -1 && seq != next[id]) ordered = false;
        // The next number expected from this process: after the final line, 6999, it is 7000,
        // which is kLines.
        next[id] = seq + 1;
      }
    }
    EXPECT_EQ(badLines, 0u);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
  }
}

TEST(LoggerSingletonTest, CallSitesSkipArgumentsBelowTheLevel) {
  const quendix::test::TempDir temp("quendix-logger");
  ASSERT_FALSE(temp.path().empty()) << "no temporary folder";
  const fs::path dir = temp.path();
  Logger& logger = Logger::instance();
  logger.setLogDirectory(dir.string());
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  QLOG(1, "T", "%d", count());
  EXPECT_EQ(evaluated, 0);
  logger.setLevel(1);
  QLOG(2, "T", "%d", count());
  QLOG(1, "T", "%d", count());
  // Only the level 1 call got through: QLOG compares the level before it touches its arguments.
  EXPECT_EQ(evaluated, 1);
  // The instance outlives the test but the folder does not, so the file is closed before temp
  // removes it.
  logger.shutdown();
  logger.setLevel(0);
}

}  // namespace
}  // namespace quendix
