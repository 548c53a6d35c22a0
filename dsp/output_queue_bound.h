// How much cleaned sound may wait in the output stream's queue. The output
// writes a block only while no more than the limit waits, so that a burst
// of blocks after a hiccup can never build up a lasting delay; the queue
// trimmer steers below it, and the room check fills the loudspeaker's
// queue to the same level as the worker fills its output.
#pragma once

#include <cstdint>

#include "dsp/frame_block.h"

namespace dsp {

// A block is dropped while more than this already waits.
inline constexpr std::uint32_t kOutputQueueLimitMs = 40;
// The highest level the trimmer aims the queue at: one block below the
// limit, so that a block written at the target still finds room.
inline constexpr std::uint32_t kMaxQueueTargetMs = kOutputQueueLimitMs - kBlockDurationMs;

// The limit in frames at rateHz. Thread: any; never allocates.
constexpr std::uint32_t OutputQueueLimitFrames(std::uint32_t rateHz) {
  constexpr std::uint32_t kMsPerSecond = 1000;
  return rateHz * kOutputQueueLimitMs / kMsPerSecond;
}

}  // namespace dsp
