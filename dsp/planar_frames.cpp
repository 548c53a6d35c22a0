/*
 * Both conversions check every length before touching a buffer, then walk one channel at a time,
 * so the planar side runs straight through while the interleaved side is stepped by the channel
 * count.
 */
#include "dsp/planar_frames.h"

namespace dsp {

bool Deinterleave(std::span<const float> src, std::size_t frames, int channels,
                  std::span<float*> ptrs, std::span<float> planar) {
  // Tested before the cast, since a negative count would turn into a huge unsigned stride.
  if (channels < 1) return false;
  const auto stride = static_cast<std::size_t>(channels);
  const std::size_t samples = stride * frames;
  if (src.size() != samples || ptrs.size() != stride || planar.size() != samples) return false;
  for (std::size_t ch = 0; ch < stride; ++ch) {
    float* plane = planar.data() + ch * frames;
    ptrs[ch] = plane;
    for (std::size_t j = 0; j < frames; ++j) plane[j] = src[j * stride + ch];
  }
  return true;
}

bool InterleavePlanes(std::span<const float> planar, int planeCount, std::size_t frames,
                      std::span<float> out, int outChannels) {
  if (outChannels < 1 || planeCount < 1) return false;
  const auto stride = static_cast<std::size_t>(outChannels);
  const auto planes = static_cast<std::size_t>(planeCount);
  if (planar.size() != planes * frames || out.size() != stride * frames) return false;
  for (std::size_t ch = 0; ch < stride; ++ch) {
    // Surplus planes are dropped: with 2 planes and 1 output channel, only plane 0 is read.
    const std::size_t plane = ch < planes ? ch : 0;
    const float* from = planar.data() + plane * frames;
    for (std::size_t j = 0; j < frames; ++j) out[j * stride + ch] = from[j];
  }
  return true;
}

}  // namespace dsp
