// Reaches into an EchoCanceller for tests and benchmarks.
#pragma once

#include "dsp/echo_canceller.h"

namespace dsp {

struct EchoCancellerProbe {
  // The core the delay tuning works on; null when it does not run.
  static AecCore* Core(const EchoCanceller& canceller) { return canceller.TunableCore(); }
  // The layout the next Configure verifies and the delay tuning then uses.
  static void UseCoreLayout(EchoCanceller& canceller, const AecCoreLayout& layout) {
    canceller.coreLayout = layout;
  }
};

}  // namespace dsp
