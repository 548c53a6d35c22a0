// Moving samples between an endpoint's sample coding and the floats the rest
// of the program works on. The endpoint side describes its mix format in the
// terms below; nothing here knows the platform's format records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dsp {

// How one sample is coded in an endpoint's buffer. Float, 16-bit and 32-bit
// integer are the codings the capture side converts; the output side writes
// the packed 24-bit and unsigned 8-bit codings as well. Everything else is
// kOther.
enum class SampleCoding : std::uint8_t { kFloat32, kInt16, kInt32, kInt24, kUint8, kOther };

// Bytes one sample of a known coding takes (packed); 0 for kOther.
// Thread: any. Never allocates.
constexpr std::size_t CodingBytes(SampleCoding coding) {
  switch (coding) {
    case SampleCoding::kFloat32:
    case SampleCoding::kInt32:
      return sizeof(std::int32_t);
    case SampleCoding::kInt16:
      return sizeof(std::int16_t);
    case SampleCoding::kInt24:
      return 3 * sizeof(std::uint8_t);
    case SampleCoding::kUint8:
      return sizeof(std::uint8_t);
    case SampleCoding::kOther:
      break;
  }
  return 0;
}

// An endpoint's samples as the conversions see them. For a known coding
// bytesPerSample is that coding's width; for kOther it is the width the
// endpoint's format gives, so that silence can be written in it.
struct SampleFormat {
  SampleCoding coding = SampleCoding::kOther;
  std::size_t bytesPerSample = 0;
  std::size_t channels = 0;  // interleaved channels of one frame
};

// Bytes one sample occupies in the endpoint's buffer: the coding's own width
// when it is known, else the format's bytesPerSample.
// Thread: any. Never allocates.
constexpr std::size_t SampleBytes(const SampleFormat& format) {
  const std::size_t coded = CodingBytes(format.coding);
  return coded != 0 ? coded : format.bytesPerSample;
}

// Converts count samples (frames x channels) from the endpoint's coding at
// src, count x SampleBytes(format) bytes, into count floats at dst. Float is
// copied; 16-bit and 32-bit integers are scaled to -1..1; every other coding
// gives count zeros, so that a stream in a coding the program cannot read
// keeps running on silence.
// Thread: any. Never allocates.
void ToFloat(const std::uint8_t* src, std::size_t count, const SampleFormat& format, float* dst);

// Converts count floats at src into the endpoint's coding at dst, writing
// exactly count x SampleBytes(format) bytes. Float is copied, except that a
// sample too small for even 32-bit integer output to carry (denormals
// among them) goes out as an exact zero. Integers are clamped to -1..1
// first (a NaN counts as 1) and truncated toward zero; packed 24-bit is
// little-endian; unsigned 8-bit is offset by its silence value; an unknown
// coding is written as zero bytes of its own width.
// Thread: any. Never allocates.
void FromFloat(const float* src, std::size_t count, const SampleFormat& format, std::uint8_t* dst);

}  // namespace dsp
