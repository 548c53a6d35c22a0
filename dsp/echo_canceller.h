// Wrapper of one echo-cancellation module of webrtc-audio-processing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/aec_core_access.h"
#include "dsp/delay_tuning.h"

struct AecCore;
namespace webrtc {
class AudioProcessing;
}

namespace dsp {

// One stream as handed to the library: its rate and channel count, and the
// frames per channel of one block as the library derives them.
struct StreamFormat {
  int sampleRateHz = 0;
  int channels = 0;
  std::size_t frames = 0;
};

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
  // cannot create or initialise it. A module that works but whose core is
  // not laid out as expected runs without delay tuning, which makes long
  // echoes linger for many seconds: that too is said in one line on stderr,
  // and true is returned.
  bool Configure(int micRate, int micChannels, int loopRate, int loopChannels, int outRate,
                 int outChannels);

  // One block: `mic` and `loop` interleaved at their own rates and channel
  // counts; `out` receives the cleaned mono signal at the output rate in every
  // output channel. delayMs < 1 means currentDelayMs. Each buffer must hold
  // exactly one block of its stream as configured (out: outputFrames x the
  // output channel count, none when that count is below 1). Returns false,
  // with nothing handed to the library and out untouched, unless the last
  // Configure succeeded and every length fits.
  bool ProcessFrame(std::span<const float> mic, std::span<const float> loop, std::span<float> out,
                    int delayMs);

  // Stream delay reported when the caller supplies none; follows the
  // library's delay estimate.
  std::int32_t currentDelayMs = kDefaultStreamDelayMs;

  // True when the last Configure found the library's echo-canceller core laid
  // out as expected, so that the delay tuning runs.
  bool delayTuningActive() const { return delayTuningOn; }

 private:
  friend struct EchoCancellerProbe;  // tests and benchmarks

  // The library's echo-canceller core when the delay tuning may work on it.
  AecCore* TunableCore() const;
  void TuneDelay();

  std::unique_ptr<webrtc::AudioProcessing> apm;
  StreamFormat captureConfig;
  StreamFormat renderConfig;
  StreamFormat outputConfig;
  std::int32_t outputChannels = 1;
  std::size_t outputFrames = 0;
  std::vector<float> captureBuffer;
  std::vector<float*> capturePtrs;
  std::vector<float> renderBuffer;
  std::vector<float*> renderPtrs;
  std::vector<float> outputBuffer;
  std::vector<float*> outputPtrs;
  bool configured = false;  // the last Configure succeeded
  bool delayTuningOn = false;
  // Where the delay tuning expects the core's fields; only tests put another
  // layout here, to see the canceller meet a library build it does not know.
  AecCoreLayout coreLayout = kAecCoreLayout;
};

}  // namespace dsp
