// Moving samples between an endpoint stream's mix format and the floats the
// rest of the program works on: the stream's side of the conversions.
#include <algorithm>
#include <cstddef>

#include "audio/endpoint_stream.h"
#include "audio/mix_format.h"

namespace audio {

void EndpointStream::ToFloat(const BYTE* src, std::size_t count, float* dst) const {
  dsp::ToFloat(src, count, DescribeMixFormat(format), dst);
}

void EndpointStream::FromFloat(const float* src, std::size_t count, BYTE* dst) const {
  dsp::FromFloat(src, count, DescribeMixFormat(format), dst);
}

bool EndpointStream::ReadAvailable(dsp::SampleFifo& fifo) {
  if (captureClient == nullptr) return false;
  // Done on every pass, even when no packet waits; it has no effect on a stream without a
  // keep-alive client.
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
    // Set but never cleared here, so a gap in one packet is not lost when later packets of the
    // pass are whole.
    if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0) discontinuity = true;
    const std::size_t samples = static_cast<std::size_t>(format->nChannels) * frames;
    // The buffer only grows, so it may be longer than this packet; just the first `samples`
    // entries are current.
    if (convertBuffer.size() < samples) convertBuffer.resize(samples);
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
      // Silence is appended as zeros, not skipped, because the FIFO's length is what measures time
      // for the aligner.
      std::fill_n(convertBuffer.begin(), samples, 0.0f);
    } else {
      ToFloat(data, samples, convertBuffer.data());
    }
    fifo.Append(convertBuffer.data(), samples);
    // The platform wants the packet back before the next GetBuffer, and `data` may not be read
    // after this.
    captureClient->ReleaseBuffer(frames);
    if (FAILED(captureClient->GetNextPacketSize(&packetFrames))) return false;
  }
  return true;
}

}  // namespace audio
