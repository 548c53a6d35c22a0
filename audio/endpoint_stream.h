// One shared-mode stream on one endpoint, with everything that belongs to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/sample_fifo.h"
#include "platform/core_audio.h"

namespace audio {

enum class WriteOutcome { kWritten, kDropped, kHardError };

// The output stream's queue as the next write will find it: the device only
// takes frames from it until then, so a write against it keeps within the
// bounds below. Thread: any; never allocates.
struct OutputQueue {
  std::uint32_t queuedFrames = 0;  // waiting to be played
  std::uint32_t bufferFrames = 0;  // the stream's buffer
  std::uint32_t limitFrames = 0;   // a block is dropped while more than this waits
  std::uint32_t blockFrames = 0;   // the stream's 10 ms block

  // The frames a block written now may have beyond its own length without
  // the queue holding more than the limit plus one block after it, or more
  // than the buffer: 0 when the block would be dropped anyway.
  std::uint32_t GrowRoomFrames() const;
};

// Opening, starting, closing and the output writes are defined in
// audio/endpoint_stream.cpp; the sample transfer between the mix format and
// floats (ReadAvailable, ToFloat, FromFloat) in audio/sample_transfer.cpp.
// Thread: created, used and closed by one thread (the audio worker), the one
// that obtained its interfaces. Opening may block on the platform; the
// per-pass operations (ReadAvailable, WriteOutputFrame) allocate only when a
// larger packet than ever before arrives.
class EndpointStream {
 public:
  EndpointStream() = default;
  EndpointStream(const EndpointStream&) = delete;
  EndpointStream& operator=(const EndpointStream&) = delete;
  ~EndpointStream() { Close(); }

  // Starts the keep-alive stream (after topping it up with silence) and the
  // stream itself. True when the stream's client started.
  bool Start();
  // Stops and releases everything; safe on a record never or partly opened.
  void Close();

  // Sample transfer (audio/sample_transfer.cpp).
  // Part of the capture streams: drains every ready packet into `fifo` as
  // floats and tops up the keep-alive stream. False when the capture client
  // is missing or fails; what was appended before stays in `fifo`.
  bool ReadAvailable(dsp::SampleFifo& fifo);
  // Conversions between the stream's format and floats; count is samples
  // (frames x channels). The format is read on every call; see
  // DescribeMixFormat and dsp::ToFloat / dsp::FromFloat for what each
  // format becomes.
  void ToFloat(const BYTE* src, std::size_t count, float* dst) const;
  void FromFloat(const float* src, std::size_t count, BYTE* dst) const;

  // Output writes (audio/endpoint_stream.cpp).
  // Output stream: reads the buffer size and the frames waiting into
  // `queue` (and lastQueuedFrames). False when either read fails, which is
  // a hard error for the write that follows.
  bool ReadOutputQueue(OutputQueue& queue);
  // Output stream: writes one block unless more than the queue limit is
  // already waiting. outFrame must hold exactly one block of the stream's
  // interleaved channels, or one block lengthened by whole frames, fewer
  // than a block (dsp::QueueTrimmer); any other length is a kHardError
  // before anything is acquired or written. With `cutFrames`, the block was
  // shortened by that many frames and only its first frames are written; a
  // cut of the whole block or more, or a cut of a lengthened block, is a
  // kHardError too. A lengthened block that would leave more than the limit
  // plus one block waiting is dropped: the queue never holds more.
  WriteOutcome WriteOutputFrame(std::span<const float> outFrame, std::size_t cutFrames = 0);
  // The same against a queue just read with ReadOutputQueue, for a caller
  // that shapes the block by it first.
  WriteOutcome WriteOutputFrame(const OutputQueue& queue, std::span<const float> outFrame,
                                std::size_t cutFrames = 0);

  // Part of Start and ReadAvailable: queues silence on the keep-alive stream
  // until its buffer is at least half full. Failures have no effect.
  void TopUpKeepAlive();

  IAudioClient* client = nullptr;
  IAudioCaptureClient* captureClient = nullptr;
  IAudioRenderClient* renderClient = nullptr;
  WAVEFORMATEX* format = nullptr;
  IAudioClient* keepAliveClient = nullptr;
  IAudioRenderClient* keepAliveRender = nullptr;
  WAVEFORMATEX* keepAliveFormat = nullptr;
  std::vector<float> convertBuffer;
  bool discontinuity = false;
  // Output stream: the frames it held when its queue was last read.
  std::uint32_t lastQueuedFrames = 0;

 private:
  // The frames a write of `outSamples` samples cut by `cutFrames` puts out,
  // or none when that is no shape of this stream's block.
  std::optional<UINT32> FramesToWrite(std::size_t outSamples, std::size_t cutFrames) const;
};

// Each fills a fresh record from `endpoint` and returns true on success; on
// failure the record keeps what it obtained and the caller closes it.
bool OpenLoopbackStream(IMMDevice* endpoint, EndpointStream& stream);
bool OpenCaptureStream(IMMDevice* endpoint, EndpointStream& stream);
bool OpenRenderStream(IMMDevice* endpoint, EndpointStream& stream);

}  // namespace audio
