/*
 * Runs a context on a threaded main loop and turns its callbacks into waits with a time limit.
 * Open starts the loop and waits until OnContextState reports the context ready or dead; later
 * requests wait in WaitForOperationLocked. A waiter sleeps on the main loop and is woken by
 * SignalLocked, called from a callback or from the Deadline timer, then tests its condition again.
 */
#include "platform/pulse/pulse_connection.h"

#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>

namespace platform::pulse {
namespace {

constexpr char kApplicationName[] = "Quietlark";

}  // namespace

// An early return releases the half-built connection, so the destructor has to cope with a null
// loop or context.
std::shared_ptr<Connection> Connection::Open(PulseError* error) {
  std::shared_ptr<Connection> connection(new Connection());
  Connection& c = *connection;
  c.mainloop_ = pa_threaded_mainloop_new();
  if (c.mainloop_ == nullptr) {
    *error = {E_OUTOFMEMORY, 0};
    return nullptr;
  }
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, kApplicationName);
  c.context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c.mainloop_),
                                            kApplicationName, properties);
  pa_proplist_free(properties);
  if (c.context_ == nullptr) {
    *error = {E_OUTOFMEMORY, 0};
    return nullptr;
  }
  // Set before connecting so that no state change is missed. The loop's thread does not run yet,
  // so no lock is needed up to here.
  pa_context_set_state_callback(c.context_, &Connection::OnContextState, &c);
  if (pa_context_connect(c.context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const int code = pa_context_errno(c.context_);
    *error = {AUDCLNT_E_SERVICE_NOT_RUNNING, code};
    return nullptr;
  }
  if (pa_threaded_mainloop_start(c.mainloop_) < 0) {
    *error = {E_FAIL, 0};
    return nullptr;
  }
  // Declared after the connection, so a failing return unlocks before the destructor stops the
  // loop, which must not happen with the lock held.
  Lock lock(c);
  const WaitEnd end = c.WaitLocked([&c] { return c.Alive(); }, kServerReplyTimeout);
  if (end == WaitEnd::kStopped) {
    *error = {E_ABORT, 0};
    return nullptr;
  }
  if (end != WaitEnd::kDone) {
    const int code = c.Dead() ? c.DeathCode() : static_cast<int>(PA_ERR_TIMEOUT);
    *error = {AUDCLNT_E_SERVICE_NOT_RUNNING, code};
    return nullptr;
  }
  *error = {};
  return connection;
}

Connection::~Connection() {
  // Stopping waits for the loop's thread to end, so no callback runs beside the steps below and
  // they need no lock.
  if (mainloop_ != nullptr) pa_threaded_mainloop_stop(mainloop_);
  if (context_ != nullptr) {
    // Disconnecting changes the context's state, which would otherwise call OnContextState on an
    // object being destroyed.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (mainloop_ != nullptr) pa_threaded_mainloop_free(mainloop_);
}

void Connection::OnContextState(pa_context* context, void* self) {
  auto* c = static_cast<Connection*>(self);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      c->state_.store(kReady, std::memory_order_release);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
      int code = pa_context_errno(context);
      // Keeps DeathCode nonzero for a dead connection even when the context ended without an
      // error.
      if (code == PA_OK) code = PA_ERR_CONNECTIONTERMINATED;
      // Stored before the state, so a thread that sees kDead also reads the matching code.
      c->death_code_.store(code, std::memory_order_release);
      c->state_.store(kDead, std::memory_order_release);
      break;
    }
    default:
      break;
  }
  c->SignalLocked();
}

WaitEnd Connection::WaitForOperationLocked(pa_operation* operation,
                                           std::chrono::milliseconds timeout) const {
  if (operation == nullptr) return WaitEnd::kGaveUp;
  WaitEnd end = WaitLocked(
      [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  // The callback's data may live on the caller's stack; cancelling keeps the callback from running
  // after the caller has returned.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  // An operation that ended by failing (the connection went) is no success.
  if (end == WaitEnd::kDone && pa_operation_get_state(operation) != PA_OPERATION_DONE) {
    end = WaitEnd::kGaveUp;
  }
  pa_operation_unref(operation);
  return end;
}

PulseError Connection::ContextErrorLocked() const {
  // A dead connection reports the code saved at its death, not whatever the context's last error
  // is now.
  if (Dead()) return {AUDCLNT_E_SERVICE_NOT_RUNNING, DeathCode()};
  const int code = pa_context_errno(context_);
  return {TranslatePulseError(code), code};
}

namespace {

pa_usec_t Usec(std::chrono::milliseconds duration) {
  return static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

}  // namespace

// Caller holds the lock, as creating the timer touches the main loop.
Connection::Deadline::Deadline(const Connection& connection, std::chrono::milliseconds timeout)
    : connection_(connection) {
  const pa_usec_t nowUsec = pa_rtclock_now();
  endUsec_ = nowUsec + Usec(timeout);
  event_ = pa_context_rttime_new(connection.context_, NextFireUsec(nowUsec), &Deadline::Fire, this);
  // Without a timer the wait could not end by time; treat it as passed.
  if (event_ == nullptr) passed_ = true;
}

// The earlier of the next poll and the end, so the last wake-up is not put off by a whole poll
// interval.
pa_usec_t Connection::Deadline::NextFireUsec(pa_usec_t nowUsec) const {
  const pa_usec_t pollUsec = nowUsec + Usec(platform::kStopPollInterval);
  return pollUsec < endUsec_ ? pollUsec : endUsec_;
}

Connection::Deadline::~Deadline() {
  if (event_ != nullptr) pa_threaded_mainloop_get_api(connection_.mainloop_)->time_free(event_);
}

void Connection::Deadline::Fire(pa_mainloop_api* /*api*/, pa_time_event* /*event*/,
                                const struct timeval* /*tv*/, void* self) {
  auto* deadline = static_cast<Deadline*>(self);
  const pa_usec_t nowUsec = pa_rtclock_now();
  if (nowUsec >= deadline->endUsec_) {
    deadline->passed_ = true;
  } else {
    // A time event fires once, so it is armed again until the end is reached.
    pa_context_rttime_restart(deadline->connection_.context_, deadline->event_,
                              deadline->NextFireUsec(nowUsec));
  }
  // Either way the waiter looks again: at the time, or at its stop request.
  deadline->connection_.SignalLocked();
}

}  // namespace platform::pulse
