#pragma once

#include <cstdio>

namespace quendix::signal {

// 0 quiet, 1 events, 2 every message (verbose). Set once at start-up.
inline int gLogLevel = 1;

}  // namespace quendix::signal

// The development server logs to stderr; stdout carries only the "LISTENING" line.
#define SLOG(lvl, ...)                                       \
  do {                                                       \
    if (::quendix::signal::gLogLevel >= (lvl)) {             \
      std::fprintf(stderr, "[quendix-signal] " __VA_ARGS__); \
      std::fputc('\n', stderr);                              \
    }                                                        \
  } while (0)
