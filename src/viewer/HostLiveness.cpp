/*
 * Keeps two time stamps and a silent flag under one mutex: start() and heard() restart the quiet
 * period, and tick() turns its length into pings and reported changes.
 */
#include "viewer/HostLiveness.h"

namespace quendix::viewer {

void HostLiveness::start(int64_t nowMs) {
  std::lock_guard lock(mutex_);
  lastHeardMs_ = nowMs;
  pingSentMs_ = 0;
  silent_ = false;
  reportedSilent_ = false;
}

void HostLiveness::heard(int64_t nowMs) {
  std::lock_guard lock(mutex_);
  lastHeardMs_ = nowMs;
  pingSentMs_ = 0;
  silent_ = false;
}

HostLiveness::Step HostLiveness::tick(int64_t nowMs) {
  std::lock_guard lock(mutex_);
  Step step;
  const int64_t quiet = nowMs - lastHeardMs_;
  // Last heard at 0 and ticked every 500 ms: ping at 1000, silent at 4000, second ping at 5000.
  if (quiet >= kPingIntervalMs && (pingSentMs_ == 0 || nowMs - pingSentMs_ >= kPingRetryMs)) {
    pingSentMs_ = nowMs;
    seq_ = seq_ == INT32_MAX ? 1 : seq_ + 1;
    step.sendPing = true;
    step.seq = seq_;
  }
  if (quiet >= kSilentAfterMs) silent_ = true;
  // heard() clears silent_ at once, but kAnswering comes out of the next tick.
  if (silent_ != reportedSilent_) {
    reportedSilent_ = silent_;
    step.change = silent_ ? Change::kSilent : Change::kAnswering;
  }
  return step;
}

bool HostLiveness::silent() const {
  std::lock_guard lock(mutex_);
  return silent_;
}

}  // namespace quendix::viewer
