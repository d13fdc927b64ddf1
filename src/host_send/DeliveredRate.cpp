/*
 * Keeps the newest reports in a ring and turns their summed datagrams, capped by the summed sent
 * count, into a bit rate at a fixed datagram size.
 */
#include "host_send/DeliveredRate.h"

#include <algorithm>
#include <cmath>

#include "net/VideoPacketHeader.h"

namespace quendix::host {

void DeliveredRate::add(int64_t, double received, double sent, int64_t intervalMs) {
  if (intervalMs <= 0 || !std::isfinite(received) || received < 0) return;
  entries_[next_] = {received, std::isfinite(sent) ? sent : -1, intervalMs};
  next_ = (next_ + 1) % kReports;
  count_ = std::min(count_ + 1, kReports);
}

double DeliveredRate::bps() const {
  if (count_ < 2) return 0;
  double packets = 0;
  double sent = 0;
  bool sentKnown = true;
  int64_t ms = 0;
  for (int i = 0; i < count_; ++i) {
    packets += entries_[i].packets;
    ms += entries_[i].intervalMs;
    // One unknown count drops the cap for the whole run, because the sent total would be too low
    // and understate the rate.
    if (entries_[i].sent < 0) sentKnown = false;
    sent += std::max(0.0, entries_[i].sent);
  }
  if (ms <= 0) return 0;
  if (sentKnown) packets = std::min(packets, sent);
  return packets * static_cast<double>(net::kVideoDatagramBytes) * 8 * 1000.0 /
         static_cast<double>(ms);
}

}  // namespace quendix::host
