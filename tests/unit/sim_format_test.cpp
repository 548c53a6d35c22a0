// The simulated hardware's sample coding, which the sim tests compare the
// program's own conversions against.
#include "platform/sim/sim_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

using platform::sim::DecodeFrames;
using platform::sim::DescribeFormat;
using platform::sim::EncodeFrames;
using platform::sim::FormatSpec;
using platform::sim::MakeWaveFormat;
using platform::sim::SampleCoding;
using platform::sim::SampleType;

// One sample type with the header fields its record must carry and the error allowed after
// encoding and decoding.
struct Case {
  SampleType type;
  bool extensible;
  WORD tag;
  WORD bits;
  SampleCoding::Kind kind;
  // Used as the tolerance of the round trip. Zero demands that floats come back unchanged; 1e-9 is
  // slightly more than two steps of 2^-31.
  double step;  // one least significant bit
};

TEST(SimFormat, EveryTypeRoundTripsThroughItsRecord) {
  const Case cases[] = {
      {SampleType::kPcm8, false, WAVE_FORMAT_PCM, 8, SampleCoding::kUnsigned8, 1.0 / 128},
      {SampleType::kPcm16, false, WAVE_FORMAT_PCM, 16, SampleCoding::kSigned, 1.0 / 32768},
      {SampleType::kPcm24, true, WAVE_FORMAT_EXTENSIBLE, 24, SampleCoding::kSigned, 1.0 / 8388608},
      {SampleType::kPcm32, true, WAVE_FORMAT_EXTENSIBLE, 32, SampleCoding::kSigned, 1e-9},
      {SampleType::kFloat32, false, WAVE_FORMAT_IEEE_FLOAT, 32, SampleCoding::kFloat, 0.0},
      {SampleType::kFloat32, true, WAVE_FORMAT_EXTENSIBLE, 32, SampleCoding::kFloat, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const std::vector<BYTE> record = MakeWaveFormat(FormatSpec{c.type, 44100, 3, c.extensible});
    const auto* format = reinterpret_cast<const WAVEFORMATEX*>(record.data());
    EXPECT_EQ(format->wFormatTag, c.tag);
    EXPECT_EQ(format->wBitsPerSample, c.bits);
    // Bytes per frame for three channels: 24-bit samples give 3 * 24 / 8 = 9, and so 396900 bytes
    // per second.
    EXPECT_EQ(format->nBlockAlign, 3 * c.bits / 8);
    EXPECT_EQ(format->nAvgBytesPerSec, 44100u * format->nBlockAlign);
    EXPECT_EQ(record.size(), c.extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    const SampleCoding coding = DescribeFormat(format, record.size());
    // A wrong kind ends the test here, since the bytes would then be coded by other rules and the
    // sample comparisons would mean nothing.
    ASSERT_EQ(coding.kind, c.kind);

    // Six samples make two frames of three channels. -1 is exactly representable in the integer
    // codings, while their largest value lies one step below 1, so 0.999 may be clamped but stays
    // within a step: in 8 bits it comes back as 127 / 128 = 0.992.
    const std::vector<float> in = {0.0f, 0.5f, -0.5f, 0.25f, -1.0f, 0.999f};
    std::vector<BYTE> bytes(2 * format->nBlockAlign);
    EncodeFrames(coding, in.data(), 2, bytes.data());
    std::vector<float> out(in.size());
    DecodeFrames(coding, bytes.data(), 2, out.data());
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(out[i], in[i], c.step) << i;
  }
}

// These rules differ from the program's own output conversion, which turns -1 and below into
// -32767 and NaN into 32767. Here the negative end reaches -32768 and NaN becomes 0, so a
// comparison of the two must allow for it.
TEST(SimFormat, IntegersClampAndNanIsSilence) {
  const std::vector<BYTE> record = MakeWaveFormat(FormatSpec{SampleType::kPcm16, 48000, 1, false});
  const SampleCoding coding =
      DescribeFormat(reinterpret_cast<const WAVEFORMATEX*>(record.data()), record.size());
  const float in[] = {2.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
  std::int16_t out[4];
  EncodeFrames(coding, in, 4, reinterpret_cast<BYTE*>(out));
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 32767);
}

TEST(SimFormat, UnknownSubFormatIsCodedAsZeros) {
  std::vector<BYTE> record = MakeWaveFormat(FormatSpec{SampleType::kPcm16, 48000, 2, true});
  WAVEFORMATEXTENSIBLE ext;
  // The record is copied out, changed and copied back as plain bytes, so no structure is written
  // through a cast pointer.
  std::memcpy(&ext, record.data(), sizeof(ext));
  // The tag still says extensible, so the kind has to be decided from the sub-format.
  ext.SubFormat.Data1 = 0x55;  // not PCM, not float
  std::memcpy(record.data(), &ext, sizeof(ext));
  const SampleCoding coding =
      DescribeFormat(reinterpret_cast<const WAVEFORMATEX*>(record.data()), record.size());
  EXPECT_EQ(coding.kind, SampleCoding::kUnknown);
  // The frame size survives an unknown kind: 2 channels of 16 bits are 4 bytes. The encoder needs
  // it to know how many zeros to write.
  EXPECT_EQ(coding.blockAlign, 4);
  const float in[] = {0.5f, 0.5f};
  // Starts non-zero so that the zeros checked below must have been written by the encoder.
  BYTE bytes[4] = {1, 2, 3, 4};
  EncodeFrames(coding, in, 1, bytes);
  EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 4), std::vector<BYTE>(4, 0));
}

}  // namespace
