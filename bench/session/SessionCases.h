// The session bench's cases, each printing its own figures; 0 when it ran.
#pragma once

#include <chrono>
#include <string>

namespace quendix::bench {

// A direct session: a desktop at rest and small desktop changes (unless `only` is "video"),
// then moving pictures at 30 and 60 fps.
int runDirect(const std::string& only);
// Sessions through the relay with loss on the way; `only`: one of them, or empty for all.
int runLoss(const std::string& only, std::chrono::seconds settle);
// The path narrowed by a token bucket and released again; `only`: one rate, or any other
// "narrow..." name for all.
int runNarrowing(const std::string& only, std::chrono::seconds settle);
// A clean, steady path for `duration`.
int runSteady(std::chrono::seconds settle, std::chrono::seconds duration);
// A picture that fills a steady 4 Mbit/s path with a 100 ms buffer, for `duration`.
int runFill(std::chrono::seconds settle, std::chrono::seconds duration);
// A clean path: does the sender cap the rate after the start-up?
int runCleanCeiling(std::chrono::seconds settle, std::chrono::seconds duration);

}  // namespace quendix::bench
