#include "dsp/aec_core_access.h"

#include <cstring>

// Exported by the library without an installed declaration.
extern "C" {
int WebRtc_last_delay(void* handle);
int WebRtc_lookahead(void* handle);
float WebRtc_last_delay_quality(void* handle);
int WebRtcAec_system_delay(AecCore* self);
int WebRtcAec_delay_agnostic_enabled(AecCore* self);
int WebRtcAec_extended_filter_enabled(AecCore* self);
}

namespace dsp {

namespace {

// Bounds that a configured core's values stay within.
constexpr float kMinQualityThreshold = 0.01f;
constexpr float kMaxQualityThreshold = 0.07f;
constexpr int kMinShiftOffset = 1;
constexpr int kMaxShiftOffset = 5;
constexpr int kMaxLookaheadBlocks = 124;

// The core's value of previous_delay before its first correction: no
// estimate is then discarded for equalling the last applied one.
constexpr int kNoDelayApplied = -2;

// The record's fields are read and written bytewise: the library's own type
// is opaque here.
template <typename T>
T Read(AecCore* core, std::size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(core) + offset, sizeof value);
  return value;
}

template <typename T>
void Write(AecCore* core, std::size_t offset, T value) {
  std::memcpy(reinterpret_cast<unsigned char*>(core) + offset, &value, sizeof value);
}

// The values DecideDelayTuning works on.
CoreDelayReadings ReadCoreDelayReadings(AecCore* core, const AecCoreLayout& layout) {
  CoreDelayReadings r;
  r.frameCount = Read<int>(core, layout.frameCount);
  r.delayCorrectionCount = Read<int>(core, layout.delayCorrectionCount);
  r.delayQualityThreshold = Read<float>(core, layout.delayQualityThreshold);
  r.systemDelaySamples = Read<int>(core, layout.systemDelay);
  r.mult = Read<int>(core, layout.mult);
  void* estimator = Read<void*>(core, layout.delayEstimator);
  r.hasEstimator = estimator != nullptr;
  if (r.hasEstimator) {
    r.lastDelayBlocks = WebRtc_last_delay(estimator);
    r.lookaheadBlocks = WebRtc_lookahead(estimator);
    r.lastDelayQuality = WebRtc_last_delay_quality(estimator);
  }
  return r;
}

}  // namespace

bool VerifyAecCoreLayout(AecCore* core, const AecCoreLayout& layout) {
  if (core == nullptr) return false;
  const int extended = Read<int>(core, layout.extendedFilterEnabled);
  const int agnostic = Read<int>(core, layout.delayAgnosticEnabled);
  if (extended != 1 || extended != WebRtcAec_extended_filter_enabled(core)) return false;
  if (agnostic != 1 || agnostic != WebRtcAec_delay_agnostic_enabled(core)) return false;
  if (Read<int>(core, layout.systemDelay) != WebRtcAec_system_delay(core)) return false;
  const int mult = Read<int>(core, layout.mult);
  if (mult != 1 && mult != 2) return false;
  if (Read<int>(core, layout.numPartitions) != kExtendedFilterPartitions) return false;
  const float threshold = Read<float>(core, layout.delayQualityThreshold);
  if (!(threshold >= kMinQualityThreshold && threshold <= kMaxQualityThreshold)) return false;
  const int shift = Read<int>(core, layout.shiftOffset);
  if (shift < kMinShiftOffset || shift > kMaxShiftOffset) return false;
  // Only now, with everything around it in place, is the pointer trusted
  // enough to be handed to the library.
  void* estimator = Read<void*>(core, layout.delayEstimator);
  if (estimator == nullptr) return false;
  const int lookahead = WebRtc_lookahead(estimator);
  return lookahead >= 0 && lookahead <= kMaxLookaheadBlocks;
}

std::int32_t TuneCoreDelay(AecCore* core, std::int32_t currentDelayMs,
                           const AecCoreLayout& layout) {
  Write<int>(core, layout.extendedFilterEnabled, 1);
  Write<int>(core, layout.delayAgnosticEnabled, 1);
  Write<int>(core, layout.delayLoggingEnabled, 1);
  const DelayTuningDecision decision =
      DecideDelayTuning(ReadCoreDelayReadings(core, layout), currentDelayMs);
  if (decision.frameCount) Write<int>(core, layout.frameCount, *decision.frameCount);
  if (decision.resetPreviousDelay) Write<int>(core, layout.previousDelay, kNoDelayApplied);
  if (decision.delayQualityThreshold)
    Write<float>(core, layout.delayQualityThreshold, *decision.delayQualityThreshold);
  return decision.currentDelayMs;
}

}  // namespace dsp
