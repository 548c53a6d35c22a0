// Conversions between an endpoint's sample coding and floats.
#include "dsp/sample_conversion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using dsp::SampleCoding;
using dsp::SampleFormat;

// NaN compares unequal to everything, itself included, so expectations on it have to look at bytes
// or at the integer it is turned into.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint8_t kGuard = 0xEE;
// Lies outside the -1 to 1 range of the expected samples, so a stray write of a converted value
// can't be mistaken for it.
constexpr float kUntouched = 9.0f;

// otherBytes counts just for codings for which CodingBytes returns 0; for the others the coding's
// own width wins and the argument is ignored.
SampleFormat Format(SampleCoding coding, std::size_t otherBytes = 0) {
  const std::size_t coded = dsp::CodingBytes(coding);
  return {coding, coded != 0 ? coded : otherBytes, 2};
}

template <typename T>
std::vector<std::uint8_t> Bytes(std::initializer_list<T> values) {
  // Copies the values in the machine's own byte order, so the 16-bit and 32-bit tables compare in
  // that order. The packed 24-bit rows are spelled out byte by byte instead.
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// Runs ToFloat on exactly the bytes given (so that a read past them shows
// under the address sanitizer) into a destination with a guard area behind
// the expected samples.
std::vector<float> ToFloat(const SampleFormat& format, const std::vector<std::uint8_t>& in,
                           std::size_t count) {
  // Four extra samples form the guard. They are checked after the call and cut off before
  // returning, so callers compare exactly count samples.
  std::vector<float> out(count + 4, kUntouched);
  dsp::ToFloat(in.data(), count, format, out.data());
  for (std::size_t i = count; i < out.size(); ++i) EXPECT_EQ(out[i], kUntouched) << i;
  out.resize(count);
  return out;
}

// Runs FromFloat into a buffer with a guard area behind the expected bytes,
// so that writing too much shows.
std::vector<std::uint8_t> FromFloat(const SampleFormat& format, const std::vector<float>& in,
                                    std::size_t expectedBytes) {
  // With expectedBytes 0 the whole buffer is guard, which turns the call into a check that nothing
  // at all is written.
  std::vector<std::uint8_t> out(expectedBytes + 8, kGuard);
  dsp::FromFloat(in.data(), in.size(), format, out.data());
  for (std::size_t i = expectedBytes; i < out.size(); ++i) EXPECT_EQ(out[i], kGuard) << i;
  out.resize(expectedBytes);
  return out;
}

// Dividing by 32768 makes the most negative value exactly -1, while 32767 stays one step below 1.
// In the 32-bit row the quotient for the largest value is too close to 1 for a float and the cast
// rounds it to 1.0f. The comparison is exact, with no tolerance.
TEST(SampleConversion, CapturedIntegersScaleByTheirFullRange) {
  const struct {
    const char* what;
    SampleCoding coding;
    std::vector<std::uint8_t> in;
    std::vector<float> expected;
  } cases[] = {
      {"16-bit: times 2^-15 in single precision",
       SampleCoding::kInt16,
       Bytes<std::int16_t>({-32768, 32767, 0, 1, -1, 16384}),
       {-1.0f, 32767.0f / 32768.0f, 0.0f, 3.0517578125e-05f, -3.0517578125e-05f, 0.5f}},
      {"32-bit: times 2^-31 in double precision",
       SampleCoding::kInt32,
       Bytes<std::int32_t>({std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max(), 1 << 30, 0}),
       {-1.0f, static_cast<float>(2147483647.0 / 2147483648.0), 0.5f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToFloat(Format(c.coding), c.in, c.expected.size()), c.expected);
  }
}

TEST(SampleConversion, FloatIsCopiedBitForBitBothWays) {
  const SampleFormat format = Format(SampleCoding::kFloat32);
  const std::vector<float> values = {0.25f, -1.5f, kNaN, 3.0f};
  const auto bytes = FromFloat(format, values, 16);
  const auto back = ToFloat(format, bytes, 4);
  // Compared as memory because the NaN would make an ordinary vector comparison fail even when
  // every bit survived. The 16 bytes are four floats.
  EXPECT_EQ(std::memcmp(back.data(), values.data(), 16), 0);
}

// Below the smallest step of 32-bit integer output no output coding can
// carry a sample: float output writes exact zeros there, denormals
// included, just where 32-bit output writes zero, and leaves quiet sound
// above it bit for bit.
TEST(SampleConversion, FloatOutputTooSmallForAnyCodingIsExactZero) {
  constexpr float kDenormMin = std::numeric_limits<float>::denorm_min();
  constexpr float kStep = 1.0f / 2147483648.0f;  // 2^-31, as 32-bit output rounds it
  const float above = std::nextafter(kStep, 1.0f);
  const struct {
    const char* what;
    float in;
    bool zero;
  } cases[] = {
      {"smallest denormal", kDenormMin, true},
      {"denormal as the canceller leaves it", -1e-44f, true},
      {"largest denormal", std::nextafter(std::numeric_limits<float>::min(), 0.0f), true},
      {"smallest normal float", std::numeric_limits<float>::min(), true},
      {"far below a step", -1e-20f, true},
      {"the step itself", kStep, true},
      {"just above the step", above, false},
      {"just above the step, negative", -above, false},
      {"one step of 24-bit output", 1.0f / 8388607.0f, false},
      {"-120 dBFS", 1e-6f, false},
      {"-180 dBFS", -1e-9f, false},
      {"half scale", 0.5f, false},
      {"negative zero", -0.0f, true},
  };
  const SampleFormat floatOut = Format(SampleCoding::kFloat32);
  const SampleFormat int32Out = Format(SampleCoding::kInt32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = FromFloat(floatOut, {c.in}, sizeof(float));
    float out = 0.0f;
    std::memcpy(&out, bytes.data(), sizeof(out));
    if (c.zero) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out), 0u) << "an exact, positive zero";
    } else {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out), std::bit_cast<std::uint32_t>(c.in));
    }
    EXPECT_NE(std::fpclassify(out), FP_SUBNORMAL);
    // Zero exactly where the finest integer output is zero.
    EXPECT_EQ(FromFloat(int32Out, {c.in}, sizeof(std::int32_t)) == Bytes<std::int32_t>({0}),
              c.zero);
  }
}

// A quiet sound a block long, as the output writes it: every sample that is
// not too small to carry arrives unchanged.
TEST(SampleConversion, QuietFloatOutputIsUntouched) {
  std::vector<float> quiet(960);
  for (std::size_t i = 0; i < quiet.size(); ++i) {
    quiet[i] = 1e-5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i))) + 1e-7f;
  }
  const auto bytes = FromFloat(Format(SampleCoding::kFloat32), quiet, quiet.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(bytes.data(), quiet.data(), bytes.size()), 0);
}

TEST(SampleConversion, CapturedCodingsOutsideTheReadOnesGiveSilence) {
  // Packed 24-bit, unsigned 8-bit and an unknown coding: silence of exactly
  // `count` samples, whatever the bytes hold.
  const SampleFormat formats[] = {Format(SampleCoding::kInt24), Format(SampleCoding::kUint8),
                                  Format(SampleCoding::kOther, 2), Format(SampleCoding::kOther)};
  for (const SampleFormat& format : formats) {
    SCOPED_TRACE(static_cast<int>(format.coding));
    // 24 bytes hold 8 samples of the widest format in the list, 3 bytes each. They are non-zero,
    // so silence can't come from copying the input.
    const std::vector<std::uint8_t> in(8 * 3, 0x7F);
    EXPECT_EQ(ToFloat(format, in, 8), std::vector<float>(8, 0.0f));
  }
}

// The scale is the largest positive value, so -1 gives -32767 and not -32768. Fractions are cut
// towards zero: 0.5 * 32767 = 16383.5 becomes 16383. NaN ends at the positive maximum. For 8 bits
// the cut comes before the offset of 128 is added: -0.5 * 127 = -63.5 becomes -63, giving 65,
// where cutting after the addition would give 64. The 32-bit value 1073741823 has more digits than
// a float holds, so that product needs higher precision.
TEST(SampleConversion, IntegerOutputClampsAndTruncatesInItsOwnWidth) {
  const struct {
    const char* what;
    SampleFormat format;
    std::vector<float> in;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {"16-bit",
       Format(SampleCoding::kInt16),
       {1.0f, -1.0f, 0.5f, -0.5f, 1.5f, -1.5f, 0.99999f, kNaN, 0.0f},
       Bytes<std::int16_t>({32767, -32767, 16383, -16383, 32767, -32767, 32766, 32767, 0})},
      {"32-bit",
       Format(SampleCoding::kInt32),
       {1.0f, -1.0f, 0.5f, -0.5f, kNaN, 0.0f},
       Bytes<std::int32_t>({2147483647, -2147483647, 1073741823, -1073741823, 2147483647, 0})},
      {"packed 24-bit, little-endian",
       Format(SampleCoding::kInt24),
       {1.0f, -1.0f, 0.5f, -0.5f, kNaN, 0.0f},
       {0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80, 0xFF, 0xFF, 0x3F, 0x01, 0x00, 0xC0, 0xFF, 0xFF, 0x7F,
        0x00, 0x00, 0x00}},
      {"unsigned 8-bit around its silence value",
       Format(SampleCoding::kUint8),
       {1.0f, -1.0f, 0.5f, -0.5f, kNaN, 0.0f},
       {255, 1, 191, 65, 255, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FromFloat(c.format, c.in, c.expected.size()), c.expected);
  }
}

TEST(SampleConversion, UnknownOutputCodingIsSilenceOfItsOwnWidth) {
  const std::vector<float> in = {1.0f, -1.0f, 0.5f, -0.5f, kNaN, 0.0f};
  // Width 0 is the case with no bytes to write: the expected vector is empty and the guard in
  // FromFloat must stay whole. The other widths must be zero-filled over exactly samples times
  // width.
  for (std::size_t width : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    SCOPED_TRACE(width);
    EXPECT_EQ(FromFloat(Format(SampleCoding::kOther, width), in, in.size() * width),
              std::vector<std::uint8_t>(in.size() * width, 0));
  }
}

TEST(SampleConversion, KnownCodingsUseTheirOwnWidthWhateverTheFormatSays) {
  // The width of a known coding is the coding's; a stray bytesPerSample
  // neither widens nor narrows what is written.
  const std::vector<float> in = {0.5f, -0.5f};
  for (SampleCoding coding : {SampleCoding::kFloat32, SampleCoding::kInt16, SampleCoding::kInt32,
                              SampleCoding::kInt24, SampleCoding::kUint8}) {
    SCOPED_TRACE(static_cast<int>(coding));
    // None of the known codings is 7 bytes wide, so using this number anywhere would change the
    // size or overrun the guard.
    const SampleFormat stray{coding, 7, 2};
    EXPECT_EQ(dsp::SampleBytes(stray), dsp::CodingBytes(coding));
    // Both sides go through the same conversion, so this shows that the stray width has no effect.
    // The values themselves are checked by the clamping test above.
    EXPECT_EQ(FromFloat(stray, in, in.size() * dsp::CodingBytes(coding)),
              FromFloat(Format(coding), in, in.size() * dsp::CodingBytes(coding)));
  }
}

}  // namespace
