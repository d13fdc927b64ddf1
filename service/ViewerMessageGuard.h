#pragma once
// What the service applies to every message a viewer sends over a data channel: a bound on
// nesting (the bounded parser for whole texts, an iterative check for values parsed
// elsewhere), and rate limits on the log lines the viewer's messages cause.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "net/LogRateLimit.h"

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
// second with the count held back since; any thread. At most kMaxKinds kinds: the rest share
// one limit.
class ViewerLogLimit {
 public:
  static constexpr size_t kMaxKinds = 64;

  // True when the line of `kind` may be written now; `suffix` is then " suppressed=N" or "".
  bool allow(const std::string& kind, std::string& suffix) {
    std::lock_guard lock(mutex_);
    auto it = limits_.find(kind);
    if (it == limits_.end()) {
      it = limits_.size() < kMaxKinds ? limits_.emplace(kind, net::LogRateLimit()).first
                                      : limits_.emplace(std::string(), net::LogRateLimit()).first;
    }
    unsigned long long heldBack = 0;
    if (!it->second.allow(steadyNowNs(), heldBack)) return false;
    suffix = net::heldBackSuffix(heldBack);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, net::LogRateLimit> limits_;
};

}  // namespace quendix::service
