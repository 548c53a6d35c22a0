// Finds the graph cycles a capture stream was left out of.
//
// When a node upstream of a stream misses its deadline, the graph runs the
// cycle without calling the stream, and that cycle's sound never arrives.
// Left alone, the stream's timeline would close over the hole: the
// program's microphone would fall behind the clock its output is read by,
// and the output would run dry later, in the middle of whatever is said
// then; a loopback would slip against the microphone it is aligned with.
// Silence where the cycle was keeps the timeline, and the hole stays where
// the sound server made it.
//
// Thread: the stream's data thread only. Never allocates or blocks.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/stream_units.h"

namespace platform::server {

class CycleGap {
 public:
  // Forgets the timeline: the next cycle starts a new one (after a start or
  // a reset of the stream).
  void Resync() { have_ = false; }

  // For a cycle that starts at `ticks` (graph time, in units of
  // rateNum/rateDenom seconds) and delivers `frames` at `streamRateHz`: the
  // frames of silence that belong before this cycle's data.
  //
  // The graph time is compared with all the stream has delivered, silence
  // included, since its timeline began. Silence goes in once the stream has
  // been at least half a cycle behind for kSettleCalls calls, as much as it
  // was behind at the least: a cycle handed over late and made up by the
  // next call is no hole, and filling it would leave the stream a cycle
  // ahead, later by that much. A difference beyond kMaxGapMs either way is
  // no lost cycle but a new timeline (a stream moved to another driver, a
  // suspended graph), as is a change of rates.
  std::uint64_t MissedFrames(std::uint64_t ticks, std::uint32_t rateNum, std::uint32_t rateDenom,
                             std::uint32_t frames, std::uint32_t streamRateHz) {
    const std::uint64_t ticksPerSecond = rateNum != 0 ? rateDenom / rateNum : 0;
    if (ticksPerSecond == 0 || streamRateHz == 0 || frames == 0) {
      have_ = false;
      return 0;
    }
    if (!have_ || ticksPerSecond != ticksPerSecond_ || streamRateHz != streamRateHz_) {
      Begin(ticks, ticksPerSecond, streamRateHz);
    }
    const std::uint64_t expectedTicks =
        startTicks_ + deliveredFrames_ * ticksPerSecond_ / streamRateHz_;
    const std::uint64_t cycleTicks = std::uint64_t{frames} * ticksPerSecond_ / streamRateHz_;
    const std::uint64_t maxTicks = ticksPerSecond_ * kMaxGapMs / kMsPerSecond;
    std::uint64_t missed = 0;
    if (ticks + maxTicks < expectedTicks || ticks > expectedTicks + maxTicks) {
      Begin(ticks, ticksPerSecond_, streamRateHz_);
    } else if (ticks > expectedTicks && 2 * (ticks - expectedTicks) >= cycleTicks) {
      const std::uint64_t lagTicks = ticks - expectedTicks;
      leastLagTicks_ = lateCalls_ == 0 ? lagTicks : std::min(leastLagTicks_, lagTicks);
      if (++lateCalls_ >= kSettleCalls) {
        missed = leastLagTicks_ * streamRateHz_ / ticksPerSecond_;
        deliveredFrames_ += missed;
        lateCalls_ = 0;
      }
    } else {
      lateCalls_ = 0;
    }
    deliveredFrames_ += frames;
    return missed;
  }

  // Calls in a row a stream must be behind before silence goes in: a cycle
  // handed over late is made up by the very next call.
  static constexpr std::uint32_t kSettleCalls = 2;
  // Beyond this, a difference in the graph's time is a new timeline.
  static constexpr std::uint64_t kMaxGapMs = 100;

 private:
  void Begin(std::uint64_t ticks, std::uint64_t ticksPerSecond, std::uint32_t streamRateHz) {
    have_ = true;
    ticksPerSecond_ = ticksPerSecond;
    streamRateHz_ = streamRateHz;
    startTicks_ = ticks;
    deliveredFrames_ = 0;
    lateCalls_ = 0;
  }

  bool have_ = false;
  std::uint64_t ticksPerSecond_ = 0;
  std::uint32_t streamRateHz_ = 0;
  std::uint64_t startTicks_ = 0;
  std::uint64_t deliveredFrames_ = 0;
  std::uint32_t lateCalls_ = 0;
  std::uint64_t leastLagTicks_ = 0;
};

}  // namespace platform::server
