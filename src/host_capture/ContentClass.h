#pragma once
// The content class of a display (text, motion or mixed), from its smoothed changed-area
// fraction with a one-second hold before a new class is adopted. Pure; single precision.
#include <cstdint>

namespace quendix::host {

inline constexpr uint8_t kContentMixed = 0;
inline constexpr uint8_t kContentText = 1;
inline constexpr uint8_t kContentMotion = 2;

// The classifier's memory for one display; a new state is mixed with no average and nothing
// pending.
struct ContentClassState {
  uint8_t contentClass = kContentMixed;
  float dirtyAverage = 0;
  bool averageStarted = false;
  uint8_t candidateClass = kContentMixed;
  int64_t candidateSinceMs = 0;  // steady ms; 0 = no change pending
  uint64_t lastContentSeq = 0;   // the capture's content counter at the last pass
};

struct ContentClassSample {
  float dirtyFraction = 0;  // nominally 0..1
  int64_t nowMs = 0;        // steady ms
  // The capture saw new content since the last pass. The fraction is the capture's average
  // over its own images, which a still screen no longer sends: without new content the pass
  // counts as no change, so the class follows the screen back to still.
  bool fresh = true;
};

struct ContentClassResult {
  uint8_t newClass = kContentMixed;
  uint8_t oldClass = kContentMixed;
  bool changed = false;
  float avgDirty = 0;
  const char* reason = "";  // "" unless changed
};

struct ContentClassTuning {
  static constexpr float kNewWeight = 0.4f;
  static constexpr float kOldWeight = 0.6f;
  static constexpr float kTextBelow = 0.05f;
  static constexpr float kMotionAbove = 0.3f;
  static constexpr int64_t kHoldMs = 1000;
};

// "mixed", "text", "motion"; "?" for any other value.
[[nodiscard]] const char* contentClassName(uint8_t contentClass);

ContentClassResult classifyContent(ContentClassState& state, const ContentClassSample& sample);

// A pass of the poller over one display: fresh when the capture's content counter moved since
// the state's last pass (the first pass always is).
ContentClassResult classifyCapture(ContentClassState& state, float dirtyRatio, uint64_t contentSeq,
                                   int64_t nowMs);

}  // namespace quendix::host
