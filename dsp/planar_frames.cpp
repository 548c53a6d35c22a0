#include "dsp/planar_frames.h"

namespace dsp {

void Deinterleave(const float* src, std::size_t frames, int channels, float** ptrs, float* planar) {
  if (channels < 1) return;
  const auto stride = static_cast<std::size_t>(channels);
  for (std::size_t ch = 0; ch < stride; ++ch) {
    float* plane = planar + ch * frames;
    ptrs[ch] = plane;
    for (std::size_t j = 0; j < frames; ++j) plane[j] = src[j * stride + ch];
  }
}

void InterleavePlanes(const float* const* planes, int planeCount, std::size_t frames, float* out,
                      int outChannels) {
  if (outChannels < 1) return;
  const auto stride = static_cast<std::size_t>(outChannels);
  for (int ch = 0; ch < outChannels; ++ch) {
    const float* plane = ch < planeCount ? planes[ch] : planes[0];
    const auto offset = static_cast<std::size_t>(ch);
    for (std::size_t j = 0; j < frames; ++j) out[j * stride + offset] = plane[j];
  }
}

}  // namespace dsp
