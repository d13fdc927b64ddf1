#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/Logger.h"

namespace {

// One logger for every run: level 1 on, writer running into its own temporary folder.
struct BenchLogger {
  BenchLogger() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quendix-logbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    logger.setLogDirectory(dir);
    logger.setLevel(1);  // opens the file and starts the writer
  }
  ~BenchLogger() {
    logger.shutdown();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir;
  quendix::Logger logger;
};

BenchLogger& benchLogger() {
  static BenchLogger instance;
  return instance;
}

// Per-call cost of a producer, which must never wait for the writer or the disk. Lines that
// meet a full queue or a busy lock are dropped; the drop count shows how many.
void BM_LoggerLogMessage(benchmark::State& state) {
  quendix::Logger& logger = benchLogger().logger;
  const uint64_t dropsBefore = logger.counters().dropBasic;
  int64_t i = 0;
  for (auto _ : state) {
    logger.logMessage(1, "Viewer", "frame %lld recovered: shards=%d parity=%d rttMs=%.1f",
                      static_cast<long long>(i++), 40, 8, 12.5);
  }
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(logger.counters().dropBasic - dropsBefore);
  }
}
BENCHMARK(BM_LoggerLogMessage)->Threads(1)->Threads(8)->UseRealTime();

// Floor: formatting the same text and line on the stack, with no queue and no clock.
void BM_LoggerFormatFloor(benchmark::State& state) {
  char text[quendix::Logger::kTextBytes];
  char line[quendix::Logger::kLineBytes];
  int64_t i = 0;
  for (auto _ : state) {
    std::snprintf(text, sizeof text, "frame %lld recovered: shards=%d parity=%d rttMs=%.1f",
                  static_cast<long long>(i++), 40, 8, 12.5);
    std::snprintf(line, sizeof line, "[%s] [%s] %s\n", "2026-01-01 00:00:00", "Viewer", text);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_LoggerFormatFloor);

}  // namespace
