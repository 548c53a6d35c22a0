/*
 * Reduces a mix format record to the coding, channel count and sample width that the conversions
 * work from. Classify first replaces an extensible tag by the plain tag its sub-format stands for,
 * so that one switch on the bit width serves both kinds of record. DescribeMixFormat then adds the
 * width in bytes.
 */
#include "audio/mix_format.h"

#include <cstddef>
#include <cstring>

namespace audio {
namespace {

// Bytes an extensible record carries after its WAVEFORMATEX head, which
// cbSize must cover before the sub-format may be read.
constexpr std::size_t kExtensiblePartBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

dsp::SampleCoding Classify(const WAVEFORMATEX& format) {
  WORD tag = format.wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    if (format.cbSize < kExtensiblePartBytes) return dsp::SampleCoding::kOther;
    // Copied out: the record is packed, and the GUID compared bytewise.
    GUID subFormat;
    std::memcpy(&subFormat,
                reinterpret_cast<const BYTE*>(&format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
                sizeof(subFormat));
    if (std::memcmp(&subFormat, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, sizeof(GUID)) == 0) {
      tag = WAVE_FORMAT_IEEE_FLOAT;
    } else if (std::memcmp(&subFormat, &KSDATAFORMAT_SUBTYPE_PCM, sizeof(GUID)) == 0) {
      tag = WAVE_FORMAT_PCM;
    } else {
      return dsp::SampleCoding::kOther;
    }
  }
  if (tag == WAVE_FORMAT_IEEE_FLOAT) return dsp::SampleCoding::kFloat32;
  if (tag != WAVE_FORMAT_PCM) return dsp::SampleCoding::kOther;
  // In an extensible record this is the container's width, so 24 valid bits in a 32-bit container
  // are classed as kInt32.
  switch (format.wBitsPerSample) {
    case 16:
      return dsp::SampleCoding::kInt16;
    case 32:
      return dsp::SampleCoding::kInt32;
    case 24:
      return dsp::SampleCoding::kInt24;
    case 8:
      return dsp::SampleCoding::kUint8;
    default:
      return dsp::SampleCoding::kOther;
  }
}

}  // namespace

dsp::SampleFormat DescribeMixFormat(const WAVEFORMATEX* format) {
  dsp::SampleFormat described;
  if (format == nullptr) return described;
  described.coding = Classify(*format);
  described.channels = format->nChannels;
  const std::size_t coded = dsp::CodingBytes(described.coding);
  // Where the coding has no width of its own, the frame size gives it: nBlockAlign 16 with 2
  // channels makes 8 bytes. Without channels the width keeps its default instead of dividing by
  // zero.
  if (coded != 0) {
    described.bytesPerSample = coded;
  } else if (format->nChannels != 0) {
    described.bytesPerSample = format->nBlockAlign / format->nChannels;
  }
  return described;
}

}  // namespace audio
