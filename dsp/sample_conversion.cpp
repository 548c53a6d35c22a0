#include "dsp/sample_conversion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace dsp {
namespace {

constexpr float kInt16ToFloat = 1.0f / 32768.0f;      // 2^-15
constexpr double kInt32ToFloat = 1.0 / 2147483648.0;  // 2^-31
constexpr float kFloatToInt16 = 32767.0f;
// Double, because float would round this to 2147483648 and a sample of 1.0 would then overflow the
// 32-bit cast.
constexpr double kFloatToInt32 = 2147483647.0;
constexpr double kFloatToInt24 = 8388607.0;
constexpr float kFloatToUint8 = 127.0f;
constexpr int kUint8Silence = 128;
constexpr unsigned kBitsPerByte = 8;

// The smallest step of the finest integer coding an output may have
// (32-bit), as a float. 32-bit output truncates a sample no larger than this
// to zero, and every coarser coding does too, so no output can carry it.
// Float output writes such samples as exact zeros as well: the canceller's
// suppressed stretches are full of denormals, which cost a program that
// records in float on every one, and a float output then agrees with the
// integer ones on what is silence. Real quiet sound lies far above it.
constexpr float kSmallestOutputStep = static_cast<float>(1.0 / kFloatToInt32);
static_assert(static_cast<double>(kSmallestOutputStep) * kFloatToInt32 < 1.0,
              "32-bit output writes the step itself as zero");
static_assert(static_cast<double>(
                  std::bit_cast<float>(std::bit_cast<std::uint32_t>(kSmallestOutputStep) + 1)) *
                      kFloatToInt32 >=
                  1.0,
              "and the next float above it as one step");

// -1..1, with everything that is not below 1 (NaN included) as 1.
float Clamp(float v) {
  v = v < 1.0f ? v : 1.0f;
  return v > -1.0f ? v : -1.0f;
}

}  // namespace

void ToFloat(const std::uint8_t* src, std::size_t count, const SampleFormat& format, float* dst) {
  switch (format.coding) {
    case SampleCoding::kFloat32:
      std::memcpy(dst, src, count * sizeof(float));
      return;
    case SampleCoding::kInt16:
      for (std::size_t i = 0; i < count; ++i) {
        std::int16_t s;
        std::memcpy(&s, src + i * sizeof(s), sizeof(s));
        dst[i] = static_cast<float>(s) * kInt16ToFloat;
      }
      return;
    case SampleCoding::kInt32:
      for (std::size_t i = 0; i < count; ++i) {
        std::int32_t s;
        std::memcpy(&s, src + i * sizeof(s), sizeof(s));
        // Float keeps 24 significant bits, so the low bits of loud samples are lost and 2147483647
        // becomes exactly 1.0.
        dst[i] = static_cast<float>(static_cast<double>(s) * kInt32ToFloat);
      }
      return;
    case SampleCoding::kInt24:
    case SampleCoding::kUint8:
    case SampleCoding::kOther:
      // Captured codings outside the three read ones become silence of the
      // right length; the stream keeps running.
      std::fill(dst, dst + count, 0.0f);
      return;
  }
}

void FromFloat(const float* src, std::size_t count, const SampleFormat& format, std::uint8_t* dst) {
  switch (format.coding) {
    case SampleCoding::kFloat32:
      for (std::size_t i = 0; i < count; ++i) {
        // A NaN compares false and goes out as it is.
        const float v = std::fabs(src[i]) <= kSmallestOutputStep ? 0.0f : src[i];
        std::memcpy(dst + i * sizeof(v), &v, sizeof(v));
      }
      return;
    case SampleCoding::kInt16:
      for (std::size_t i = 0; i < count; ++i) {
        const auto s = static_cast<std::int16_t>(Clamp(src[i]) * kFloatToInt16);
        std::memcpy(dst + i * sizeof(s), &s, sizeof(s));
      }
      return;
    case SampleCoding::kInt32:
      for (std::size_t i = 0; i < count; ++i) {
        const auto s =
            static_cast<std::int32_t>(static_cast<double>(Clamp(src[i])) * kFloatToInt32);
        std::memcpy(dst + i * sizeof(s), &s, sizeof(s));
      }
      return;
    case SampleCoding::kInt24: {
      // Packed little-endian: the low three bytes of the 32-bit value.
      constexpr std::size_t kBytes = CodingBytes(SampleCoding::kInt24);
      for (std::size_t i = 0; i < count; ++i) {
        const auto s =
            static_cast<std::int32_t>(static_cast<double>(Clamp(src[i])) * kFloatToInt24);
        const auto bits = static_cast<std::uint32_t>(s);
        std::uint8_t* out = dst + i * kBytes;
        for (std::size_t b = 0; b < kBytes; ++b)
          out[b] = static_cast<std::uint8_t>(bits >> (b * kBitsPerByte));
      }
      return;
    }
    case SampleCoding::kUint8:
      for (std::size_t i = 0; i < count; ++i) {
        dst[i] = static_cast<std::uint8_t>(kUint8Silence +
                                           static_cast<int>(Clamp(src[i]) * kFloatToUint8));
      }
      return;
    case SampleCoding::kOther:
      // Unknown coding: silence in exactly the format's own sample width.
      std::memset(dst, 0, count * format.bytesPerSample);
      return;
  }
}

}  // namespace dsp
