// One connection to the sound server: the client library's threaded main
// loop (its own thread, which runs every library callback) and a context on
// it. Every object of the backend that talks to the server holds the
// connection through a shared_ptr, so it lives as long as they do.
//
// Locking: the library is not thread-safe; every library call is made while
// holding the main loop's lock (Lock below), which the main-loop thread also
// holds while it runs callbacks. Callbacks are short (no server round trip,
// no allocation beyond the library's own), so a lock is never held long.
// Only set-up calls (connecting, listing devices, connecting a stream) wait
// for the server, and each of them gives up after a fixed time, or as soon
// as the calling thread is told to stop (platform/stop_request.h), so that a
// server that does not answer never holds up a thread that is asked to end.
#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/pulse/pulse_error.h"
#include "platform/server/server_wait.h"
#include "platform/stop_request.h"

namespace platform::pulse {

using server::kServerReplyTimeout;
using server::WaitEnd;

class Connection {
 public:
  // Connects to the server the client library finds (its usual rules:
  // PULSE_SERVER, the user's runtime folder); never starts one. Blocks up
  // to kServerReplyTimeout, less when the thread is told to stop (then the
  // error is E_ABORT). Any thread except a main-loop thread.
  static std::shared_ptr<Connection> Open(PulseError* error);

  // Stops the main-loop thread and disconnects. Must not run on the
  // main-loop thread; every stream of this connection is gone by then.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False once the connection failed or the server went away; it never
  // comes back (the backend opens a new one). Any thread; never blocks.
  bool Alive() const { return state_.load(std::memory_order_acquire) == kReady; }
  bool Dead() const { return state_.load(std::memory_order_acquire) == kDead; }
  // The library's code for why the connection died (0 while alive).
  int DeathCode() const { return death_code_.load(std::memory_order_acquire); }

  // Holds the main loop's lock for its scope. Any thread except the
  // main-loop thread; waits only while a callback runs.
  class Lock {
   public:
    explicit Lock(const Connection& connection) : mainloop_(connection.mainloop_) {
      pa_threaded_mainloop_lock(mainloop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(mainloop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
  };

  // The following need the lock held by the caller.
  pa_context* context() const { return context_; }
  // Wakes every thread waiting in WaitLocked; callbacks call it after they
  // change what a waiter looks at.
  void SignalLocked() const { pa_threaded_mainloop_signal(mainloop_, 0); }
  // Waits (releasing the lock meanwhile) until done() is true, the
  // connection dies, `timeout` passes or the calling thread is told to stop,
  // which it notices within platform::kStopPollInterval. Blocks; allocates
  // one timer of the main loop.
  template <typename Done>
  WaitEnd WaitLocked(Done done, std::chrono::milliseconds timeout) const {
    Deadline deadline(*this, timeout);
    while (!done() && !Dead() && !deadline.Passed() && !platform::StopRequested()) {
      pa_threaded_mainloop_wait(mainloop_);
    }
    return server::EndOfWait(done());
  }
  // Waits for an operation that the caller started, cancelling it when the
  // wait ends otherwise. Consumes the caller's reference.
  WaitEnd WaitForOperationLocked(pa_operation* operation,
                                 std::chrono::milliseconds timeout = kServerReplyTimeout) const;
  // The error to report for a failure the context just signalled.
  PulseError ContextErrorLocked() const;

 private:
  Connection() = default;

  // A timer on the main loop that wakes waiters when the time is up, and
  // at every stop-poll interval before that, so that they look at their
  // thread's stop request.
  class Deadline {
   public:
    Deadline(const Connection& connection, std::chrono::milliseconds timeout);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool Passed() const { return passed_; }

   private:
    static void Fire(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                     void* self);
    // When the timer should fire next: the next poll, or the end.
    pa_usec_t NextFireUsec(pa_usec_t nowUsec) const;

    const Connection& connection_;
    pa_usec_t endUsec_ = 0;  // on the library's monotonic clock
    pa_time_event* event_ = nullptr;
    bool passed_ = false;  // under the main loop's lock
  };

  static void OnContextState(pa_context* context, void* self);

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  enum State { kConnecting, kReady, kDead };
  std::atomic<int> state_{kConnecting};
  std::atomic<int> death_code_{0};
};

}  // namespace platform::pulse
