#pragma once

#include <chrono>
#include <cstdio>

namespace quendix::signal {

// 0 quiet, 1 events, 2 every message (verbose). Set once at start-up.
inline int gLogLevel = 1;

// True at most once a second per `last` (one per call site): log lines that outside input can
// cause go through it, so that a flood writes one line a second.
inline bool logAllowed(std::chrono::steady_clock::time_point& last) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::seconds(1) && last != std::chrono::steady_clock::time_point{}) {
    return false;
  }
  last = now;
  return true;
}

}  // namespace quendix::signal

// The development server logs to stderr; stdout carries only the "LISTENING" line.
#define SLOG(lvl, ...)                                       \
  do {                                                       \
    if (::quendix::signal::gLogLevel >= (lvl)) {             \
      std::fprintf(stderr, "[quendix-signal] " __VA_ARGS__); \
      std::fputc('\n', stderr);                              \
    }                                                        \
  } while (0)
