// Conversions between interleaved frames (what the streams carry) and planar
// frames (one block per channel, what the sound-processing library takes).
#pragma once

#include <cstddef>

namespace dsp {

// Copies an interleaved frame into planar: channel ch goes to
// planar[ch * frames ...] and ptrs[ch] is set to its start. Does nothing when
// channels < 1. ptrs needs channels entries, planar channels x frames floats.
// Thread: any. Never allocates.
void Deinterleave(const float* src, std::size_t frames, int channels, float** ptrs, float* planar);

// Writes outChannels interleaved channels to out: channel ch comes from
// planes[ch] while ch < planeCount, and from planes[0] beyond (a mono plane
// fills every channel). Writes nothing when outChannels < 1.
// Thread: any. Never allocates.
void InterleavePlanes(const float* const* planes, int planeCount, std::size_t frames, float* out,
                      int outChannels);

}  // namespace dsp
