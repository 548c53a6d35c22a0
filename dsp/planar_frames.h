// Conversions between interleaved frames (what the streams carry) and planar
// frames (one block per channel, what the sound-processing library takes).
// Every buffer comes with its length, and a call whose buffers do not fit
// the frame exactly is refused before anything is written.
#pragma once

#include <cstddef>
#include <span>

namespace dsp {

// Copies an interleaved frame of `frames` frames into planar: channel ch goes
// to planar[ch * frames ...] and ptrs[ch] is set to its start. Needs
// src.size() == channels x frames, ptrs.size() == channels and
// planar.size() == channels x frames; returns false and writes nothing
// otherwise, and when channels < 1.
// Thread: any. Never allocates.
bool Deinterleave(std::span<const float> src, std::size_t frames, int channels,
                  std::span<float*> ptrs, std::span<float> planar);

// Writes outChannels interleaved channels of `frames` frames to out from
// planeCount planes laid out one after another in planar: channel ch comes
// from plane ch while ch < planeCount, and from plane 0 beyond (a mono plane
// fills every channel). Needs planeCount >= 1, planar.size() ==
// planeCount x frames and out.size() == outChannels x frames; returns false
// and writes nothing otherwise, and when outChannels < 1.
// Thread: any. Never allocates.
bool InterleavePlanes(std::span<const float> planar, int planeCount, std::size_t frames,
                      std::span<float> out, int outChannels);

}  // namespace dsp
