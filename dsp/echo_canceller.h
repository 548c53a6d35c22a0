// Wrapper of one echo-cancellation module of webrtc-audio-processing.
#pragma once

#include <cstdint>

namespace dsp {

// Thread: used by one thread (the audio worker) from construction to
// destruction; no locks. Configure allocates; ProcessFrame never does.
class EchoCanceller {
 public:
  EchoCanceller();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Creates and configures the module for these formats (each call replaces
  // the previous module). False, with one line on stderr, when the library
  // cannot create or initialise it.
  bool Configure(int micRate, int micChannels, int loopRate, int loopChannels, int outRate,
                 int outChannels);

  // One 10 ms frame: `mic` and `loop` interleaved at their own rates and
  // channel counts; `out` receives the cleaned mono signal at the output rate
  // in every output channel. delayMs < 1 means currentDelayMs.
  void ProcessFrame(const float* mic, const float* loop, float* out, int delayMs);

  // Stream delay reported when the caller supplies none; follows the
  // library's delay estimate.
  std::int32_t currentDelayMs = 35;

  // (private members are the echo canceller's own; see echo_canceller.cpp)
};

}  // namespace dsp
