#pragma once

#include <cstdint>

namespace quendix::host {

class CongCtrl;
struct SenderQueueStats;

// How big a probe train is and how it is split: a burst of a fifth of it, the rest spread
// evenly over the sustained span.
struct ProbePlan {
  int32_t bytes = 0;
  const char* reason = "";
  int32_t total = 0;
  int32_t burst = 0;
  int32_t sustained = 0;
  double designedSustainedBps = 0;
  double designedTotalBps = 0;
  int64_t sustainIntervalUs = 0;
};

// The start-up train (and a reprobe nobody sized): from the RTT size table, or the fixed
// minimum-capacity size. `minCapacity` is QUENDIX_STARTUP_PROBE_MIN_CAPACITY (on unless "0").
[[nodiscard]] ProbePlan planProbe(int32_t phase, double medianRttMs, bool minCapacity);
// A reprobe sized by the tier planner: a sustained rate, the rest as above.
[[nodiscard]] ProbePlan planProbeAtRate(double sustainedBps);
[[nodiscard]] const char* probePhaseName(int32_t phase);

// What the path carried of a train beside the video: the train as it arrived, and the video
// the host sent in its span in the same share (one queue serves both): a train that arrived
// at 60 % of its rate took 60 % of the video with it. Never the video as sent: the rest of it
// waited in the path's buffer.
[[nodiscard]] double carriedBeside(double arrivedBps, double designedBps, double videoSentBps);

// Whether a train pauses the video, runs beside it, or is not sent. Only the start-up train
// (and a reprobe before the session settled) owns the link: once the session has settled a
// reprobe never freezes the picture, and a session that shows strain is not probed at all.
// Beside the video the train is sized by the tier planner to what the path was seen to carry.
enum class ProbeMode { kPause, kBeside, kSkip };
struct ProbeModeChoice {
  ProbeMode mode = ProbeMode::kPause;
  const char* reason = "";  // why it pauses or is skipped
};
[[nodiscard]] ProbeModeChoice chooseProbeMode(int32_t phase, const CongCtrl& cc,
                                              const SenderQueueStats& queue, const ProbePlan& plan);

}  // namespace quendix::host
