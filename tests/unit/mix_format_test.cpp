// Reading a mix format record into the conversions' terms, and the endpoint
// stream's conversions that go through it.
#include "audio/mix_format.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/endpoint_stream.h"
#include "platform/sim/sim_format.h"

namespace {

using dsp::SampleCoding;
using platform::sim::FormatSpec;
using platform::sim::MakeWaveFormat;
using platform::sim::SampleType;

// Bytes an extensible record has behind the plain header, and so the least cbSize that covers the
// sub-format: 40 - 18 = 22 in the Windows layout.
constexpr std::size_t kExtensiblePartBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// The result points into the vector's own storage, so it is valid only until the record is resized
// or destroyed, and the record must hold at least a WAVEFORMATEX.
WAVEFORMATEX* Head(std::vector<BYTE>& record) {
  return reinterpret_cast<WAVEFORMATEX*>(record.data());
}

// Each sample type appears with a plain tag and with the extensible one, and both must give the
// same answer.
TEST(MixFormat, TagSubFormatAndWidthGiveTheCoding) {
  const struct {
    SampleType type;
    bool extensible;
    SampleCoding coding;
    std::size_t bytes;
  } cases[] = {
      {SampleType::kFloat32, false, SampleCoding::kFloat32, 4},
      {SampleType::kFloat32, true, SampleCoding::kFloat32, 4},
      {SampleType::kPcm16, false, SampleCoding::kInt16, 2},
      {SampleType::kPcm16, true, SampleCoding::kInt16, 2},
      {SampleType::kPcm32, false, SampleCoding::kInt32, 4},
      {SampleType::kPcm32, true, SampleCoding::kInt32, 4},
      {SampleType::kPcm24, false, SampleCoding::kInt24, 3},
      {SampleType::kPcm24, true, SampleCoding::kInt24, 3},
      {SampleType::kPcm8, false, SampleCoding::kUint8, 1},
      {SampleType::kPcm8, true, SampleCoding::kUint8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.type) << (c.extensible ? " ext" : ""));
    // Three channels keep the frame size apart from the sample width: packed 24-bit has frames of
    // 9 bytes, and 9 / 3 gives the 3 bytes expected.
    std::vector<BYTE> record = MakeWaveFormat(FormatSpec{c.type, 44100, 3, c.extensible});
    const dsp::SampleFormat described = audio::DescribeMixFormat(Head(record));
    EXPECT_EQ(described.coding, c.coding);
    EXPECT_EQ(described.bytesPerSample, c.bytes);
    EXPECT_EQ(described.channels, 3u);
  }
}

// Each case starts from a valid stereo record and spoils it just enough to make the coding
// unknown. The sample width must still come out, because it rests on the frame size and not on the
// coding: 24-bit stereo has 6 / 2 = 3 bytes, even when wBitsPerSample claims 20.
TEST(MixFormat, UnknownCodingsAreOtherWithTheRecordsSampleWidth) {
  const struct {
    const char* what;
    SampleType type;
    bool extensible;
    // The lambdas below capture nothing, which is what lets them convert to this plain function
    // pointer.
    void (*change)(std::vector<BYTE>&);
    std::size_t bytes;  // frame size over channels
  } cases[] = {
      {"unknown tag", SampleType::kPcm24, false,
       [](std::vector<BYTE>& r) { Head(r)->wFormatTag = 0x0002; }, 3},
      {"extensible, last sub-format byte differs", SampleType::kPcm16, true,
       [](std::vector<BYTE>& r) { r[offsetof(WAVEFORMATEXTENSIBLE, SubFormat) + 15] ^= 1; }, 2},
      {"extensible, first sub-format byte differs", SampleType::kFloat32, true,
       [](std::vector<BYTE>& r) { r[offsetof(WAVEFORMATEXTENSIBLE, SubFormat)] ^= 1; }, 4},
      {"integer of an odd width", SampleType::kPcm24, false,
       [](std::vector<BYTE>& r) { Head(r)->wBitsPerSample = 20; }, 3},
      {"no channels", SampleType::kPcm16, false,
       [](std::vector<BYTE>& r) {
         // The unknown tag alone makes the coding kOther. With it settled, this case pins the
         // width for a channel count of zero, where dividing the frame size is impossible and 0 is
         // expected.
         Head(r)->wFormatTag = 0x0002;
         Head(r)->nChannels = 0;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> record = MakeWaveFormat(FormatSpec{c.type, 48000, 2, c.extensible});
    c.change(record);
    const dsp::SampleFormat described = audio::DescribeMixFormat(Head(record));
    EXPECT_EQ(described.coding, SampleCoding::kOther);
    EXPECT_EQ(described.bytesPerSample, c.bytes);
  }
  // A null record is accepted and described as unknown with a width of 0.
  EXPECT_EQ(audio::DescribeMixFormat(nullptr).coding, SampleCoding::kOther);
  EXPECT_EQ(audio::DescribeMixFormat(nullptr).bytesPerSample, 0u);
}

TEST(MixFormat, ExtensibleTagWithoutRoomForTheSubFormatIsOther) {
  // A full extensible record whose cbSize does not cover the extensible
  // part: the sub-format behind it must not be read, even though it names a
  // coding the program knows.
  for (std::size_t cbSize : {std::size_t{0}, kExtensiblePartBytes - 1}) {
    SCOPED_TRACE(cbSize);
    std::vector<BYTE> record = MakeWaveFormat(FormatSpec{SampleType::kPcm16, 48000, 2, true});
    Head(record)->cbSize = static_cast<WORD>(cbSize);
    EXPECT_EQ(audio::DescribeMixFormat(Head(record)).coding, SampleCoding::kOther);
  }
  // Exactly the extensible part is enough.
  std::vector<BYTE> record = MakeWaveFormat(FormatSpec{SampleType::kPcm16, 48000, 2, true});
  // Makes sure the generated record sits exactly on the limit. With a larger cbSize the next check
  // would pass without showing that the smallest sufficient size is accepted.
  ASSERT_EQ(Head(record)->cbSize, kExtensiblePartBytes);
  EXPECT_EQ(audio::DescribeMixFormat(Head(record)).coding, SampleCoding::kInt16);
}

TEST(MixFormat, ShortExtensibleRecordIsNeverReadPastItsEnd) {
  // A record of the plain size on the heap, tagged extensible: anything read
  // behind it is outside the allocation (the address sanitizer reports it).
  std::vector<BYTE> full = MakeWaveFormat(FormatSpec{SampleType::kPcm16, 48000, 2, true});
  for (std::size_t extra : {std::size_t{0}, kExtensiblePartBytes - 1}) {
    SCOPED_TRACE(extra);
    const std::size_t size = sizeof(WAVEFORMATEX) + extra;
    // Allocated at exactly 18 or 39 bytes, so the first byte past the claimed size is also past
    // the allocation. In the longer case only the last byte of the sub-format is missing.
    auto bytes = std::make_unique<BYTE[]>(size);
    std::memcpy(bytes.get(), full.data(), size);
    auto* head = reinterpret_cast<WAVEFORMATEX*>(bytes.get());
    head->cbSize = static_cast<WORD>(extra);
    const dsp::SampleFormat described = audio::DescribeMixFormat(head);
    EXPECT_EQ(described.coding, SampleCoding::kOther);
    // The width needs only the plain header, which is complete here: 4 bytes a frame over 2
    // channels.
    EXPECT_EQ(described.bytesPerSample, 2u);
  }
}

// --- The stream's conversions ----------------------------------------------

// A stream record that has nothing but a mix format (freed by Close).
void SetFormat(audio::EndpointStream& stream, const std::vector<BYTE>& record) {
  // Has to come before the pointer is overwritten, or the record from an earlier SetFormat on the
  // same stream would leak.
  stream.Close();
  // Taken from the COM task allocator, as the mix formats handed out by Windows are, so that Close
  // can free it the same way.
  stream.format = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(record.size()));
  std::memcpy(stream.format, record.data(), record.size());
}

// One stream is used throughout while its format is replaced between calls, so a conversion
// remembered from an earlier record would give wrong values here.
TEST(EndpointStreamConversion, FollowsTheStreamsCurrentFormat) {
  const std::int16_t samples[] = {16384, -32768};
  std::vector<BYTE> in(sizeof(samples));
  std::memcpy(in.data(), samples, sizeof(samples));
  const struct {
    const char* what;
    std::vector<BYTE> record;
    float first, second;
  } cases[] = {
      {"16-bit", MakeWaveFormat(FormatSpec{SampleType::kPcm16, 48000, 2, false}), 0.5f, -1.0f},
      {"16-bit extensible", MakeWaveFormat(FormatSpec{SampleType::kPcm16, 48000, 2, true}), 0.5f,
       -1.0f},
      {"packed 24-bit", MakeWaveFormat(FormatSpec{SampleType::kPcm24, 48000, 2, false}), 0.0f,
       0.0f},
  };
  audio::EndpointStream stream;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetFormat(stream, c.record);
    float out[3] = {9.0f, 9.0f, 9.0f};
    // As 16-bit, 16384 / 32768 is 0.5 and -32768 / 32768 is -1. As packed 24-bit the first three
    // bytes, 00 40 00, would decode to about 0.002, so the exact zeros expected there mean silence
    // and not a decoded value. The third output element guards against writing more than two
    // samples.
    stream.ToFloat(in.data(), 2, out);
    EXPECT_EQ(out[0], c.first);
    EXPECT_EQ(out[1], c.second);
    EXPECT_EQ(out[2], 9.0f);
  }

  // Written in the record's own width: 16-bit, then 24-bit packed.
  const float values[] = {1.0f, -1.0f};
  std::vector<BYTE> written(8, 0xEE);
  SetFormat(stream, MakeWaveFormat(FormatSpec{SampleType::kPcm16, 48000, 2, true}));
  stream.FromFloat(values, 2, written.data());
  // Full scale is written symmetrically: 1.0 becomes 32767 (FF 7F) and -1.0 becomes -32767 (01
  // 80), not -32768. Two samples take 4 bytes and the EE filler behind them must stay.
  EXPECT_EQ(written, (std::vector<BYTE>{0xFF, 0x7F, 0x01, 0x80, 0xEE, 0xEE, 0xEE, 0xEE}));
  written.assign(8, 0xEE);
  SetFormat(stream, MakeWaveFormat(FormatSpec{SampleType::kPcm24, 48000, 2, true}));
  stream.FromFloat(values, 2, written.data());
  // The same rule in three bytes: 0x7FFFFF and 0x800001, low byte first, 6 bytes in all.
  EXPECT_EQ(written, (std::vector<BYTE>{0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80, 0xEE, 0xEE}));
}

TEST(EndpointStreamConversion, ShortExtensibleRecordCapturesSilence) {
  // The record says 16-bit PCM in its extensible part but its cbSize leaves
  // that part out: the captured bytes are not trusted to be 16-bit.
  std::vector<BYTE> record = MakeWaveFormat(FormatSpec{SampleType::kPcm16, 48000, 2, true});
  Head(record)->cbSize = 0;
  audio::EndpointStream stream;
  SetFormat(stream, record);
  // Read as 16-bit, every pair of these bytes would be 0x4040, about 0.502, so wrongly decoded
  // input cannot pass for silence. The 9.0 in the output shows that the zeros are really written.
  const std::vector<BYTE> in(8, 0x40);
  float out[4] = {9.0f, 9.0f, 9.0f, 9.0f};
  stream.ToFloat(in.data(), 4, out);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

}  // namespace
