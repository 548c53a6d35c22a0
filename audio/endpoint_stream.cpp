// Opening, starting and closing endpoint streams and writing the output;
// the stream's sample transfer lives in sample_transfer.cpp.
#include "audio/endpoint_stream.h"

#include <algorithm>
#include <optional>

#include "dsp/frame_block.h"
#include "dsp/output_queue_bound.h"
#include "platform/stream_units.h"

namespace audio {
namespace {

using platform::kHnsPerMs;
// Buffer durations asked for, and the fallback: the platform's minimum.
constexpr REFERENCE_TIME kCaptureBufferHns = 200 * kHnsPerMs;
constexpr REFERENCE_TIME kRenderBufferHns = 100 * kHnsPerMs;
constexpr REFERENCE_TIME kKeepAliveBufferHns = kRenderBufferHns;
constexpr REFERENCE_TIME kPlatformMinimumHns = 0;

enum class ServiceKind { kCapture, kRender };

// Activate, mix format, Initialize (with one fallback to the minimum
// buffer) and the client service: the steps every kind of stream shares.
bool OpenStream(IMMDevice* endpoint, EndpointStream& stream, DWORD streamFlags,
                REFERENCE_TIME bufferHns, ServiceKind kind) {
  if (endpoint == nullptr) return false;
  // Every interface goes straight into the record, so an early return below leaks nothing as long
  // as the caller closes the stream.
  if (FAILED(endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(&stream.client))) ||
      stream.client == nullptr) {
    return false;
  }
  if (FAILED(stream.client->GetMixFormat(&stream.format)) || stream.format == nullptr) {
    return false;
  }
  // The endpoint's own mix format is passed back, which shared mode accepts without conversion;
  // the period after the buffer duration must be 0 in this mode.
  HRESULT hr = stream.client->Initialize(AUDCLNT_SHAREMODE_SHARED, streamFlags, bufferHns, 0,
                                         stream.format, nullptr);
  if (FAILED(hr)) {
    hr = stream.client->Initialize(AUDCLNT_SHAREMODE_SHARED, streamFlags, kPlatformMinimumHns, 0,
                                   stream.format, nullptr);
  }
  if (FAILED(hr)) return false;
  // The service has to match how the client was initialised. A loopback stream takes the capture
  // service too, although its endpoint is a render one.
  if (kind == ServiceKind::kCapture) {
    hr = stream.client->GetService(IID_IAudioCaptureClient,
                                   reinterpret_cast<void**>(&stream.captureClient));
    return SUCCEEDED(hr) && stream.captureClient != nullptr;
  }
  hr = stream.client->GetService(IID_IAudioRenderClient,
                                 reinterpret_cast<void**>(&stream.renderClient));
  return SUCCEEDED(hr) && stream.renderClient != nullptr;
}

// A second client on the speaker endpoint that plays silence, so that the
// endpoint keeps rendering and the loopback keeps delivering packets while
// no application plays. Never fails the open.
void OpenKeepAlive(IMMDevice* endpoint, EndpointStream& stream) {
  // Each step runs only if the one before it succeeded, so keepAliveRender is set only when the
  // whole chain worked. That makes it the one pointer the clean-up below has to test.
  if (SUCCEEDED(endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(&stream.keepAliveClient))) &&
      stream.keepAliveClient != nullptr &&
      SUCCEEDED(stream.keepAliveClient->GetMixFormat(&stream.keepAliveFormat)) &&
      stream.keepAliveFormat != nullptr &&
      SUCCEEDED(stream.keepAliveClient->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, kKeepAliveBufferHns,
                                                   0, stream.keepAliveFormat, nullptr))) {
    if (FAILED(stream.keepAliveClient->GetService(
            IID_IAudioRenderClient, reinterpret_cast<void**>(&stream.keepAliveRender)))) {
      stream.keepAliveRender = nullptr;
    }
  }
  // Gives back whatever a broken chain obtained, so that afterwards client and render service are
  // either both set or both null. CoTaskMemFree accepts the null format of a chain that failed
  // early.
  if (stream.keepAliveRender == nullptr) {
    CoTaskMemFree(stream.keepAliveFormat);
    stream.keepAliveFormat = nullptr;
    if (stream.keepAliveClient != nullptr) stream.keepAliveClient->Release();
    stream.keepAliveClient = nullptr;
  }
}

template <typename T>
void ReleaseAndClear(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

}  // namespace

bool OpenLoopbackStream(IMMDevice* endpoint, EndpointStream& stream) {
  if (!OpenStream(endpoint, stream, AUDCLNT_STREAMFLAGS_LOOPBACK, kCaptureBufferHns,
                  ServiceKind::kCapture)) {
    return false;
  }
  // Opened only once the loopback itself stands; its outcome does not change the result, since
  // capture still works while an application plays.
  OpenKeepAlive(endpoint, stream);
  return true;
}

bool OpenCaptureStream(IMMDevice* endpoint, EndpointStream& stream) {
  return OpenStream(endpoint, stream, 0, kCaptureBufferHns, ServiceKind::kCapture);
}

bool OpenRenderStream(IMMDevice* endpoint, EndpointStream& stream) {
  return OpenStream(endpoint, stream, 0, kRenderBufferHns, ServiceKind::kRender);
}

// With a buffer of 4800 frames the target is 2400: if 1000 are queued, 1400 frames of silence are
// added, and at 2400 or more nothing happens.
void EndpointStream::TopUpKeepAlive() {
  if (keepAliveClient == nullptr || keepAliveRender == nullptr) return;
  UINT32 bufferFrames = 0;
  UINT32 queuedFrames = 0;
  if (FAILED(keepAliveClient->GetBufferSize(&bufferFrames)) ||
      FAILED(keepAliveClient->GetCurrentPadding(&queuedFrames))) {
    return;
  }
  const UINT32 halfFrames = bufferFrames / 2;
  // Also keeps the unsigned subtraction below from wrapping round to a huge frame count.
  if (queuedFrames >= halfFrames) return;
  const UINT32 missingFrames = halfFrames - queuedFrames;
  BYTE* data = nullptr;
  if (FAILED(keepAliveRender->GetBuffer(missingFrames, &data))) return;
  // Silence without writing: the flag tells the platform to play zeros.
  keepAliveRender->ReleaseBuffer(missingFrames, AUDCLNT_BUFFERFLAGS_SILENT);
}

// The keep-alive stream is filled before it starts, so it has silence to play from its first
// moment, and it starts before the main client, so a loopback finds its endpoint already
// rendering. Only the main client decides the result.
bool EndpointStream::Start() {
  if (keepAliveClient != nullptr && keepAliveRender != nullptr) {
    TopUpKeepAlive();
    keepAliveClient->Start();
  }
  if (client == nullptr) return false;
  return SUCCEEDED(client->Start());
}

void EndpointStream::Close() {
  // Both clients stop before anything is released, and further down each service is released
  // before the client it came from.
  if (client != nullptr) client->Stop();
  if (keepAliveClient != nullptr) keepAliveClient->Stop();
  // The formats are cleared as well as freed, so that a second Close (the
  // destructor after an explicit Close) frees nothing twice.
  CoTaskMemFree(format);
  format = nullptr;
  CoTaskMemFree(keepAliveFormat);
  keepAliveFormat = nullptr;
  ReleaseAndClear(captureClient);
  ReleaseAndClear(renderClient);
  ReleaseAndClear(client);
  ReleaseAndClear(keepAliveRender);
  ReleaseAndClear(keepAliveClient);
  // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity.
  std::vector<float>().swap(convertBuffer);
}

// Takes the smaller of two rooms. With 700 frames queued, a limit of 960 and blocks of 480, a
// buffer of 4800 leaves 260 under the limit and 3620 in the buffer, so 260: the queue then holds
// 700 + 480 + 260 = 1440, the limit plus one block. A buffer of 1200 would allow only 20.
std::uint32_t OutputQueue::GrowRoomFrames() const {
  if (queuedFrames > limitFrames) return 0;
  const std::uint32_t underLimit = limitFrames - queuedFrames;
  const std::uint32_t taken = queuedFrames + blockFrames;
  // The comparison comes first because the values are unsigned: a buffer too small for even the
  // plain block yields 0 instead of wrapping.
  const std::uint32_t inBuffer = bufferFrames > taken ? bufferFrames - taken : 0;
  return std::min(underLimit, inBuffer);
}

bool EndpointStream::ReadOutputQueue(OutputQueue& queue) {
  if (client == nullptr || format == nullptr) return false;
  const UINT32 rate = format->nSamplesPerSec;
  queue.limitFrames = dsp::OutputQueueLimitFrames(rate);
  queue.blockFrames = static_cast<UINT32>(dsp::FramesPerBlock(rate));
  if (FAILED(client->GetBufferSize(&queue.bufferFrames))) return false;
  if (FAILED(client->GetCurrentPadding(&queue.queuedFrames))) return false;
  // Reached only when both reads succeeded, so a failed read leaves the previous value in place.
  lastQueuedFrames = queue.queuedFrames;
  return true;
}

// Callers check that format is set before coming here. For 48000 Hz stereo a block is 480 frames
// or 960 samples: 960 samples with a cut of 5 give 475 frames, 970 samples without a cut give 485,
// while 961 (half a frame over) and 1920 (a second whole block) give none.
std::optional<UINT32> EndpointStream::FramesToWrite(std::size_t outSamples,
                                                    std::size_t cutFrames) const {
  const UINT32 rate = format->nSamplesPerSec;
  const std::size_t blockFrames = dsp::FramesPerBlock(rate);
  const std::size_t channels = format->nChannels;
  const std::size_t blockSamples = blockFrames * channels;
  // A frame of another length cannot be this stream's block: reading it
  // would run past its end or write a wrong-sized block.
  const bool lengthened = outSamples > blockSamples && outSamples < 2 * blockSamples &&
                          outSamples % channels == 0 && cutFrames == 0;
  if ((outSamples != blockSamples && !lengthened) || cutFrames >= blockFrames) {
    return std::nullopt;
  }
  return static_cast<UINT32>(outSamples / channels - cutFrames);
}

WriteOutcome EndpointStream::WriteOutputFrame(std::span<const float> outFrame,
                                              std::size_t cutFrames) {
  // The shape is tested before the queue is read, so a wrong length fails without a call to the
  // device and leaves lastQueuedFrames alone.
  if (client == nullptr || renderClient == nullptr || format == nullptr ||
      !FramesToWrite(outFrame.size(), cutFrames)) {
    return WriteOutcome::kHardError;
  }
  OutputQueue queue;
  if (!ReadOutputQueue(queue)) return WriteOutcome::kHardError;
  return WriteOutputFrame(queue, outFrame, cutFrames);
}

WriteOutcome EndpointStream::WriteOutputFrame(const OutputQueue& queue,
                                              std::span<const float> outFrame,
                                              std::size_t cutFrames) {
  // Repeats the checks of the other overload because callers that read the queue themselves enter
  // here directly.
  if (client == nullptr || renderClient == nullptr || format == nullptr) {
    return WriteOutcome::kHardError;
  }
  const std::optional<UINT32> writeFrames = FramesToWrite(outFrame.size(), cutFrames);
  if (!writeFrames) return WriteOutcome::kHardError;

  // Has to be tested separately: above the limit GrowRoomFrames returns 0, which would still let a
  // plain block through the next line.
  if (queue.queuedFrames > queue.limitFrames) return WriteOutcome::kDropped;
  // Stops only lengthened blocks, since a plain or cut one is never longer than blockFrames.
  if (*writeFrames > queue.blockFrames + queue.GrowRoomFrames()) return WriteOutcome::kDropped;
  // Covers the plain block, whose own length the grow room does not check: 600 queued plus 480
  // does not fit a buffer of 1000, so it is dropped.
  if (*writeFrames + queue.queuedFrames > queue.bufferFrames) return WriteOutcome::kDropped;

  BYTE* data = nullptr;
  const HRESULT hr = renderClient->GetBuffer(*writeFrames, &data);
  // A full buffer empties as the device plays, so this counts as a lost block and not as a failed
  // stream.
  if (hr == AUDCLNT_E_BUFFER_TOO_LARGE) return WriteOutcome::kDropped;
  if (FAILED(hr)) return WriteOutcome::kHardError;
  // Copies from the start of outFrame, so a cut leaves out the block's last frames; the count is
  // in samples, hence the channel factor.
  FromFloat(outFrame.data(), std::size_t{*writeFrames} * format->nChannels, data);
  // Hands over exactly the frames acquired above; until this call they are not queued for playing.
  renderClient->ReleaseBuffer(*writeFrames, 0);
  return WriteOutcome::kWritten;
}

}  // namespace audio
