// The length of the block in which audio moves through the program: the echo
// canceller's frame, the frame reader's cut and the output stream's write.
#pragma once

#include <concepts>
#include <cstddef>

namespace dsp {

// One block of audio, in milliseconds. The sound-processing library works in
// chunks of exactly this length; the echo canceller checks that at compile
// time.
inline constexpr int kBlockDurationMs = 10;
inline constexpr int kBlocksPerSecond = 1000 / kBlockDurationMs;

// Frames per channel in one block at rateHz, with integer division as the
// library counts them; 0 for a rate of 0 or below.
// Thread: any. Never allocates.
template <std::integral Rate>
constexpr std::size_t FramesPerBlock(Rate rateHz) {
  return rateHz > 0 ? static_cast<std::size_t>(rateHz) / kBlocksPerSecond : 0;
}

}  // namespace dsp
