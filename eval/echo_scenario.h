// The offline echo scenario: a generated far-end talker plays through the
// loudspeaker (the loopback reference), reaches the microphone through a
// room with a given echo delay, optionally with a near-end talker, and the
// microphone is cleaned by an EchoCanceller frame by frame, exactly as the
// worker feeds it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "dsp/echo_canceller.h"

namespace eval {

struct EchoScenario {
  int rateHz = 48000;  // microphone, loopback and output alike
  int loopChannels = 2;
  int micChannels = 1;
  int echoDelayMs = 150;
  double seconds = 30.0;
  float farEndRms = 0.1f;  // 0: the loudspeaker stays silent
  // A near-end talker speaks in [nearEndFromS, nearEndToS) at this level; a
  // level of 0 means nobody speaks at the microphone.
  double nearEndFromS = 0.0;
  double nearEndToS = 0.0;
  float nearEndRms = 0.0f;
  // From referenceShiftAtS on (rounded down to a whole frame), the canceller
  // is handed the reference this much further on in the loudspeaker's
  // signal (negative: further back), as a cut or a pad of the aligner would
  // leave it: the echo's delay as the canceller sees it grows by the shift
  // (shrinks by a negative one). Reads outside the signal give silence.
  double referenceShiftAtS = 0.0;
  int referenceShiftMs = 0;
  std::uint64_t seed = 1;
};

struct EchoScenarioResult {
  bool configured = false;
  bool delayTuningActive = false;
  std::vector<float> micEcho;  // the echo part of the microphone, downmixed to mono
  std::vector<float> nearEnd;  // the near-end talker alone, downmixed to mono
  std::vector<float> output;   // the canceller's mono output
  std::size_t FramesAt(double seconds, int rateHz) const {
    return static_cast<std::size_t>(seconds * rateHz);
  }
};

// Runs the whole scenario; afterConfigure, when given, sees the canceller
// once it is configured. Thread: any (owns its canceller). Allocates.
EchoScenarioResult RunEchoScenario(
    const EchoScenario& scenario,
    const std::function<void(dsp::EchoCanceller&)>& afterConfigure = {});

}  // namespace eval
