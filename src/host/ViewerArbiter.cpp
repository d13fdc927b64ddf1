/*
 * Keeps one record per viewer and turns each request into a decision that fits the uplink budget
 * and the summed encode times. The setters only store values under the mutex; nothing reaches a
 * viewer until rebalance() runs. It works out one network mode and one frame rate cap for the
 * whole set, starts again from the requests so that cuts don't compound, and hands on the
 * decisions that changed.
 */
#include "host/ViewerArbiter.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "foundation/Logger.h"

namespace quendix::host {

namespace {
constexpr const char* kTag = "ARBITER";
constexpr uint64_t kFloorPerViewerBps = 1000000;
constexpr int32_t kMinFps = 15;
}  // namespace

void ViewerArbiter::setBudgetBps(uint64_t bps) {
  std::lock_guard lock(arbiterMutex_);
  budgetBps_ = bps;
}

void ViewerArbiter::setViewer(const std::string& sid, const ApplyDecision& requested,
                              std::function<void(const ApplyDecision&)> apply, double encodeMs) {
  std::lock_guard lock(arbiterMutex_);
  // Creates the record for a new sid. For a known one `applied` stays, so the next rebalance()
  // still compares with what was last handed on.
  ArbiterViewer& v = viewers_[sid];
  v.requested = requested;
  v.apply = std::move(apply);
  v.encodeMs = encodeMs;
}

void ViewerArbiter::setEncodeMs(const std::string& sid, double encodeMs) {
  std::lock_guard lock(arbiterMutex_);
  // An unknown sid is ignored, so a late measurement can't bring back a removed viewer.
  if (auto it = viewers_.find(sid); it != viewers_.end()) it->second.encodeMs = encodeMs;
}

void ViewerArbiter::removeViewer(const std::string& sid) {
  std::lock_guard lock(arbiterMutex_);
  viewers_.erase(sid);
}

size_t ViewerArbiter::viewerCount() const {
  std::lock_guard lock(arbiterMutex_);
  return viewers_.size();
}

ApplyDecision ViewerArbiter::applied(const std::string& sid) const {
  std::lock_guard lock(arbiterMutex_);
  auto it = viewers_.find(sid);
  return it == viewers_.end() ? ApplyDecision{} : it->second.applied;
}

void ViewerArbiter::rebalance() {
  // Holds copies of the callbacks, so they can run after the lock is released and may call back
  // into the arbiter. One may still run just after its viewer was removed.
  std::vector<std::pair<std::function<void(const ApplyDecision&)>, ApplyDecision>> queued;
  {
    std::lock_guard lock(arbiterMutex_);
    const size_t n = viewers_.size();
    if (n == 0) return;
    bool floorMode = false;
    double scale = 1.0;
    uint64_t usable = 0;
    if (budgetBps_ != 0) {
      // A tenth of the budget stays unused. With 3 viewers and a budget of 3000000, usable is
      // 2700000, below the 3000000 floor, so each gets 900000.
      usable = static_cast<uint64_t>(static_cast<double>(budgetBps_) * 0.9);
      if (n * kFloorPerViewerBps > usable) {
        floorMode = true;
        QLOG(2, kTag, "floor-exceeded: %d viewers × %uKbps > budget %lluKbps", static_cast<int>(n),
             1000u, static_cast<unsigned long long>(usable / 1000));
      } else {
        uint64_t sum = 0;
        for (const auto& [sid, v] : viewers_) sum += v.requested.linkBitrateBps;
        if (sum > 0 && sum > usable) {
          scale = static_cast<double>(usable) / static_cast<double>(sum);
        }
      }
    }
    const bool networkScale = !floorMode && scale < 1.0;

    double totalEnc = 0;
    int32_t maxFps = 0;
    bool anyEnc = false;
    for (const auto& [sid, v] : viewers_) {
      if (v.encodeMs > 0) {
        totalEnc += v.encodeMs;
        anyEnc = true;
      }
      maxFps = std::max(maxFps, v.applied.fps > 0 ? v.applied.fps : v.requested.fps);
    }
    int32_t fpsCap = 0;
    if (anyEnc && maxFps > 0) {
      const double period = 1000.0 / maxFps;
      if (totalEnc > 0.85 * period) {
        // The encoders may fill 85% of a frame period. At 60 fps and 20 ms in total, 14.17 of
        // 16.67 ms are available, which gives a cap of 42.
        fpsCap =
            std::max(kMinFps, static_cast<int32_t>(std::floor(0.85 * period / totalEnc * maxFps)));
        QLOG(2, kTag, "encode clamp: %d viewers, fpsCap %d->%d (totalEnc=%.1fms period=%.1fms)",
             static_cast<int>(n), maxFps, fpsCap, totalEnc, period);
      }
    }

    for (auto& [sid, v] : viewers_) {
      const ApplyDecision& r = v.requested;
      ApplyDecision d = r;
      if (floorMode) {
        d.bitrateBps = static_cast<uint32_t>(usable / n);
      } else if (networkScale) {
        d.bitrateBps = std::max<uint32_t>(
            1000000, static_cast<uint32_t>(static_cast<double>(r.bitrateBps) * scale));
      }
      // Taken from the final bitrate, not from `scale`, because of the floor: 1500000 at scale 0.5
      // is lifted to 1000000, a ratio of 0.67.
      const double ratio =
          r.bitrateBps == 0 ? 1.0
                            : static_cast<double>(d.bitrateBps) / static_cast<double>(r.bitrateBps);
      // A preserve viewer keeps its requested fps, vbvKbits and targetBps, even under the encode
      // clamp; only its bitrate and link figures are adjusted.
      if (!r.preserve) {
        d.fps = r.fps;
        if (fpsCap > 0 && fpsCap < d.fps) d.fps = fpsCap;
        d.fps = std::max(d.fps, kMinFps);
        // One frame's worth of bits: 900000 bps at 30 fps gives 30. The minimum applied above
        // keeps the divisor from being zero.
        if (floorMode && r.vbvKbits > 0) {
          d.vbvKbits = std::max<int32_t>(1, static_cast<int32_t>(d.bitrateBps / 1000 / d.fps));
        } else if (networkScale && r.vbvKbits > 0) {
          d.vbvKbits = std::max<int32_t>(1, static_cast<int32_t>(r.vbvKbits * scale));
        }
      }
      if (floorMode || networkScale) {
        if (r.bitrateBps != 0) {
          d.linkBitrateBps = static_cast<uint32_t>(r.linkBitrateBps * ratio);
          if (r.linkBps != 0) d.linkBps = static_cast<uint32_t>(r.linkBps * ratio);
          if (r.targetBps != 0 && !r.preserve) {
            d.targetBps = static_cast<uint32_t>(r.targetBps * ratio);
          }
        } else {
          d.linkBitrateBps = d.bitrateBps;
        }
      }
      ApplyDecision compareD = d, compareA = v.applied;
      compareD.light = compareA.light;  // not part of the comparison
      compareD.crfMode = compareA.crfMode;
      if (compareD == compareA) continue;
      if (r.preserve && (floorMode || networkScale)) {
        QLOG(2, kTag,
             "preserveVisualContract=1 family=WAN clamp=%s ratio=%.2f preserved{fps=%d vbv=%d "
             "encCeil=%uK fec=%d%%} clamped{br=%uK linkBr=%uK containBudget=%uK}",
             floorMode ? "floor-exceeded" : "network-scale", ratio, d.fps, d.vbvKbits,
             d.targetBps / 1000, d.fecPercent, d.bitrateBps / 1000, d.linkBitrateBps / 1000,
             d.linkBps / 1000);
      }
      v.applied = d;
      if (v.apply) queued.emplace_back(v.apply, d);
    }
  }
  for (auto& [apply, d] : queued) apply(d);
}

}  // namespace quendix::host
