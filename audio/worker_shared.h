// The only state the window and the audio worker share.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace audio {

// Format and fill level of one captured stream, as the worker last published
// them. All zero: no stream is known.
struct StreamStatus {
  std::int32_t sampleRate = 0;  // Hz
  std::int32_t channels = 0;
  double bufferMs = 0.0;  // captured audio waiting in the worker's FIFO
};

// Owned by the window. `running` is set and cleared by the UI thread only
// (the worker clears it once, as it exits); the two records are written by the
// worker and copied by the window, each side holding statusMutex only while it
// writes or copies. `thread` is created and joined by the UI thread only.
struct WorkerShared {
  std::atomic<bool> running{false};
  std::thread thread;
  std::mutex statusMutex;
  StreamStatus micStatus;
  StreamStatus speakerStatus;

  WorkerShared() = default;
  WorkerShared(const WorkerShared&) = delete;
  WorkerShared& operator=(const WorkerShared&) = delete;
  // Stops the worker before the owner's other members go away: clears
  // `running` and joins. UI thread; blocks until the worker has returned.
  ~WorkerShared() {
    running.store(false);
    if (thread.joinable()) thread.join();
  }
};

}  // namespace audio
