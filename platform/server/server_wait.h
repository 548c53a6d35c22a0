// How a backend's set-up calls wait for their sound server: each gives up
// after a fixed time, or as soon as the calling thread is told to stop
// (platform/stop_request.h), so that a server that does not answer never
// holds up a thread that is asked to end.
#pragma once

#include <chrono>

#include "platform/stop_request.h"

namespace platform::server {

// How long a set-up call waits for the server before it gives up.
inline constexpr std::chrono::milliseconds kServerReplyTimeout{2000};

// How a wait for the server ended.
enum class WaitEnd {
  kDone,     // what was waited for happened
  kGaveUp,   // the connection died or the time ran out
  kStopped,  // the waiting thread was told to stop; report E_ABORT
};

// The end of a wait whose loop has stopped, given whether what it waited
// for happened. Any thread; never blocks.
inline WaitEnd EndOfWait(bool done) {
  if (done) return WaitEnd::kDone;
  return platform::StopRequested() ? WaitEnd::kStopped : WaitEnd::kGaveUp;
}

}  // namespace platform::server
