// The set-up steps of a streaming cycle that the worker and the room check
// (quietlark-check) take alike: finding the endpoints by name, reading the
// streams' formats, and priming the two capture streams, so that the check
// records its test call exactly as the worker would capture it.
//
// Thread: the thread that owns the cycle's endpoints and streams (the audio
// worker, the check's main thread). Find and the priming allocate and may
// block on the platform; nothing here runs per pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/endpoint_list.h"
#include "audio/endpoint_stream.h"
#include "audio/stream_aligner.h"
#include "dsp/sample_fifo.h"
#include "platform/core_audio.h"

namespace audio {

// Lets the started streams deliver their first packets, which are dropped.
inline constexpr std::chrono::milliseconds kPrimingWait{200};
// Room reserved in each FIFO, in milliseconds of its stream, so that steady
// streaming never grows it: the aligner's overflow limit plus a capture
// buffer's worth of packets arriving at once.
inline constexpr std::uint32_t kFifoReserveMs = 400;

// One COM reference, given back by Reset or at the end of its scope.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* pointer) : pointer_(pointer) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { Reset(); }

  void Reset() {
    if (pointer_ != nullptr) {
      pointer_->Release();
      pointer_ = nullptr;
    }
  }
  T* get() const { return pointer_; }
  // For functions that hand out a new reference.
  T** Receive() {
    Reset();
    return &pointer_;
  }

 private:
  T* pointer_ = nullptr;
};

// The enumerator, its two lists and the three chosen endpoints of one
// cycle. Speaker and output may be one endpoint, held and released once.
class CycleEndpoints {
 public:
  CycleEndpoints() = default;
  CycleEndpoints(const CycleEndpoints&) = delete;
  CycleEndpoints& operator=(const CycleEndpoints&) = delete;
  ~CycleEndpoints() {
    Release();
    FreeLists();
  }

  // Creates the enumerator, lists both flows and picks the three endpoints
  // by exact name, releasing every listed endpoint that was not picked. False
  // when the enumerator cannot be created or a name is not among the active
  // endpoints.
  bool Find(const std::wstring& micName, const std::wstring& speakerName,
            const std::wstring& outputName);

  IMMDevice* mic() const { return mic_; }
  IMMDevice* speaker() const { return speaker_; }
  IMMDevice* output() const { return output_; }

  // Releases the chosen endpoints (each reference once) and the enumerator.
  void Release();
  void FreeLists();

 private:
  ComRef<IMMDeviceEnumerator> enumerator_;
  EndpointList captureList_;
  EndpointList renderList_;
  IMMDevice* mic_ = nullptr;
  IMMDevice* speaker_ = nullptr;
  IMMDevice* output_ = nullptr;
};

// The stream's rate and channels; zero for a stream without a format.
StreamAligner::Format FormatOf(const EndpointStream& stream);

// Samples of kFifoReserveMs in `format`.
std::size_t FifoReserveSamples(StreamAligner::Format format);

// After kPrimingWait: reserves both FIFOs, drops whatever the two started
// capture streams delivered meanwhile and forgets their discontinuities, so
// that capture begins from two empty FIFOs. Returns the microphone frames
// dropped.
std::uint64_t PrimeCapture(EndpointStream& mic, EndpointStream& loopback,
                           StreamAligner::Format micFormat, StreamAligner::Format loopbackFormat,
                           dsp::SampleFifo& micFifo, dsp::SampleFifo& loopbackFifo);

}  // namespace audio
