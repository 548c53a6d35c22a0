// Mix formats of simulated endpoints: building a format record from a short
// description, and the simulated hardware's own sample coding (floats to the
// format's bytes for captured packets, and back for what render clients
// write). This is the device side of the border; the program's own
// conversions are separate and are what the tests check against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/core_audio.h"

namespace platform::sim {

// Sample encodings a simulated endpoint can run in.
enum class SampleType {
  kPcm8,     // unsigned 8-bit integer, 128 = silence
  kPcm16,    // signed 16-bit integer
  kPcm24,    // signed 24-bit integer, packed in 3 bytes
  kPcm32,    // signed 32-bit integer
  kFloat32,  // IEEE float
};

// A mix format in a few words. `extensible` makes a WAVEFORMATEXTENSIBLE
// (tag 0xFFFE with a sub-format GUID and a channel mask); otherwise a plain
// WAVEFORMATEX with the PCM or IEEE-float tag.
struct FormatSpec {
  SampleType type = SampleType::kFloat32;
  std::uint32_t rateHz = 48000;
  std::uint16_t channels = 2;
  bool extensible = true;
};

// The format record's bytes (WAVEFORMATEX, or WAVEFORMATEXTENSIBLE when
// extensible). Any thread; allocates.
std::vector<BYTE> MakeWaveFormat(const FormatSpec& spec);

// How the simulated hardware reads and writes one format record. Formats it
// cannot code (unknown tags or sub-formats, odd widths) are kUnknown: the
// device then delivers zero bytes and records zeros.
struct SampleCoding {
  enum Kind { kUnknown, kUnsigned8, kSigned, kFloat } kind = kUnknown;
  std::uint16_t bytesPerSample = 0;  // container width
  std::uint16_t channels = 0;
  std::uint32_t rateHz = 0;
  std::uint16_t blockAlign = 0;  // bytes per frame, as the record says
};

// Reads tag, sub-format, width and block alignment of a format record of
// `size` bytes. Any thread; never allocates.
SampleCoding DescribeFormat(const WAVEFORMATEX* format, std::size_t size);

// Writes `frames` frames of interleaved floats (the coding's channel count)
// into the format's bytes at dst (frames x blockAlign bytes). Integers are
// rounded and clamped to their range. Never allocates.
void EncodeFrames(const SampleCoding& coding, const float* src, std::size_t frames, BYTE* dst);

// The reverse: frames x blockAlign bytes into interleaved floats (integer
// full scale maps to -1..1). Never allocates.
void DecodeFrames(const SampleCoding& coding, const BYTE* src, std::size_t frames, float* dst);

}  // namespace platform::sim
