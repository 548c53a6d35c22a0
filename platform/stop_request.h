// Lets a thread's long waits give up as soon as the thread is told to stop,
// without the code that owns the stop and the code that waits knowing each
// other. The audio worker names its run flag for its own thread; the audio
// backends' set-up calls, which can wait a long time for a sound server that
// does not answer, look at it while they wait and return E_ABORT once it is
// cleared. Nothing else changes: a thread that names no flag waits as before.
#pragma once

#include <atomic>
#include <chrono>

namespace platform {

// How often a wait that nothing wakes on a stop looks at StopRequested. A
// stop is seen this much later at most, which the stopping thread waits out
// in its join.
inline constexpr std::chrono::milliseconds kStopPollInterval{10};

// While it lives, StopRequested() on the thread that made it is true as soon
// as `keepRunning` reads false. Scopes may nest; the inner one applies until
// it ends. Construct and destroy on the same thread; `keepRunning` must
// outlive the scope. Never blocks or allocates.
class ScopedStopFlag {
 public:
  explicit ScopedStopFlag(const std::atomic<bool>& keepRunning);
  ~ScopedStopFlag();
  ScopedStopFlag(const ScopedStopFlag&) = delete;
  ScopedStopFlag& operator=(const ScopedStopFlag&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// True when the calling thread named a flag and that flag has been cleared.
// Any thread; never blocks or allocates.
bool StopRequested();

}  // namespace platform
