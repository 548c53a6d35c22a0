#include "platform/stop_request.h"

namespace platform {
namespace {

// The calling thread's flag; a plain pointer, so that reading it costs no
// initialisation and no allocation on any thread.
thread_local const std::atomic<bool>* t_keepRunning = nullptr;

}  // namespace

ScopedStopFlag::ScopedStopFlag(const std::atomic<bool>& keepRunning) : previous_(t_keepRunning) {
  t_keepRunning = &keepRunning;
}

ScopedStopFlag::~ScopedStopFlag() {
  t_keepRunning = previous_;
}

bool StopRequested() {
  const std::atomic<bool>* keepRunning = t_keepRunning;
  return keepRunning != nullptr && !keepRunning->load();
}

}  // namespace platform
