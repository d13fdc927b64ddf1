#pragma once
// What the service applies to every message a viewer sends over a data channel: a bound on
// nesting (the bounded parser for whole texts, an iterative check for values parsed
// elsewhere), and rate limits on the log lines the viewer's messages cause.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "foundation/LogLimit.h"

namespace quendix::service {

// No message of the viewer nests deeper than a few levels; the signaling server's bound.
inline constexpr int kMaxViewerMessageDepth = 64;

// True when no container in `value` is nested more than `maxDepth` levels deep. Iterative: the
// value may be as deep as its text allows.
inline bool jsonDepthWithin(const nlohmann::json& value, int maxDepth) {
  if (!value.is_structured()) return true;
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > maxDepth) return false;
    for (const auto& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

inline int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One viewer's log lines, each kind (a short key, such as the message type) let through once a
// second with the count held back since; any thread. At most kMaxKinds kinds are remembered:
// past that the least recently seen goes.
class ViewerLogLimit {
 public:
  static constexpr size_t kMaxKinds = 64;

  // True when the line of `kind` may be written now; `suffix` is then " suppressed=N" or "".
  bool allow(const std::string& kind, std::string& suffix) {
    return limits_.allow(kind, steadyNowNs(), suffix);
  }

 private:
  LogLimitTable<std::string> limits_{kMaxKinds};
};

}  // namespace quendix::service
