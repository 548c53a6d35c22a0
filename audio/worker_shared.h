// The only state the audio worker shares with whoever runs it, and the
// worker's life cycle on it: started on three names, stopped and joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace audio {

class WorkerObserver;

// Format and fill level of one captured stream, as the worker last published
// them. All zero: no stream is known.
struct StreamStatus {
  std::int32_t sampleRate = 0;  // Hz
  std::int32_t channels = 0;
  double bufferMs = 0.0;  // captured audio waiting in the worker's FIFO
};

// Owned by the one who runs the worker: the control window (as a member,
// destroyed before its controls), the headless program, the offline
// evaluation or a test. The owner's thread (the window's UI thread, a
// program's main thread) is the only one that calls Start, Stop and Join and
// touches `thread` and `observer`; it sets and clears `running`, which the
// worker reads and clears once, as it exits (an observer of the evaluation
// or a test may clear it too, on the worker thread, to end a run). The two
// records are written by the worker and copied by the owner, each side
// holding statusMutex only while it writes or copies.
struct WorkerShared {
  std::atomic<bool> running{false};
  std::thread thread;
  std::mutex statusMutex;
  StreamStatus micStatus;
  StreamStatus speakerStatus;
  // Told what the worker does (nullptr: nobody); set by Start, read by the
  // worker as it begins. Must outlive the worker.
  WorkerObserver* observer = nullptr;

  WorkerShared() = default;
  WorkerShared(const WorkerShared&) = delete;
  WorkerShared& operator=(const WorkerShared&) = delete;
  // Stops the worker before the owner's other members go away.
  ~WorkerShared() { Stop(); }

  // Stops a running worker, stores `running` true and starts the worker
  // thread on the three names, reporting to `observer`. False, with
  // `running` false again and no thread, when the system refuses the
  // thread, so that the owner's Running or Stopped state stays exactly the
  // flag's value. Blocks while it stops the previous worker; allocates.
  bool Start(std::wstring micName, std::wstring speakerName, std::wstring outputName,
             WorkerObserver* workerObserver = nullptr);
  // Clears `running` and waits for the thread; returns at once when no
  // worker runs. Blocks until the worker has seen the flag: about a
  // millisecond while streaming, up to its retry wait otherwise.
  void Stop() {
    running.store(false);
    Join();
  }
  // Waits for a worker that has been, or will be, told to stop by someone
  // else (an observer, a scheduled event), without clearing `running`.
  void Join() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace audio
