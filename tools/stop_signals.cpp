/*
 * Connects SIGINT and SIGTERM to a caller's flag through two atomics, since a signal handler
 * receives no context pointer.
 */
#include "tools/stop_signals.h"

#include <signal.h>

namespace tools {
namespace {

std::atomic<std::atomic<bool>*> g_flag{nullptr};
std::atomic<bool> g_onSignal{false};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

void OnStopSignal(int) {
  if (std::atomic<bool>* flag = g_flag.load()) flag->store(g_onSignal.load());
}

}  // namespace

void InstallStopSignals(std::atomic<bool>* flag, bool onSignal) {
  // Value first, then flag, then handlers: a signal arriving right after sigaction finds both set.
  g_onSignal.store(onSignal);
  g_flag.store(flag);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace tools
