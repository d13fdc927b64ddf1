#pragma once

#include <cstdint>
#include <string>

// The durations and relative times of the history pages.
namespace quendix::ui {

// "45s", "2m 5s", "1h 2m" (no seconds once there are hours).
std::string formatDuration(int32_t seconds);

// How long ago a UTC stamp "%Y-%m-%dT%H:%M:%SZ" was, seen from `nowUnixMs` (wall clock):
// "Just now", "5 min ago", "3h ago", "Yesterday", "4 days ago", "2 months ago", or Turkish.
// A stamp without its six numbers gives "".
std::string relativeTimeText(const std::string& stamp, int english, int64_t nowUnixMs);

}  // namespace quendix::ui
