// What the backends' streams count in: REFERENCE_TIME's ticks of a hundred
// nanoseconds, milliseconds, and frames at a device's rate; and the speaker
// mask a format gives for a channel count. Kept in one place so that every
// backend turns a buffer duration into the same number of frames.
//
// Thread: any. Nothing here blocks or allocates.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/clock.h"
#include "platform/core_audio.h"

namespace platform {

inline constexpr std::uint32_t kMsPerSecond = 1000;
inline constexpr std::int64_t kNsPerMs = 1'000'000;
inline constexpr std::int64_t kNsPerHns = 100;
inline constexpr REFERENCE_TIME kHnsPerMs = kNsPerMs / kNsPerHns;
inline constexpr REFERENCE_TIME kHnsPerSecond = kMsPerSecond * kHnsPerMs;

// The whole frames that `ms` milliseconds last at `rateHz`.
constexpr std::uint32_t FramesFor(std::uint32_t rateHz, std::uint32_t ms) {
  return static_cast<std::uint32_t>(std::uint64_t{rateHz} * ms / kMsPerSecond);
}

// The whole frames that a duration of `hns` (not negative) lasts at `rateHz`.
constexpr std::uint32_t FramesForHns(std::uint32_t rateHz, REFERENCE_TIME hns) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hns) * rateHz / kHnsPerSecond);
}

// A monotonic time point in REFERENCE_TIME's units since the clock's epoch.
inline std::uint64_t HnsSinceEpoch(MonoTime time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  return static_cast<std::uint64_t>(ns.count() / kNsPerHns);
}

// The real monotonic clock now, in the units of a capture packet's
// performance-counter position.
inline std::uint64_t NowHns() {
  return HnsSinceEpoch(std::chrono::steady_clock::now());
}

// The speaker positions of the first `channels` channels: front left and
// right for stereo, the front centre for mono; wider layouts take the lowest
// bits, which is what a mask of "the first n speakers" means.
constexpr DWORD ChannelMaskFor(std::uint32_t channels) {
  if (channels == 1) return SPEAKER_FRONT_CENTER;
  if (channels >= 32) return 0xFFFFFFFFu;
  return (DWORD{1} << channels) - 1;
}

}  // namespace platform
