#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/LogLimit.h"

namespace quendix::signal {

using ::quendix::LogLimit;

// 0 quiet, 1 events, 2 every message (verbose). Set once at start-up.
inline int gLogLevel = 1;

// Longest text of one line, as the programs' logger keeps it.
inline constexpr size_t kMaxLogText = 2047;

// Writes one line: control characters (C0 and DEL) become \n, \r, \t or \xHH, so that text
// from outside (a route, a reason) cannot forge lines, and the text is cut at kMaxLogText.
inline void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void logLine(const char* format, ...) {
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
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quendix::signal

// The development server logs to stderr; stdout carries only the "LISTENING" line.
#define SLOG(lvl, ...)                                  \
  do {                                                  \
    if (::quendix::signal::gLogLevel >= (lvl)) {        \
      ::quendix::signal::logLine(__VA_ARGS__);          \
    }                                                   \
  } while (0)

// A line that outside input can cause: through `limit` (a LogLimit, one per call site), so that
// a flood writes one line a second, the next one written with " suppressed=N".
#define SLOG_LIMITED(limit, lvl, format, ...)                                    \
  do {                                                                           \
    std::string qxHeldBack_;                                                     \
    if (::quendix::signal::gLogLevel >= (lvl) && (limit).allow(qxHeldBack_)) {   \
      ::quendix::signal::logLine(format "%s", __VA_ARGS__, qxHeldBack_.c_str()); \
    }                                                                            \
  } while (0)
