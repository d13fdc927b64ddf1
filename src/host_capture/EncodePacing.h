#pragma once

#include <cstdint>

namespace quendix::host {

// When the capture thread offers its pending image to the encode pass: on a grid of frame
// intervals from a base. An image found more than two intervals late or early re-bases the
// grid at that moment, so a stall is never followed by a catch-up burst.
struct EncodePacing {
  int64_t baseNs = 0;
  uint64_t index = 0;

  void restart(int64_t nowNs) {
    baseNs = nowNs;
    index = 0;
  }
  // True when the pending image is due now; the grid then moves on.
  bool due(int64_t nowNs, uint32_t fps) {
    const double interval = 1e9 / static_cast<double>(fps == 0 ? 60 : fps);
    double dueNs = static_cast<double>(baseNs) + static_cast<double>(index) * interval;
    const double now = static_cast<double>(nowNs);
    if (now < dueNs) {
      if ((dueNs - now) / interval <= 2.0) return false;
      baseNs = nowNs;  // more than two intervals early
      index = 1;
    }
    if ((now - dueNs) / interval > 2.0) {
      baseNs = nowNs;
      index = 1;
    } else {
      index += 1;
    }
    return true;
  }
};

}  // namespace quendix::host
