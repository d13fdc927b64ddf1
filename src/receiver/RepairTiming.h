#pragma once

#include <algorithm>

namespace quendix::viewer {

// The repair timing of a FrameReceiver, all derived from the smoothed RTT in ms (0 until the
// first sample). Each span leaves room for a retransmission round trip plus the host's pacing;
// the floors cover LAN links where the RTT alone would be too short to matter.

// Deadline of a NACK: a keyframe's (expanded) NACK asks for many shards and gets longer.
inline double nackDeadlineMs(bool expanded, double rttMs) {
  return expanded ? std::min(std::max(4.0 * rttMs, 600.0), 1200.0) : std::max(2.5 * rttMs, 300.0);
}

// A hold of a resolved frame outlasts its NACK and one retry.
inline int resolutionHoldMs(bool keyframe, double rttMs) {
  return static_cast<int>(nackDeadlineMs(keyframe, rttMs) * 2 + 100);
}

// A hold over a sequence gap. `fast`: the missing frame is known and the gap is 1 or 2;
// `msToNackDeadline` >= 0 when its NACK deadline is still ahead (the hold then ends just after).
inline int gapHoldMs(bool fast, long long msToNackDeadline, double rttMs) {
  if (fast && msToNackDeadline >= 0) {
    return std::clamp(static_cast<int>(msToNackDeadline) + 80, 180, 450);
  }
  if (fast) return rttMs > 0 ? std::clamp(static_cast<int>(2 * rttMs + 60), 140, 260) : 160;
  return std::clamp(static_cast<int>(nackDeadlineMs(false, rttMs) + 80), 320, 450);
}

// NACK scan: frames at least this old (and far enough behind the new one) are resolved.
inline double scanNormalAgeMs(double rttMs) { return std::max(0.6 * rttMs, 25.0); }
inline double scanStallAgeMs(bool inLossStall, double rttMs) {
  return inLossStall ? std::max(2.5 * rttMs, 150.0) : scanNormalAgeMs(rttMs);
}
inline unsigned scanMinDistance(double rttMs) { return rttMs >= 30.0 ? 2 : 1; }

// Tick: how long a pending frame may collect shards.
inline double tickBaseMs(double rttMs) {
  return rttMs > 0 && rttMs < 50 ? 100.0 : std::max(1.5 * rttMs, 80.0);
}
inline double tickLimitMs(bool keyframe, int dataShards, bool inLossStall, double rttMs) {
  const double base = tickBaseMs(rttMs);
  if (keyframe) return base;
  const double stall = inLossStall ? std::max(3.5 * rttMs, 250.0) : base;
  // Large frames take longer to arrive at the paced rate.
  const double sizeAllowance =
      dataShards < 40 ? 0.0 : std::min(450.0, std::max(240.0, 2.0 * dataShards + 180));
  return std::max(sizeAllowance, stall);
}

}  // namespace quendix::viewer
