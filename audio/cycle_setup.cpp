/*
 * Turns three device names into held endpoints and brings two started capture streams to an empty
 * starting point. The lists own every reference at first; the chosen ones pass to the members and
 * the rest are given back. The stream formats then size the FIFOs before the first read and
 * convert the discarded microphone samples to frames.
 */
#include "audio/cycle_setup.h"

namespace audio {
namespace {

void ReleaseOnce(IMMDevice*& endpoint) {
  if (endpoint != nullptr) {
    endpoint->Release();
    endpoint = nullptr;
  }
}

}  // namespace

bool CycleEndpoints::Find(const std::wstring& micName, const std::wstring& speakerName,
                          const std::wstring& outputName) {
  HRESULT hr =
      CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                       reinterpret_cast<void**>(enumerator_.Receive()));
  if (FAILED(hr) || enumerator_.get() == nullptr) return false;
  captureList_ = ListEndpoints(enumerator_.get(), eCapture);
  renderList_ = ListEndpoints(enumerator_.get(), eRender);
  IMMDevice* mic = FindEndpointByName(captureList_, micName);
  IMMDevice* speaker = FindEndpointByName(renderList_, speakerName);
  IMMDevice* output = FindEndpointByName(renderList_, outputName);
  // Both lists end up empty, so the references spared here belong to the members alone and a later
  // FreeLists cannot release them again.
  ReleaseEndpointsExcept(captureList_, {mic});
  ReleaseEndpointsExcept(renderList_, {speaker, output});
  mic_ = mic;
  speaker_ = speaker;
  output_ = output;
  return mic != nullptr && speaker != nullptr && output != nullptr;
}

void CycleEndpoints::Release() {
  ReleaseOnce(mic_);
  // One endpoint in both roles carries a single reference, so the second pointer is dropped first;
  // otherwise it would be released twice.
  if (output_ == speaker_) output_ = nullptr;
  ReleaseOnce(speaker_);
  ReleaseOnce(output_);
  enumerator_.Reset();
}

void CycleEndpoints::FreeLists() {
  ReleaseEndpointsExcept(captureList_);
  ReleaseEndpointsExcept(renderList_);
  EndpointList().swap(captureList_);
  EndpointList().swap(renderList_);
}

StreamAligner::Format FormatOf(const EndpointStream& stream) {
  StreamAligner::Format format;
  if (stream.format != nullptr) {
    format.rate = stream.format->nSamplesPerSec;
    format.channels = stream.format->nChannels;
  }
  return format;
}

std::size_t FifoReserveSamples(StreamAligner::Format format) {
  constexpr std::size_t kMsPerSecond = 1000;
  // Multiplies before dividing, so no fraction is lost early: 48000 Hz stereo gives 48000 x 2 x
  // 400 / 1000 = 38400 samples.
  return static_cast<std::size_t>(format.rate) * format.channels * kFifoReserveMs / kMsPerSecond;
}

std::uint64_t PrimeCapture(EndpointStream& mic, EndpointStream& loopback,
                           StreamAligner::Format micFormat, StreamAligner::Format loopbackFormat,
                           dsp::SampleFifo& micFifo, dsp::SampleFifo& loopbackFifo) {
  micFifo.Reserve(FifoReserveSamples(micFormat));
  loopbackFifo.Reserve(FifoReserveSamples(loopbackFormat));
  mic.ReadAvailable(micFifo);
  loopback.ReadAvailable(loopbackFifo);
  const std::uint64_t dropped = micFormat.channels > 0 ? micFifo.Size() / micFormat.channels : 0;
  mic.discontinuity = false;
  loopback.discontinuity = false;
  micFifo.Clear();
  loopbackFifo.Clear();
  return dropped;
}

}  // namespace audio
