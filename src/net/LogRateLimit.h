#pragma once

#include <cstdint>
#include <string>

namespace quendix::net {

// For a log line that outside traffic can trigger at any rate (junk datagrams): lets one line
// through per interval and counts those held back, so that a flood cannot rotate the real log
// away. Not thread-safe: one per thread that logs the line.
class LogRateLimit {
 public:
  static constexpr int64_t kDefaultIntervalNs = 1000 * 1000000LL;

  explicit LogRateLimit(int64_t intervalNs = kDefaultIntervalNs) : intervalNs_(intervalNs) {}

  // True when a line may be written at `nowNs`; `heldBack` is then the number of lines held back
  // since the last one written.
  [[nodiscard]] bool allow(int64_t nowNs, unsigned long long& heldBack) {
    if (written_ && nowNs - lastNs_ < intervalNs_) {
      ++heldBack_;
      return false;
    }
    heldBack = heldBack_;
    heldBack_ = 0;
    lastNs_ = nowNs;
    written_ = true;
    return true;
  }

 private:
  int64_t intervalNs_;
  int64_t lastNs_ = 0;
  bool written_ = false;
  unsigned long long heldBack_ = 0;
};

// " suppressed=N" after a rate-limited line when N lines were held back before it; else "".
inline std::string heldBackSuffix(unsigned long long heldBack) {
  return heldBack == 0 ? std::string() : " suppressed=" + std::to_string(heldBack);
}

}  // namespace quendix::net
