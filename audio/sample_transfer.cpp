// Moving samples between an endpoint stream's mix format and the floats the
// rest of the program works on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/endpoint_stream.h"

namespace audio {
namespace {

// How samples of a mix format are converted. The first four are the classes
// the capture side knows; the capture side treats the rest as kOther. The
// output side writes those with their own width.
enum class FormatClass { kFloat, kInt16, kInt32, kInt24, kUint8, kOther };

constexpr float kInt16ToFloat = 1.0f / 32768.0f;      // 2^-15
constexpr double kInt32ToFloat = 1.0 / 2147483648.0;  // 2^-31
constexpr float kFloatToInt16 = 32767.0f;
constexpr double kFloatToInt32 = 2147483647.0;
constexpr double kFloatToInt24 = 8388607.0;
constexpr float kFloatToUint8 = 127.0f;
constexpr int kUint8Silence = 128;

FormatClass Classify(const WAVEFORMATEX* format) {
  WORD tag = format->wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    // Copied out: the record is packed, and the GUID compared bytewise.
    GUID subFormat;
    std::memcpy(&subFormat,
                reinterpret_cast<const BYTE*>(format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
                sizeof(subFormat));
    if (std::memcmp(&subFormat, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, sizeof(GUID)) == 0) {
      tag = WAVE_FORMAT_IEEE_FLOAT;
    } else if (std::memcmp(&subFormat, &KSDATAFORMAT_SUBTYPE_PCM, sizeof(GUID)) == 0) {
      tag = WAVE_FORMAT_PCM;
    } else {
      return FormatClass::kOther;
    }
  }
  if (tag == WAVE_FORMAT_IEEE_FLOAT) return FormatClass::kFloat;
  if (tag != WAVE_FORMAT_PCM) return FormatClass::kOther;
  switch (format->wBitsPerSample) {
    case 16:
      return FormatClass::kInt16;
    case 32:
      return FormatClass::kInt32;
    case 24:
      return FormatClass::kInt24;
    case 8:
      return FormatClass::kUint8;
    default:
      return FormatClass::kOther;
  }
}

// -1..1, with everything that is not below 1 (NaN included) as 1.
float Clamp(float v) {
  v = v < 1.0f ? v : 1.0f;
  return v > -1.0f ? v : -1.0f;
}

// Bytes per sample of a format the conversion does not know, taken from
// the record's frame size.
std::size_t OtherSampleBytes(const WAVEFORMATEX* format) {
  return format->nChannels == 0 ? 0 : format->nBlockAlign / format->nChannels;
}

}  // namespace

void EndpointStream::ToFloat(const BYTE* src, std::size_t count, float* dst) const {
  switch (Classify(format)) {
    case FormatClass::kFloat:
      std::memcpy(dst, src, count * sizeof(float));
      return;
    case FormatClass::kInt16:
      for (std::size_t i = 0; i < count; ++i) {
        std::int16_t s;
        std::memcpy(&s, src + i * sizeof(s), sizeof(s));
        dst[i] = static_cast<float>(s) * kInt16ToFloat;
      }
      return;
    case FormatClass::kInt32:
      for (std::size_t i = 0; i < count; ++i) {
        std::int32_t s;
        std::memcpy(&s, src + i * sizeof(s), sizeof(s));
        dst[i] = static_cast<float>(static_cast<double>(s) * kInt32ToFloat);
      }
      return;
    case FormatClass::kInt24:
    case FormatClass::kUint8:
    case FormatClass::kOther:
      // Captured formats outside the three known classes become silence of
      // the right length; the stream keeps running.
      std::fill(dst, dst + count, 0.0f);
      return;
  }
}

void EndpointStream::FromFloat(const float* src, std::size_t count, BYTE* dst) const {
  switch (Classify(format)) {
    case FormatClass::kFloat:
      std::memcpy(dst, src, count * sizeof(float));
      return;
    case FormatClass::kInt16:
      for (std::size_t i = 0; i < count; ++i) {
        const auto s = static_cast<std::int16_t>(Clamp(src[i]) * kFloatToInt16);
        std::memcpy(dst + i * sizeof(s), &s, sizeof(s));
      }
      return;
    case FormatClass::kInt32:
      for (std::size_t i = 0; i < count; ++i) {
        const auto s =
            static_cast<std::int32_t>(static_cast<double>(Clamp(src[i])) * kFloatToInt32);
        std::memcpy(dst + i * sizeof(s), &s, sizeof(s));
      }
      return;
    case FormatClass::kInt24:
      // Packed little-endian, three bytes per sample.
      for (std::size_t i = 0; i < count; ++i) {
        const auto s =
            static_cast<std::int32_t>(static_cast<double>(Clamp(src[i])) * kFloatToInt24);
        const auto bits = static_cast<std::uint32_t>(s);
        BYTE* out = dst + i * 3;
        out[0] = static_cast<BYTE>(bits);
        out[1] = static_cast<BYTE>(bits >> 8);
        out[2] = static_cast<BYTE>(bits >> 16);
      }
      return;
    case FormatClass::kUint8:
      for (std::size_t i = 0; i < count; ++i) {
        dst[i] = static_cast<BYTE>(kUint8Silence + static_cast<int>(Clamp(src[i]) * kFloatToUint8));
      }
      return;
    case FormatClass::kOther:
      // Unknown coding: silence in exactly the format's own sample width.
      std::memset(dst, 0, count * OtherSampleBytes(format));
      return;
  }
}

bool EndpointStream::ReadAvailable(dsp::SampleFifo& fifo) {
  if (captureClient == nullptr) return false;
  TopUpKeepAlive();

  UINT32 packetFrames = 0;
  if (FAILED(captureClient->GetNextPacketSize(&packetFrames))) return false;
  while (packetFrames != 0) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 devicePosition = 0;
    UINT64 qpcPosition = 0;
    if (FAILED(captureClient->GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition))) {
      return false;
    }
    if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0) discontinuity = true;
    const std::size_t samples = static_cast<std::size_t>(format->nChannels) * frames;
    if (convertBuffer.size() < samples) convertBuffer.resize(samples);
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
      std::fill_n(convertBuffer.begin(), samples, 0.0f);
    } else {
      ToFloat(data, samples, convertBuffer.data());
    }
    fifo.Append(convertBuffer.data(), samples);
    captureClient->ReleaseBuffer(frames);
    if (FAILED(captureClient->GetNextPacketSize(&packetFrames))) return false;
  }
  return true;
}

}  // namespace audio
