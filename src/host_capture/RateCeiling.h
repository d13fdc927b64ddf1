#pragma once
// A path ceiling on one target's encoder. While the governor holds the rate below the tier's
// (the path or the sender carries less), the encoder follows that rate whatever the regime's
// sharpness asks: a cap on the rate factor would otherwise stop the VBV from lowering the
// quality, and the frames it lets through only fill the path's queue. The VBV buffer is kept
// to what the path drains in a short time, so a keyframe or a scene change queues briefly.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quendix::host {

// The longest burst at the ceiling's rate a single frame may carry (a keyframe, a cut).
constexpr double kCeilingBurstSeconds = 0.3;
// x264's highest rate factor: as the cap, it leaves the quality to the VBV.
constexpr float kUncappedCrf = 51.0F;

// `bps` held to the ceiling; a ceiling of 0 is none.
[[nodiscard]] inline uint32_t bitrateUnderCeiling(uint32_t bps, uint32_t ceilingBps) {
  return ceilingBps == 0 || bps == 0 ? bps : std::min(bps, ceilingBps);
}

// A VBV buffer held to the burst the ceiling's rate drains in kCeilingBurstSeconds, never
// below one frame at that rate (x264 would raise it to that). VBVs of 0 or less stay unset.
[[nodiscard]] inline int32_t vbvUnderCeiling(int32_t vbvKbits, uint32_t ceilingBps,
                                             uint32_t fps) {
  if (ceilingBps == 0 || vbvKbits <= 0) return vbvKbits;
  const double kbit = ceilingBps / 1000.0;
  const auto oneFrame = static_cast<int32_t>(std::ceil(kbit / (fps == 0 ? 30 : fps)));
  const int32_t burst = std::max({oneFrame, static_cast<int32_t>(kbit * kCeilingBurstSeconds), 1});
  return std::min(vbvKbits, burst);
}

}  // namespace quendix::host
