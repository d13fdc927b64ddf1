#pragma once
// Tells a host that stopped answering from a still picture. The host sends nothing steady
// during a session (a still screen sends no video), so the viewer asks: one "rtt-ping" a second
// while the host is quiet, at most one unanswered at a time. Any message from the host counts
// as an answer. After kSilentAfterMs without one the host is reported silent, and answering
// again as soon as it is heard. Ending the session stays with the transport's own time-outs.
#include <cstdint>
#include <mutex>

namespace quendix::viewer {

class HostLiveness {
 public:
  static constexpr int64_t kPingIntervalMs = 1000;
  static constexpr int64_t kSilentAfterMs = 4000;
  // An unanswered ping is asked again after this long (a lost one must not silence the check).
  static constexpr int64_t kPingRetryMs = 4000;

  enum class Change { kNone, kSilent, kAnswering };
  struct Step {
    bool sendPing = false;
    int32_t seq = 0;
    Change change = Change::kNone;
  };

  // A session (re)starts: the host counts as heard now.
  void start(int64_t nowMs);
  // Any message from the host.
  void heard(int64_t nowMs);
  // Called about twice a second while the session runs.
  Step tick(int64_t nowMs);
  [[nodiscard]] bool silent() const;

 private:
  mutable std::mutex mutex_;
  int64_t lastHeardMs_ = 0;
  int64_t pingSentMs_ = 0;  // 0: none outstanding
  int32_t seq_ = 0;
  bool silent_ = false;
  bool reportedSilent_ = false;
};

}  // namespace quendix::viewer
