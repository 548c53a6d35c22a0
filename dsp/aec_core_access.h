// Access to the few fields of the sound-processing library's echo-canceller
// core record that the delay tuning reads and writes. The library installs no
// declaration of that record, so its layout is written down here from
// measurements of the one build we link against, and checked against the
// library itself before anything is written through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/delay_tuning.h"

// The library's echo-canceller core record; opaque outside the library.
struct AecCore;

namespace dsp {

// Byte offsets of the fields used, in the record of the library build we
// link against (webrtc-audio-processing 0.3, 64-bit).
struct AecCoreLayout {
  std::size_t mult;
  std::size_t systemDelay;
  std::size_t delayLoggingEnabled;
  std::size_t delayEstimator;  // pointer to the core's delay estimator
  std::size_t previousDelay;
  std::size_t delayCorrectionCount;
  std::size_t shiftOffset;
  std::size_t delayQualityThreshold;
  std::size_t frameCount;
  std::size_t delayAgnosticEnabled;
  std::size_t extendedFilterEnabled;
  std::size_t numPartitions;
};

inline constexpr AecCoreLayout kAecCoreLayout{
    .mult = 0xd8c4,
    .systemDelay = 0xd8c0,
    .delayLoggingEnabled = 0xdc04,
    .delayEstimator = 0xdc10,
    .previousDelay = 0xdc1c,
    .delayCorrectionCount = 0xdc20,
    .shiftOffset = 0xdc24,
    .delayQualityThreshold = 0xdc28,
    .frameCount = 0xdc2c,
    .delayAgnosticEnabled = 0xdc30,
    .extendedFilterEnabled = 0xdc34,
    .numPartitions = 0xdc38,
};

// Partitions of the core's adaptive filter when the extended filter is on.
inline constexpr int kExtendedFilterPartitions = 32;

// True when `layout` describes `core` as the library itself sees it: the
// fields agree with the library's exported getters and hold plausible values
// for a core configured with the extended filter and delay-agnostic mode.
// A false result means the linked library is another build; nothing may then
// be written through the layout. Only reads.
// Thread: the canceller's owner, with the module idle. Never allocates.
bool VerifyAecCoreLayout(AecCore* core, const AecCoreLayout& layout = kAecCoreLayout);

// One frame of delay tuning on a core verified with `layout`: forces the
// core's extended-filter, delay-agnostic and delay-logging switches on,
// applies DecideDelayTuning and returns the new current delay.
// Thread: the canceller's owner, after ProcessStream. Never allocates.
std::int32_t TuneCoreDelay(AecCore* core, std::int32_t currentDelayMs,
                           const AecCoreLayout& layout = kAecCoreLayout);

}  // namespace dsp
