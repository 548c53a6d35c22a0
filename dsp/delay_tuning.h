// Decisions of the echo canceller's delay tuning, kept apart from the library
// so that they are plain functions of plain values.
//
// The library's echo-canceller core corrects its far-end alignment from its
// own delay estimate, but only after a long start-up and, after the first
// correction, only for much better estimates. The tuning lets the correction
// start early and keep following delay changes, and turns the estimate into
// the stream delay reported with the next frame.
#pragma once

#include <cstdint>
#include <optional>

namespace dsp {

// Stream delay reported before the library has produced an estimate.
inline constexpr std::int32_t kDefaultStreamDelayMs = 35;

// The core counts processed blocks and corrects its alignment only from
// kCoreCorrectionStartFrame on; from kEarlyCorrectionFrame on the tuning moves
// the count there.
inline constexpr int kCoreCorrectionStartFrame = 1500;
inline constexpr int kEarlyCorrectionFrame = 150;

// The core raises its quality threshold after its first correction; capping
// it keeps later corrections possible.
inline constexpr float kMaxDelayQualityThreshold = 0.025f;

// An estimate counts only above this quality and within these bounds.
inline constexpr float kMinDelayEstimateQuality = 0.02f;
inline constexpr std::int32_t kMinDelayEstimateMs = 10;
inline constexpr std::int32_t kMaxDelayEstimateMs = 400;

// The delay estimator counts in blocks of this many milliseconds, and the
// core's rate is a multiple of this base rate.
inline constexpr int kEstimatorBlockMs = 4;
inline constexpr int kCoreBaseRateHz = 8000;

// What the tuning reads from the core on each frame.
struct CoreDelayReadings {
  int frameCount = 0;
  int delayCorrectionCount = 0;
  float delayQualityThreshold = 0.0f;
  int systemDelaySamples = 0;  // far-end samples buffered in the core
  int mult = 1;                // core rate / kCoreBaseRateHz
  bool hasEstimator = false;   // the remaining fields are valid only with an estimator
  int lastDelayBlocks = -1;    // -1: no estimate
  int lookaheadBlocks = 0;
  float lastDelayQuality = 0.0f;
};

// What the tuning writes back; empty optionals leave the core's value alone.
struct DelayTuningDecision {
  std::optional<int> frameCount;
  bool resetPreviousDelay = false;
  std::optional<float> delayQualityThreshold;
  std::int32_t currentDelayMs = kDefaultStreamDelayMs;
};

// Thread: any. Pure; never allocates.
DelayTuningDecision DecideDelayTuning(const CoreDelayReadings& core, std::int32_t currentDelayMs);

// The core's delay estimate in milliseconds, when the estimator has one of
// sufficient quality. Thread: any. Pure.
std::optional<std::int32_t> DelayEstimateMs(const CoreDelayReadings& core);

// The delay reported with a frame: the caller's when it gives one (1 or
// more), else the tuned one. Thread: any. Pure.
constexpr std::int32_t StreamDelayMs(int delayMs, std::int32_t currentDelayMs) {
  return delayMs >= 1 ? delayMs : currentDelayMs;
}

}  // namespace dsp
