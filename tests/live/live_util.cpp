#include "live_util.h"

#include <cmath>
#include <cstring>

#include "audio/endpoint_list.h"

namespace livetest {

Ref<IMMDevice> LiveFixture::Endpoint(EDataFlow flow, const std::wstring& name) {
  Ref<IMMDeviceEnumerator> enumerator = Enumerator();
  if (!enumerator) return Ref<IMMDevice>();
  audio::EndpointList list = audio::ListEndpoints(enumerator.get(), flow);
  IMMDevice* match = audio::FindEndpointByName(list, name);
  audio::ReleaseEndpointsExcept(list, {match});
  return Ref<IMMDevice>(match);
}

HRESULT CaptureFrames(IAudioCaptureClient* capture, std::uint16_t channels, std::size_t frames,
                      std::chrono::milliseconds timeout, std::vector<float>* out,
                      std::vector<std::uint32_t>* packetSizes) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    UINT32 next = 0;
    if (HRESULT hr = capture->GetNextPacketSize(&next); FAILED(hr)) return hr;
    while (next != 0) {
      BYTE* data = nullptr;
      UINT32 got = 0;
      DWORD flags = 0;
      if (HRESULT hr = capture->GetBuffer(&data, &got, &flags, nullptr, nullptr); FAILED(hr))
        return hr;
      const std::size_t start = out->size();
      out->resize(start + std::size_t{got} * channels);
      if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0) {
        std::memcpy(out->data() + start, data, std::size_t{got} * channels * sizeof(float));
      }
      if (packetSizes != nullptr) packetSizes->push_back(got);
      if (HRESULT hr = capture->ReleaseBuffer(got); FAILED(hr)) return hr;
      if (HRESULT hr = capture->GetNextPacketSize(&next); FAILED(hr)) return hr;
    }
    if (out->size() >= frames * channels || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(2ms);
  }
  return S_OK;
}

double Rms(const std::vector<float>& samples, std::uint16_t channels, std::uint16_t channel,
           std::size_t fromFrame, std::size_t toFrame) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = fromFrame; i < toFrame && (i * channels + channel) < samples.size(); ++i) {
    const double v = samples[i * channels + channel];
    sum += v * v;
    ++n;
  }
  return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

}  // namespace livetest
