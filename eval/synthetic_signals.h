// Generated test signals and echo measures, for the offline echo scenarios of
// tests, benchmarks and the demonstration program. Everything is
// deterministic for a given seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace eval {

// Small deterministic generator (same sequence on every platform and
// standard library). Thread: one owner.
class SignalRandom {
 public:
  explicit SignalRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  double Uniform();   // in [0, 1)
  double Gaussian();  // zero mean, unit variance

 private:
  std::uint64_t state_;
};

// Noise with the rhythm and rough spectrum of speech: syllable-long bursts of
// low-passed noise separated by short gaps and occasional pauses. Peaks stay
// well inside -1..1 (about rmsLevel x 4).
// Thread: any. Allocates the result.
std::vector<float> SpeechLikeNoise(int rateHz, std::size_t frames, std::uint64_t seed,
                                   float rmsLevel = 0.1f);

// A sparse room response: silence for delayMs, the direct sound with gain
// directGain, then reflections decaying over tailMs.
struct ImpulseResponse {
  std::vector<std::size_t> tapFrames;
  std::vector<float> tapGains;
};
ImpulseResponse RoomImpulseResponse(int rateHz, int delayMs, int tailMs, float directGain,
                                    std::uint64_t seed);

// Adds (signal * response) to out, both mono; out keeps its length and the
// response's taps beyond it are dropped. Thread: any. Never allocates.
void AddConvolved(const std::vector<float>& signal, const ImpulseResponse& response,
                  std::vector<float>& out);

// Interleaves mono channels of equal length (channel ch from channels[ch]).
std::vector<float> InterleaveChannels(const std::vector<std::vector<float>>& channels);

// The mean of the interleaved channels, as one mono signal.
std::vector<float> Downmix(const std::vector<float>& interleaved, int channels);

// Energy ratio in dB of reference over processed within [begin, end) frames
// of two mono signals: the echo return loss enhancement when reference is the
// echo at the microphone and processed the canceller's output.
double ErleDb(const std::vector<float>& reference, const std::vector<float>& processed,
              std::size_t begin, std::size_t end);

}  // namespace eval
