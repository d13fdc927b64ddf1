// The session bench's cases, each printing its own figures; 0 when it ran.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "HostPainter.h"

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

// The loopback's shaper from `atSeconds` into the picture on: "rate/burst/latency" as tbf takes
// them (e.g. "4mbit/32kbit/100ms"), or "none".
struct PathShape {
  int atSeconds = 0;
  std::string shaper;
};
struct PathCaseOptions {
  std::vector<PathShape> shapes;  // the first one at 0: the path from the session's start
  Content content = Content::kFilled;
  int width = 1280, height = 720;  // the host display
  std::chrono::seconds settle{2}, duration{90};
  bool verboseHost = false;
};
// One row of the live matrix: the session on the shaped path, the picture for `duration`;
// prints the loopback's bytes and the presented pictures once a second ("path.sample <epoch ms>
// <bytes> <presented>") and when each shape began.
int runPath(const PathCaseOptions& o);

}  // namespace quendix::bench
