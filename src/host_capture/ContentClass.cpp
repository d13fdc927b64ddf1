/*
 * Turns a display's run of changed-area fractions into a text, motion or mixed class.
 * classifyCapture decides whether a sample is fresh and passes it to classifyContent, which folds
 * it into a moving average, picks a target class by threshold and adopts it once it has held for
 * kHoldMs. All memory is in the caller's ContentClassState, so each display needs its own.
 */
#include "host_capture/ContentClass.h"

#include <algorithm>
#include <cmath>

namespace quendix::host {

namespace {

const char* adoptReason(uint8_t contentClass) {
  switch (contentClass) {
    case kContentMixed:
      return "mid-dirty-sustained";
    case kContentText:
      return "low-dirty-sustained";
    case kContentMotion:
      return "high-dirty-sustained";
    default:
      return "";
  }
}

}  // namespace

const char* contentClassName(uint8_t contentClass) {
  switch (contentClass) {
    case kContentMixed:
      return "mixed";
    case kContentText:
      return "text";
    case kContentMotion:
      return "motion";
    default:
      return "?";
  }
}

ContentClassResult classifyContent(ContentClassState& state, const ContentClassSample& sample) {
  ContentClassResult result;
  result.newClass = result.oldClass = state.contentClass;

  // A NaN from a broken statistic counts as no change rather than poisoning the average.
  float x = std::isnan(sample.dirtyFraction) || !sample.fresh ? 0.0f : sample.dirtyFraction;
  x = std::clamp(x, 0.0f, 1.0f);
  float average = x;
  // The first sample becomes the average as it is. Later ones blend in: an average of 0.2 and a
  // sample of 0.8 give 0.32 + 0.12 = 0.44, which is above the motion threshold.
  if (state.averageStarted) {
    average =
        ContentClassTuning::kNewWeight * x + ContentClassTuning::kOldWeight * state.dirtyAverage;
  } else {
    state.averageStarted = true;
  }
  state.dirtyAverage = average;
  result.avgDirty = average;

  uint8_t target = kContentMixed;
  if (average < ContentClassTuning::kTextBelow) {
    target = kContentText;
  } else if (average > ContentClassTuning::kMotionAbove) {
    target = kContentMotion;
  }

  if (target == state.contentClass) {
    state.candidateClass = state.contentClass;
    state.candidateSinceMs = 0;
    return result;
  }
  // A different candidate restarts the hold, so time spent leaning towards one class never counts
  // for another.
  if (target != state.candidateClass) {
    state.candidateClass = target;
    state.candidateSinceMs = sample.nowMs;
  }
  // A start time of 0 means nothing is pending, so nowMs must be positive for a hold to begin.
  if (state.candidateSinceMs <= 0 ||
      sample.nowMs - state.candidateSinceMs < ContentClassTuning::kHoldMs) {
    return result;
  }
  state.contentClass = target;
  state.candidateClass = target;
  state.candidateSinceMs = 0;
  result.newClass = target;
  result.changed = true;
  result.reason = adoptReason(target);
  return result;
}

ContentClassResult classifyCapture(ContentClassState& state, float dirtyRatio, uint64_t contentSeq,
                                   int64_t nowMs) {
  const bool fresh = !state.averageStarted || contentSeq != state.lastContentSeq;
  state.lastContentSeq = contentSeq;
  return classifyContent(state, {dirtyRatio, nowMs, fresh});
}

}  // namespace quendix::host
