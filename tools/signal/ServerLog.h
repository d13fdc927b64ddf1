#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "foundation/LogLimit.h"

namespace quendix::signal {

using ::quendix::LogLimit;

// 0 quiet, 1 events, 2 every message (verbose). Set once at start-up.
inline int gLogLevel = 1;

// Longest text of one line, as the programs' logger keeps it.
inline constexpr size_t kMaxLogText = 2047;

// Lines that clients cause: each source (its network, /24 or /64) writes at most kPerSource of
// them in kGateInterval, all sources together at most kAllSources; the lines held back (here or
// by a line's own limit) are counted, and the next line written says how many (" suppressed=N").
// So whatever one client sends, the log grows by a few lines a second.
class ClientLogGate {
 public:
  static constexpr int64_t kGateIntervalNs = 5 * 1000 * 1000000LL;
  static constexpr uint32_t kPerSource = 10;
  static constexpr uint32_t kAllSources = 40;
  static constexpr size_t kSources = 4096;

  // True when a line caused by `source` may be written; `suffix` is then " suppressed=N" or "".
  [[nodiscard]] bool allow(const std::string& source, std::string& suffix) {
    const int64_t now = logLimitNowNs();
    std::string ignored;
    unsigned long long ignoredCount = 0;
    if (!perSource_.allow(source, now, ignored) || !allSources_.allow(now, ignoredCount)) {
      holdBack();
      return false;
    }
    suffix = heldBackSuffix(std::exchange(heldBack_, 0));
    return true;
  }
  void holdBack() {
    ++heldBack_;
    ++heldBackTotal_;
  }
  // Lines held back since the start.
  [[nodiscard]] unsigned long long heldBackTotal() const { return heldBackTotal_; }

 private:
  LogLimitTable<std::string> perSource_{kSources, kGateIntervalNs, kPerSource};
  LogLimit allSources_{kGateIntervalNs, kAllSources};
  unsigned long long heldBack_ = 0;
  unsigned long long heldBackTotal_ = 0;
};

// One gate for the process; the io thread is its only user.
inline ClientLogGate& clientLogGate() {
  static ClientLogGate gate;
  return gate;
}

// The client whose input is being handled on this thread ("" none: start-up, shutdown, the
// state writer). Every line written meanwhile counts against it.
inline thread_local std::string tLogSource;

class LogSourceScope {
 public:
  explicit LogSourceScope(std::string source)
      : saved_(std::exchange(tLogSource, std::move(source))) {}
  ~LogSourceScope() { tLogSource = std::move(saved_); }
  LogSourceScope(const LogSourceScope&) = delete;
  LogSourceScope& operator=(const LogSourceScope&) = delete;

 private:
  std::string saved_;
};

// Writes one line: control characters (C0 and DEL) become \n, \r, \t or \xHH, so that text
// from outside (a route, a reason) cannot forge lines, and the text is cut at kMaxLogText.
// Within a client's scope the line goes through the gate first (verbose lines do not: the
// operator asked for every message).
inline void logLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void logLine(int level, const char* format, ...) {
  std::string suffix;
  if (level < 2 && !tLogSource.empty() && !clientLogGate().allow(tLogSource, suffix)) return;
  char raw[kMaxLogText + 1];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(raw, sizeof raw, format, args);
  va_end(args);
  if (n < 0) return;
  std::string line = "[quendix-signal] ";
  const size_t start = line.size();
  for (const char* p = raw; *p != '\0' && line.size() - start < kMaxLogText; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 15];
    } else {
      line += static_cast<char>(c);
    }
  }
  if (line.size() - start > kMaxLogText) line.resize(start + kMaxLogText);
  line += suffix;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quendix::signal

// The development server logs to stderr; stdout carries only the "LISTENING" line.
#define SLOG(lvl, ...)                                \
  do {                                                \
    if (::quendix::signal::gLogLevel >= (lvl)) {      \
      ::quendix::signal::logLine((lvl), __VA_ARGS__); \
    }                                                 \
  } while (0)

// A line of one kind that outside input can cause at any rate: through `limit` (a LogLimit, one
// per call site) as well, so that one kind writes at most one line a second. A line the limit
// holds back counts in the gate's " suppressed=N".
#define SLOG_LIMITED(limit, lvl, ...)                                   \
  do {                                                                  \
    if (::quendix::signal::gLogLevel >= (lvl)) {                        \
      unsigned long long qxHeldBack_ = 0;                               \
      if ((limit).allow(::quendix::logLimitNowNs(), qxHeldBack_)) {     \
        ::quendix::signal::logLine((lvl), __VA_ARGS__);                 \
      } else if ((lvl) < 2 && !::quendix::signal::tLogSource.empty()) { \
        ::quendix::signal::clientLogGate().holdBack();                  \
      }                                                                 \
    }                                                                   \
  } while (0)
