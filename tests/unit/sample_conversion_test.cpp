// Conversions between an endpoint's mix format and floats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/endpoint_stream.h"
#include "platform/sim/sim_format.h"

namespace {

using platform::sim::FormatSpec;
using platform::sim::SampleType;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A stream record that has nothing but a mix format (freed by Close).
void SetFormat(audio::EndpointStream& stream, const std::vector<BYTE>& record) {
  stream.Close();
  stream.format = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(record.size()));
  std::memcpy(stream.format, record.data(), record.size());
}

void SetFormat(audio::EndpointStream& stream, SampleType type, bool extensible) {
  SetFormat(stream, platform::sim::MakeWaveFormat(FormatSpec{type, 48000, 2, extensible}));
}

template <typename T>
std::vector<BYTE> Bytes(std::initializer_list<T> values) {
  std::vector<BYTE> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// Runs FromFloat into a buffer with a guard area behind the expected bytes,
// so that writing too much shows.
std::vector<BYTE> FromFloat(const audio::EndpointStream& stream, const std::vector<float>& in,
                            std::size_t expectedBytes) {
  std::vector<BYTE> out(expectedBytes + 8, 0xEE);
  stream.FromFloat(in.data(), in.size(), out.data());
  for (std::size_t i = expectedBytes; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
  out.resize(expectedBytes);
  return out;
}

TEST(SampleConversion, SixteenBitCaptureScalesByTwoToTheMinusFifteen) {
  for (bool extensible : {false, true}) {
    audio::EndpointStream s;
    SetFormat(s, SampleType::kPcm16, extensible);
    const auto in = Bytes<std::int16_t>({-32768, 32767, 0, 1, -1, 16384});
    float out[6];
    s.ToFloat(in.data(), 6, out);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 32767.0f / 32768.0f);  // 0.999969
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 3.0517578125e-05f);
    EXPECT_EQ(out[4], -3.0517578125e-05f);
    EXPECT_EQ(out[5], 0.5f);
  }
}

TEST(SampleConversion, ThirtyTwoBitCaptureScalesInDoublePrecision) {
  audio::EndpointStream s;
  SetFormat(s, SampleType::kPcm32, true);
  const auto in = Bytes<std::int32_t>({std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max(), 1 << 30, 0});
  float out[4];
  s.ToFloat(in.data(), 4, out);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], static_cast<float>(2147483647.0 / 2147483648.0));
  EXPECT_EQ(out[2], 0.5f);
  EXPECT_EQ(out[3], 0.0f);
}

TEST(SampleConversion, FloatIsCopiedBitForBitBothWays) {
  for (bool extensible : {false, true}) {
    audio::EndpointStream s;
    SetFormat(s, SampleType::kFloat32, extensible);
    const std::vector<float> values = {0.25f, -1.5f, kNaN, 3.0f};
    float back[4];
    const auto bytes = FromFloat(s, values, 16);
    s.ToFloat(bytes.data(), 4, back);
    EXPECT_EQ(std::memcmp(back, values.data(), sizeof(back)), 0);
  }
}

TEST(SampleConversion, CaptureFormatsOutsideTheKnownClassesGiveSilence) {
  // 24-bit packed, 8-bit, and an extensible record with an unknown
  // sub-format: silence of exactly `count` samples.
  std::vector<std::vector<BYTE>> records = {
      platform::sim::MakeWaveFormat(FormatSpec{SampleType::kPcm24, 48000, 2, true}),
      platform::sim::MakeWaveFormat(FormatSpec{SampleType::kPcm24, 48000, 2, false}),
      platform::sim::MakeWaveFormat(FormatSpec{SampleType::kPcm8, 48000, 2, false}),
  };
  records.push_back(platform::sim::MakeWaveFormat(FormatSpec{SampleType::kPcm16, 48000, 2, true}));
  records.back()[offsetof(WAVEFORMATEXTENSIBLE, SubFormat) + 15] ^= 1;  // last GUID byte
  for (std::size_t r = 0; r < records.size(); ++r) {
    SCOPED_TRACE(r);
    audio::EndpointStream s;
    SetFormat(s, records[r]);
    const std::vector<BYTE> in(64, 0x7F);
    std::vector<float> out(10, 9.0f);
    s.ToFloat(in.data(), 8, out.data());
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0.0f);
    EXPECT_EQ(out[8], 9.0f);
  }
}

TEST(SampleConversion, SixteenBitOutputClampsAndTruncates) {
  audio::EndpointStream s;
  SetFormat(s, SampleType::kPcm16, false);
  const std::vector<float> in = {1.0f, -1.0f, 0.5f, -0.5f, 1.5f, -1.5f, 0.99999f, kNaN, 0.0f};
  const auto out = FromFloat(s, in, in.size() * 2);
  EXPECT_EQ(out,
            Bytes<std::int16_t>({32767, -32767, 16383, -16383, 32767, -32767, 32766, 32767, 0}));
}

TEST(SampleConversion, OtherOutputFormatsWriteTheirOwnWidth) {
  const std::vector<float> in = {1.0f, -1.0f, 0.5f, -0.5f, kNaN, 0.0f};
  {
    audio::EndpointStream s;
    SetFormat(s, SampleType::kPcm32, true);
    EXPECT_EQ(FromFloat(s, in, 6 * 4), Bytes<std::int32_t>({2147483647, -2147483647, 1073741823,
                                                            -1073741823, 2147483647, 0}));
  }
  {
    audio::EndpointStream s;
    SetFormat(s, SampleType::kPcm24, false);
    const auto out = FromFloat(s, in, 6 * 3);
    const std::vector<BYTE> expected = {0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80, 0xFF, 0xFF, 0x3F,
                                        0x01, 0x00, 0xC0, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00};
    EXPECT_EQ(out, expected);
  }
  {
    audio::EndpointStream s;
    SetFormat(s, SampleType::kPcm8, false);
    EXPECT_EQ(FromFloat(s, in, 6), (std::vector<BYTE>{255, 1, 191, 65, 255, 128}));
  }
  {
    // An unknown tag with 6-byte frames of two channels: zeros, 3 bytes each.
    std::vector<BYTE> record =
        platform::sim::MakeWaveFormat(FormatSpec{SampleType::kPcm24, 48000, 2, false});
    reinterpret_cast<WAVEFORMATEX*>(record.data())->wFormatTag = 0x0002;
    audio::EndpointStream s;
    SetFormat(s, record);
    EXPECT_EQ(FromFloat(s, in, 6 * 3), std::vector<BYTE>(18, 0));
  }
}

}  // namespace
