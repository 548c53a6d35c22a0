#include "audio/worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/cycle_setup.h"
#include "audio/endpoint_list.h"
#include "audio/endpoint_stream.h"
#include "audio/stream_aligner.h"
#include "audio/worker_observer.h"
#include "dsp/echo_canceller.h"
#include "dsp/queue_trimmer.h"
#include "dsp/sample_fifo.h"
#include "platform/clock.h"
#include "platform/core_audio.h"
#include "platform/stop_request.h"
#include "platform/thread_timing.h"

namespace audio {

namespace {

using namespace std::chrono_literals;

// The worker leaves the devices alone for its first seconds, looking at the
// running flag between short steps so that a stop is seen quickly.
constexpr auto kStartDelayStep = 100ms;
constexpr int kStartDelaySteps = 50;
// Pause before a new set-up after one failed.
constexpr auto kRetryWait = 2s;
// Rest between two passes.
constexpr auto kPassWait = 1ms;
// FIFO levels are published after this many processing passes.
constexpr std::int32_t kStatusEveryPasses = 10;
constexpr UINT kTimerPeriodMs = 1;

// The worker's exit steps that must run on every way out of it.
class ExitGuard {
 public:
  explicit ExitGuard(WorkerShared* shared) : shared_(shared) {}
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  ~ExitGuard() {
    timeEndPeriod(kTimerPeriodMs);
    shared_->running.exchange(false);
    std::lock_guard lock(shared_->statusMutex);
    shared_->micStatus = StreamStatus{};
    shared_->speakerStatus = StreamStatus{};
  }

 private:
  WorkerShared* shared_;
};

class Worker {
 public:
  Worker(WorkerShared* shared, std::wstring micName, std::wstring speakerName,
         std::wstring outputName)
      : shared_(shared),
        micName_(std::move(micName)),
        speakerName_(std::move(speakerName)),
        outputName_(std::move(outputName)),
        observer_(shared->observer) {}

  void Run() {
    for (int step = 0; step < kStartDelaySteps && Running(); ++step) {
      platform::SleepFor(kStartDelayStep);
    }
    while (Running()) RunCycle();
  }

 private:
  bool Running() const { return shared_->running.load(); }

  // One attempt to open the three endpoints and, when it succeeds, the
  // streaming that follows until it breaks or the worker is stopped. Objects
  // are declared so that their scopes end in the order the cycle tears down:
  // frames and FIFOs, canceller, then the output, microphone and loopback
  // streams, and the lists last.
  void RunCycle() {
    CycleEndpoints endpoints;
    if (!endpoints.Find(micName_, speakerName_, outputName_)) {
      endpoints.Release();
      platform::SleepFor(kRetryWait);
      return;
    }
    if (StreamCycle(endpoints) && observer_ != nullptr) observer_->OnStreamsClosed();
  }

  // Opens, starts and runs the streams on the found endpoints; true when
  // they were started (and are closed again by now).
  bool StreamCycle(CycleEndpoints& endpoints) {
    EndpointStream loopback;
    EndpointStream mic;
    EndpointStream output;
    if (!OpenLoopbackStream(endpoints.speaker(), loopback) ||
        !OpenCaptureStream(endpoints.mic(), mic) || !OpenRenderStream(endpoints.output(), output)) {
      endpoints.Release();
      platform::SleepFor(kRetryWait);
      return false;
    }

    const StreamAligner::Format micFormat = FormatOf(mic);
    const StreamAligner::Format loopbackFormat = FormatOf(loopback);
    const StreamAligner::Format outputFormat = FormatOf(output);
    PublishFormats(micFormat, loopbackFormat);

    dsp::EchoCanceller canceller;
    if (!canceller.Configure(
            static_cast<int>(micFormat.rate), static_cast<int>(micFormat.channels),
            static_cast<int>(loopbackFormat.rate), static_cast<int>(loopbackFormat.channels),
            static_cast<int>(outputFormat.rate), static_cast<int>(outputFormat.channels))) {
      endpoints.Release();
      platform::SleepFor(kRetryWait);
      return false;
    }

    mic.Start();
    loopback.Start();
    output.Start();
    if (observer_ != nullptr)
      observer_->OnStreamsStarted({micFormat, loopbackFormat, outputFormat});
    platform::SleepFor(kPrimingWait);

    Streaming streaming{mic, loopback, output, canceller, micFormat, loopbackFormat, outputFormat};
    streaming.Prime();
    while (Running() && streaming.Pass(*this)) platform::SleepFor(kPassWait);
    endpoints.Release();
    return true;
  }

  void PublishFormats(StreamAligner::Format micFormat, StreamAligner::Format loopbackFormat) {
    std::lock_guard lock(shared_->statusMutex);
    shared_->micStatus.sampleRate = static_cast<std::int32_t>(micFormat.rate);
    shared_->micStatus.channels = static_cast<std::int32_t>(micFormat.channels);
    shared_->speakerStatus.sampleRate = static_cast<std::int32_t>(loopbackFormat.rate);
    shared_->speakerStatus.channels = static_cast<std::int32_t>(loopbackFormat.channels);
  }

  void PublishLevels(double micMs, double loopbackMs) {
    std::lock_guard lock(shared_->statusMutex);
    shared_->micStatus.bufferMs = micMs;
    shared_->speakerStatus.bufferMs = loopbackMs;
  }

  // The streaming state of one cycle: FIFOs, frame buffers and the aligner.
  // Everything is sized in Prime, once, so that passes never allocate. Its
  // members go in reverse order: frames first, then the FIFOs.
  class Streaming {
   public:
    Streaming(EndpointStream& mic, EndpointStream& loopback, EndpointStream& output,
              dsp::EchoCanceller& canceller, StreamAligner::Format micFormat,
              StreamAligner::Format loopbackFormat, StreamAligner::Format outputFormat)
        : mic_(mic),
          loopback_(loopback),
          output_(output),
          canceller_(canceller),
          micFormat_(micFormat),
          loopbackFormat_(loopbackFormat),
          outputFormat_(outputFormat) {}

    // Drops whatever the streams captured while they started, so that
    // processing begins from two empty FIFOs, then sizes the frames.
    void Prime() {
      micFramesRead_ =
          PrimeCapture(mic_, loopback_, micFormat_, loopbackFormat_, micFifo_, loopbackFifo_);

      micBlock_.assign(micFormat_.BlockSamples(), 0.0f);
      loopbackBlock_.assign(loopbackFormat_.BlockSamples(), 0.0f);
      aligner_.Reset(micFormat_, loopbackFormat_);
      trimmer_.Reset(outputFormat_.rate, outputFormat_.channels, NormalOutputFrames());
      // One block, and room for the trimmer to lengthen it.
      outBlock_.assign(outputFormat_.BlockSamples() +
                           std::size_t{trimmer_.maxAddedFrames()} * outputFormat_.channels,
                       0.0f);
      statusCount_ = 0;
    }

    // One pass; false when a stream failed and the cycle must end.
    bool Pass(Worker& worker) {
      const std::size_t micSamplesBefore = micFifo_.Size();
      if (!mic_.ReadAvailable(micFifo_) || !loopback_.ReadAvailable(loopbackFifo_)) return false;
      micFramesRead_ += (micFifo_.Size() - micSamplesBefore) / micFormat_.channels;
      aligner_.PadLoopback(micFifo_, loopbackFifo_);
      aligner_.CheckOverflow(micFifo_, loopbackFifo_);

      const std::size_t micBlock = micFormat_.BlockSamples();
      const std::size_t loopbackBlock = loopbackFormat_.BlockSamples();
      const std::size_t micBlockFrames = micFormat_.BlockFrames();
      const std::size_t loopbackBlockFrames = loopbackFormat_.BlockFrames();
      std::uint32_t processed = 0;
      std::uint32_t dropped = 0;
      bool broken = false;
      while (micFifo_.Size() >= micBlock && loopbackFifo_.Size() >= loopbackBlock) {
        const StreamAligner::ExtraFrames extra = aligner_.TakeExtraFrames(micFifo_, loopbackFifo_);
        if (!dsp::PopFrames(micFifo_, micBlock_, micBlockFrames, micBlockFrames + extra.mic,
                            static_cast<int>(micFormat_.channels)) ||
            !dsp::PopFrames(loopbackFifo_, loopbackBlock_, loopbackBlockFrames,
                            loopbackBlockFrames + extra.loopback,
                            static_cast<int>(loopbackFormat_.channels))) {
          break;
        }
        // A refused frame means the frames and the canceller disagree about
        // the formats; nothing sound can be written, so the cycle ends and
        // the next one sets everything up afresh.
        if (!canceller_.ProcessFrame(
                micBlock_, loopbackBlock_,
                std::span<float>(outBlock_).first(outputFormat_.BlockSamples()),
                canceller_.currentDelayMs)) {
          broken = true;
          break;
        }
        ++processed;
        // The queue is read before the trimmer shapes the block, so that a
        // stretch stays within what the write may add; until the write the
        // device only takes from it.
        OutputQueue queue;
        if (!output_.ReadOutputQueue(queue)) {
          broken = true;
          break;
        }
        // The trimmer leaves the block shorter (the first frames are
        // written) or longer (all of them are).
        const std::size_t frames = trimmer_.Adjust(outBlock_, queue.GrowRoomFrames());
        const std::size_t blockFrames = outputFormat_.BlockFrames();
        const std::size_t cut = frames < blockFrames ? blockFrames - frames : 0;
        const WriteOutcome outcome =
            output_.WriteOutputFrame(queue,
                                     std::span<const float>(outBlock_).first(
                                         std::max(frames, blockFrames) * outputFormat_.channels),
                                     cut);
        if (outcome == WriteOutcome::kHardError) {
          broken = true;
          break;
        }
        if (outcome == WriteOutcome::kDropped) ++dropped;
        trimmer_.Observe(queue.queuedFrames, outcome == WriteOutcome::kWritten);
      }
      if (broken) return false;

      if (processed > 0) {
        aligner_.Align(micFifo_, loopbackFifo_, mic_.discontinuity, loopback_.discontinuity);
        if (++statusCount_ >= kStatusEveryPasses) {
          statusCount_ = 0;
          worker.PublishLevels(StreamAligner::MillisecondsIn(micFifo_, micFormat_),
                               StreamAligner::MillisecondsIn(loopbackFifo_, loopbackFormat_));
        }
      }
      if (worker.observer_ != nullptr) {
        WorkerPassInfo info;
        info.blocksProcessed = processed;
        info.blocksRefused = dropped;
        info.currentDelayMs = canceller_.currentDelayMs;
        info.micBufferMs = StreamAligner::MillisecondsIn(micFifo_, micFormat_);
        info.loopbackBufferMs = StreamAligner::MillisecondsIn(loopbackFifo_, loopbackFormat_);
        info.aligner = aligner_.counters();
        info.micFramesRead = micFramesRead_;
        info.micFifoFrames = micFifo_.Size() / micFormat_.channels;
        info.outputQueuedMs = 1000.0 * output_.lastQueuedFrames / outputFormat_.rate;
        info.trimmer = trimmer_.counters();
        worker.observer_->OnPass(info);
      }
      return true;
    }

   private:
    // The output queue's normal level: the stream latency its backend
    // states, which each backend gives as the smallest queue that plays
    // without underruns there; one block when it states none.
    std::uint32_t NormalOutputFrames() const {
      REFERENCE_TIME latencyHns = 0;
      if (output_.client == nullptr || FAILED(output_.client->GetStreamLatency(&latencyHns)) ||
          latencyHns <= 0) {
        return static_cast<std::uint32_t>(outputFormat_.BlockFrames());
      }
      constexpr REFERENCE_TIME kHnsPerSecond = 10'000'000;
      return static_cast<std::uint32_t>(latencyHns * outputFormat_.rate / kHnsPerSecond);
    }

    EndpointStream& mic_;
    EndpointStream& loopback_;
    EndpointStream& output_;
    dsp::EchoCanceller& canceller_;
    const StreamAligner::Format micFormat_;
    const StreamAligner::Format loopbackFormat_;
    const StreamAligner::Format outputFormat_;
    dsp::SampleFifo micFifo_;
    dsp::SampleFifo loopbackFifo_;
    std::vector<float> micBlock_;
    std::vector<float> loopbackBlock_;
    std::vector<float> outBlock_;
    StreamAligner aligner_;
    dsp::QueueTrimmer trimmer_;
    std::int32_t statusCount_ = 0;
    std::uint64_t micFramesRead_ = 0;  // for the observer
  };

  WorkerShared* const shared_;
  const std::wstring micName_;
  const std::wstring speakerName_;
  const std::wstring outputName_;
  WorkerObserver* const observer_;
};

}  // namespace

void AudioWorkerThread(WorkerShared* shared, std::wstring micName, std::wstring speakerName,
                       std::wstring outputName) {
  timeBeginPeriod(kTimerPeriodMs);
  ExitGuard guard(shared);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  CoInitialize(nullptr);
  {
    // A set-up call that waits for an audio server gives up as soon as the
    // window clears `running`, so that a server that does not answer holds
    // up a stop no longer than a failed set-up does.
    platform::ScopedStopFlag stopFlag(shared->running);
    Worker(shared, std::move(micName), std::move(speakerName), std::move(outputName)).Run();
  }
  CoUninitialize();
}

bool WorkerShared::Start(std::wstring micName, std::wstring speakerName, std::wstring outputName,
                         WorkerObserver* workerObserver) {
  Stop();
  observer = workerObserver;
  running.store(true);
  try {
    thread = std::thread(AudioWorkerThread, this, std::move(micName), std::move(speakerName),
                         std::move(outputName));
  } catch (const std::system_error&) {
    // No thread runs, so nobody else would ever clear the flag.
    running.store(false);
    return false;
  }
  return true;
}

}  // namespace audio
