// Reaches into an EchoCanceller for tests and benchmarks.
#pragma once

#include "dsp/echo_canceller.h"

namespace dsp {

struct EchoCancellerProbe {
  // Runs the canceller as if the core's layout had not been recognised.
  static void DisableDelayTuning(EchoCanceller& canceller) { canceller.delayTuningOn = false; }
  // The core the delay tuning works on; null when it does not run.
  static AecCore* Core(const EchoCanceller& canceller) { return canceller.TunableCore(); }
};

}  // namespace dsp
