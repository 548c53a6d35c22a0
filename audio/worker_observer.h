// A read-only window into the audio worker for evaluation and benchmarks,
// handed to WorkerShared::Start.
// The worker behaves the same with or without an observer: it only reports
// what it did.
#pragma once

#include <cstdint>

#include "audio/stream_aligner.h"
#include "dsp/queue_trimmer.h"

namespace audio {

// Formats of a cycle whose streams are open and started.
struct WorkerStreamsInfo {
  StreamAligner::Format mic;
  StreamAligner::Format loopback;
  StreamAligner::Format output;
};

// What one pass did, and the state it left behind.
struct WorkerPassInfo {
  std::uint32_t blocksProcessed = 0;  // blocks through the canceller in this pass
  std::uint32_t blocksRefused = 0;    // of those, blocks the output had no room for
  std::int32_t currentDelayMs = 0;    // the canceller's delay after the pass
  double micBufferMs = 0.0;           // FIFO levels after the pass
  double loopbackBufferMs = 0.0;
  // Microphone frames read from the stream since it started, those dropped
  // while priming included, and those still in the FIFO after the pass: the
  // frames processed in this pass end where the two differ.
  std::uint64_t micFramesRead = 0;
  std::uint64_t micFifoFrames = 0;
  StreamAligner::Counters aligner;  // totals since the cycle's streams started
  // The output stream's queue before the pass's last write, and what the
  // trimmer did since the cycle's streams started.
  double outputQueuedMs = 0.0;
  dsp::QueueTrimmer::Counters trimmer;
};

// Called on the worker thread, between the worker's own steps. Implementations
// must return quickly and must not allocate per call; they must not touch the
// worker's streams or shared state.
class WorkerObserver {
 public:
  virtual ~WorkerObserver() = default;
  // Streams are open and started, priming is about to begin.
  virtual void OnStreamsStarted(const WorkerStreamsInfo& /*info*/) {}
  // After every pass, before the pass's wait.
  virtual void OnPass(const WorkerPassInfo& /*info*/) {}
  // The cycle's streams have been closed (cycle broke or the worker stops).
  virtual void OnStreamsClosed() {}
};

}  // namespace audio
