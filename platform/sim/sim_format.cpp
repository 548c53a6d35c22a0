/*
 * Turns a short format description into the bytes of a wave format record, reads such a record
 * back into a sample coding, and converts interleaved floats to and from the bytes that coding
 * describes. DescribeFormat judges a record once; EncodeFrames and DecodeFrames then work from its
 * result alone and never look at the record again. Both directions use the same integer scale, so
 * they agree on what full scale means. Nothing is shared between calls, and callers supply buffers
 * sized from the coding's channels and block alignment.
 */
#include "platform/sim/sim_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/stream_units.h"

namespace platform::sim {
namespace {

std::uint16_t BitsOf(SampleType type) {
  switch (type) {
    case SampleType::kPcm8:
      return 8;
    case SampleType::kPcm16:
      return 16;
    case SampleType::kPcm24:
      return 24;
    case SampleType::kPcm32:
    case SampleType::kFloat32:
      return 32;
  }
  return 0;
}

// Full scale of a signed integer of `bytes` bytes, as a double.
double FullScale(std::uint16_t bytes) {
  // For 2 bytes this is 2^15 = 32768, one more than the largest positive sample, so EncodeFrames
  // has to cap the top end itself.
  return std::ldexp(1.0, bytes * 8 - 1);
}

// Shifting an unsigned copy keeps the two's complement pattern of negative values: -2 in 3 bytes
// becomes FE FF FF.
void WriteLittleEndian(std::int64_t value, std::uint16_t bytes, BYTE* dst) {
  auto bits = static_cast<std::uint64_t>(value);
  for (std::uint16_t b = 0; b < bytes; ++b) dst[b] = static_cast<BYTE>(bits >> (8 * b));
}

std::int64_t ReadLittleEndianSigned(const BYTE* src, std::uint16_t bytes) {
  std::uint64_t bits = 0;
  for (std::uint16_t b = 0; b < bytes; ++b) bits |= std::uint64_t{src[b]} << (8 * b);
  // For 3 bytes the shift is 40, which puts the sample's sign bit in bit 63 so that the right
  // shift copies it downwards. A width of 0 would shift by 64, which is undefined; DescribeFormat
  // gives known kinds a width of 1 to 4.
  const unsigned shift = 64u - 8u * bytes;
  // Sign-extend through the top of a 64-bit word.
  return static_cast<std::int64_t>(bits << shift) >> shift;
}

}  // namespace

std::vector<BYTE> MakeWaveFormat(const FormatSpec& spec) {
  const std::uint16_t bits = BitsOf(spec.type);
  WAVEFORMATEXTENSIBLE ext{};
  WAVEFORMATEX& f = ext.Format;
  const bool isFloat = spec.type == SampleType::kFloat32;
  f.wFormatTag = spec.extensible ? WAVE_FORMAT_EXTENSIBLE
                                 : (isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
  f.nChannels = spec.channels;
  f.nSamplesPerSec = spec.rateHz;
  f.wBitsPerSample = bits;
  // Samples are packed without padding: 24-bit stereo gives 2 * 24 / 8 = 6 bytes per frame.
  f.nBlockAlign = static_cast<WORD>(spec.channels * bits / 8);
  f.nAvgBytesPerSec = spec.rateHz * f.nBlockAlign;
  // Counts only the bytes that follow the WAVEFORMATEX part, not the whole record.
  f.cbSize = spec.extensible ? sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) : 0;
  std::size_t size = sizeof(WAVEFORMATEX);
  if (spec.extensible) {
    ext.Samples.wValidBitsPerSample = bits;
    ext.dwChannelMask = ChannelMaskFor(spec.channels);
    ext.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    size = sizeof(WAVEFORMATEXTENSIBLE);
  }
  std::vector<BYTE> bytes(size);
  // Format is the first member of the extensible record, so copying just the shorter size yields a
  // complete plain record.
  std::memcpy(bytes.data(), &ext, size);
  return bytes;
}

// Every early return leaves the kind at kUnknown. Once the fixed header has been read, though,
// channels, rate and block alignment are already filled in, and the encoder and decoder need them
// to size their zeros for an unknown format.
SampleCoding DescribeFormat(const WAVEFORMATEX* format, std::size_t size) {
  SampleCoding coding;
  if (format == nullptr || size < sizeof(WAVEFORMATEX)) return coding;
  WAVEFORMATEX f;
  std::memcpy(&f, format, sizeof(f));
  coding.channels = f.nChannels;
  coding.rateHz = f.nSamplesPerSec;
  coding.blockAlign = f.nBlockAlign;
  WORD tag = f.wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    if (size < sizeof(WAVEFORMATEXTENSIBLE)) return coding;
    WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, format, sizeof(ext));
    if (IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
      tag = WAVE_FORMAT_PCM;
    } else if (IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
      tag = WAVE_FORMAT_IEEE_FLOAT;
    } else {
      return coding;
    }
  }
  const std::uint16_t bytes = f.wBitsPerSample / 8;
  // A 12-bit width fails here because 12 % 8 is 4. A block alignment larger than the packed
  // samples is accepted as padding; a smaller one would make neighbouring frames overlap.
  if (f.wBitsPerSample % 8 != 0 || bytes == 0 || f.nChannels == 0 ||
      f.nBlockAlign < f.nChannels * bytes) {
    return coding;
  }
  if (tag == WAVE_FORMAT_IEEE_FLOAT && bytes == 4) {
    coding.kind = SampleCoding::kFloat;
  } else if (tag == WAVE_FORMAT_PCM && bytes == 1) {
    coding.kind = SampleCoding::kUnsigned8;
  } else if (tag == WAVE_FORMAT_PCM && bytes <= 4) {
    coding.kind = SampleCoding::kSigned;
  } else {
    return coding;
  }
  coding.bytesPerSample = bytes;
  return coding;
}

void EncodeFrames(const SampleCoding& coding, const float* src, std::size_t frames, BYTE* dst) {
  const std::size_t channels = coding.channels;
  const std::size_t stride = coding.blockAlign;
  if (coding.kind == SampleCoding::kUnknown) {
    std::memset(dst, 0, frames * stride);
    return;
  }
  // Padding bytes are not written by the loop below, so they are cleared first; without padding
  // the loop covers every byte.
  if (stride > channels * coding.bytesPerSample) std::memset(dst, 0, frames * stride);
  const double scale = FullScale(coding.bytesPerSample);
  for (std::size_t i = 0; i < frames; ++i) {
    BYTE* frame = dst + i * stride;
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const float v = src[i * channels + ch];
      BYTE* out = frame + ch * coding.bytesPerSample;
      // Floats are copied bit for bit, so values beyond -1..1 and NaN pass through unclamped.
      if (coding.kind == SampleCoding::kFloat) {
        std::memcpy(out, &v, sizeof(v));
        continue;
      }
      // NaN has no meaningful integer value and is written as silence.
      const double clamped = std::isnan(v) ? 0.0 : std::fmax(-1.0, std::fmin(1.0, double{v}));
      if (coding.kind == SampleCoding::kUnsigned8) {
        // -1.0 gives 0 and 0.0 gives 128, but 1.0 gives 256, which would wrap to 0 in a byte
        // without the cap.
        const long x = std::lround(clamped * 128.0) + 128;
        out[0] = static_cast<BYTE>(x > 255 ? 255 : x);
        continue;
      }
      auto x = static_cast<std::int64_t>(std::llround(clamped * scale));
      // In 16 bits, 1.0 rounds to 32768 and is cut to 32767, while -1.0 gives -32768 and fits.
      const auto top = static_cast<std::int64_t>(scale) - 1;
      if (x > top) x = top;
      WriteLittleEndian(x, coding.bytesPerSample, out);
    }
  }
}

// Integers are divided by the full scale, so 16-bit -32768 reads as exactly -1.0 and 32767 as just
// under 1.0. Padding after the last channel is skipped by stepping whole blocks.
void DecodeFrames(const SampleCoding& coding, const BYTE* src, std::size_t frames, float* dst) {
  const std::size_t channels = coding.channels;
  if (coding.kind == SampleCoding::kUnknown) {
    std::fill(dst, dst + frames * channels, 0.0f);
    return;
  }
  const double scale = FullScale(coding.bytesPerSample);
  for (std::size_t i = 0; i < frames; ++i) {
    const BYTE* frame = src + i * coding.blockAlign;
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const BYTE* in = frame + ch * coding.bytesPerSample;
      float& out = dst[i * channels + ch];
      if (coding.kind == SampleCoding::kFloat) {
        std::memcpy(&out, in, sizeof(out));
      } else if (coding.kind == SampleCoding::kUnsigned8) {
        out = static_cast<float>((in[0] - 128) / 128.0);
      } else {
        out = static_cast<float>(
            static_cast<double>(ReadLittleEndianSigned(in, coding.bytesPerSample)) / scale);
      }
    }
  }
}

}  // namespace platform::sim
