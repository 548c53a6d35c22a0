#include "dsp/delay_tuning.h"

namespace dsp {

std::optional<std::int32_t> DelayEstimateMs(const CoreDelayReadings& core) {
  if (!core.hasEstimator || core.lastDelayBlocks < 0) return std::nullopt;
  if (!(core.lastDelayQuality > kMinDelayEstimateQuality)) return std::nullopt;
  if (core.mult < 1) return std::nullopt;
  // Wide arithmetic so that a wild reading cannot overflow; for every value
  // the core really holds this is the plain integer formula.
  const std::int64_t bufferedMs =
      std::int64_t{core.systemDelaySamples} * 1000 / (std::int64_t{core.mult} * kCoreBaseRateHz);
  const std::int64_t estimatorMs =
      (std::int64_t{core.lastDelayBlocks} - core.lookaheadBlocks) * kEstimatorBlockMs;
  const std::int64_t estimate = bufferedMs + estimatorMs;
  if (estimate < kMinDelayEstimateMs || estimate > kMaxDelayEstimateMs) return std::nullopt;
  return static_cast<std::int32_t>(estimate);
}

DelayTuningDecision DecideDelayTuning(const CoreDelayReadings& core, std::int32_t currentDelayMs) {
  DelayTuningDecision decision;
  if (core.frameCount >= kEarlyCorrectionFrame && core.frameCount < kCoreCorrectionStartFrame)
    decision.frameCount = kCoreCorrectionStartFrame;
  if (core.delayCorrectionCount > 0) {
    // Without this the core would discard a new estimate that equals the
    // last one it applied.
    decision.resetPreviousDelay = true;
    if (core.delayQualityThreshold > kMaxDelayQualityThreshold)
      decision.delayQualityThreshold = kMaxDelayQualityThreshold;
  }
  decision.currentDelayMs = DelayEstimateMs(core).value_or(currentDelayMs);
  return decision;
}

}  // namespace dsp
