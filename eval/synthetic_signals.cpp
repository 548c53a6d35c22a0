/*
 * Builds repeatable test audio from a seed and measures how much of one signal remains in another.
 * A seeded generator drives both a speech-like noise and a sparse list of delayed, scaled taps;
 * adding the noise through those taps to another signal gives an echo of known delay, and an
 * energy ratio over a range of frames then rates its removal. Each generating function owns its
 * random state, so a result depends only on the arguments and on the order of the draws: one extra
 * draw changes everything after it.
 */
#include "eval/synthetic_signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace eval {

namespace {

constexpr int kMsPerSecond = 1000;

// Truncates to whole frames: 90 ms at 16000 Hz is 1440, but 0.9 ms at 1000 Hz is 0. ms must not be
// negative, as the result is unsigned.
std::size_t MsToFrames(int rateHz, double ms) {
  return static_cast<std::size_t>(ms * rateHz / kMsPerSecond);
}

// Ranges of the bursts and gaps of the speech rhythm, in milliseconds.
constexpr double kSyllableMinMs = 90.0;
constexpr double kSyllableMaxMs = 280.0;
constexpr double kGapMinMs = 20.0;
constexpr double kGapMaxMs = 120.0;
constexpr double kPauseMinMs = 250.0;
constexpr double kPauseMaxMs = 600.0;
constexpr double kPauseChance = 0.15;
// Gap level relative to the bursts: breath and room noise, never digital zero.
constexpr double kGapLevel = 0.02;
// Corner of the low-pass that gives the noise the tilt of voiced speech, and
// the share of unfiltered noise that stands for the fricatives.
constexpr double kVoiceCornerHz = 900.0;
constexpr double kFricativeShare = 0.25;

}  // namespace

// Only the addition touches the state; the mixing works on a copy. Unsigned overflow wraps by
// definition, and a seed of 0 works because the constant is added before mixing.
std::uint64_t SignalRandom::Next() {
  // splitmix64
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53 and
// never rounds up to 1.
double SignalRandom::Uniform() {
  return static_cast<double>(Next() >> 11) * 0x1.0p-53;
}

// Takes exactly two draws a call and drops the sine partner of the pair, so nothing but state_
// carries over between calls.
double SignalRandom::Gaussian() {
  // Box-Muller; 1 - u keeps the logarithm finite.
  const double u = 1.0 - Uniform();
  const double v = Uniform();
  return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
}

// The whole envelope is drawn before the first noise sample, so a longer signal from the same seed
// need not begin with the shorter one.
std::vector<float> SpeechLikeNoise(int rateHz, std::size_t frames, std::uint64_t seed,
                                   float rmsLevel) {
  SignalRandom random(seed);
  // Envelope: raised-cosine bursts, each with its own loudness.
  std::vector<double> envelope(frames, kGapLevel);
  std::size_t pos = 0;
  while (pos < frames) {
    const double syllableMs = kSyllableMinMs + (kSyllableMaxMs - kSyllableMinMs) * random.Uniform();
    // At least one frame, or at a very low rate burst and gap could both round to 0 and the loop
    // would never end.
    const std::size_t length = std::max<std::size_t>(MsToFrames(rateHz, syllableMs), 1);
    const double loudness = 0.5 + random.Uniform();
    for (std::size_t k = 0; k < length && pos + k < frames; ++k) {
      const double phase = static_cast<double>(k) / static_cast<double>(length);
      // Runs from 0 up to 1 at the middle and back: a burst of 1440 frames peaks at k = 720. The
      // max below keeps its edges at the gap level.
      const double shape = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * phase);
      envelope[pos + k] = std::max(kGapLevel, loudness * shape);
    }
    pos += length;
    const bool pause = random.Uniform() < kPauseChance;
    const double gapMs = pause ? kPauseMinMs + (kPauseMaxMs - kPauseMinMs) * random.Uniform()
                               : kGapMinMs + (kGapMaxMs - kGapMinMs) * random.Uniform();
    // A gap only moves pos on; its frames keep the kGapLevel they were filled with.
    pos += MsToFrames(rateHz, gapMs);
  }

  // One-pole low-pass coefficient, derived from the rate so that the corner stays at 900 Hz: about
  // 0.30 at 16000 Hz.
  const double alpha = 1.0 - std::exp(-2.0 * std::numbers::pi * kVoiceCornerHz / rateHz);
  std::vector<double> shaped(frames);
  double lowpass = 0.0;
  double energy = 0.0;
  for (std::size_t j = 0; j < frames; ++j) {
    const double white = random.Gaussian();
    lowpass += alpha * (white - lowpass);
    shaped[j] = envelope[j] * (lowpass + kFricativeShare * white);
    energy += shaped[j] * shaped[j];
  }
  const double rms = frames > 0 ? std::sqrt(energy / static_cast<double>(frames)) : 0.0;
  // The RMS covers gaps as well as bursts, so the bursts end up louder than rmsLevel. No frames
  // give gain 0 instead of a division by zero.
  const double gain = rms > 0.0 ? static_cast<double>(rmsLevel) / rms : 0.0;
  std::vector<float> out(frames);
  for (std::size_t j = 0; j < frames; ++j)
    out[j] = static_cast<float>(std::clamp(shaped[j] * gain, -1.0, 1.0));
  return out;
}

ImpulseResponse RoomImpulseResponse(int rateHz, int delayMs, int tailMs, float directGain,
                                    std::uint64_t seed) {
  constexpr int kReflections = 24;
  // Level of the reflections just after the direct sound, and their decay
  // over the tail (in nepers).
  constexpr double kFirstReflectionLevel = 0.5;
  constexpr double kTailDecay = 5.0;
  SignalRandom random(seed);
  ImpulseResponse response;
  const std::size_t start = MsToFrames(rateHz, delayMs);
  response.tapFrames.push_back(start);
  response.tapGains.push_back(directGain);
  for (int r = 0; r < kReflections; ++r) {
    const double at = random.Uniform();
    // Relative to the direct sound: 0.5 at the start of the tail, about 0.041 halfway and 0.003 at
    // its end.
    const double level = kFirstReflectionLevel * std::exp(-kTailDecay * at);
    const double sign = random.Uniform() < 0.5 ? -1.0 : 1.0;
    // The extra 1 keeps every reflection behind the direct sound. Taps are neither sorted nor
    // unique, which is fine for AddConvolved, as it just sums them.
    response.tapFrames.push_back(start + 1 + MsToFrames(rateHz, at * tailMs));
    response.tapGains.push_back(static_cast<float>(sign * level * static_cast<double>(directGain)));
  }
  return response;
}

void AddConvolved(const std::vector<float>& signal, const ImpulseResponse& response,
                  std::vector<float>& out) {
  for (std::size_t t = 0; t < response.tapFrames.size(); ++t) {
    const std::size_t lag = response.tapFrames[t];
    const float gain = response.tapGains[t];
    // Bounds both indexes: with 100 output frames, 80 signal frames and lag 30, end is 100 and the
    // last 10 signal frames are dropped. A lag past the output leaves the loop empty. signal and
    // out must be different vectors, or added samples would feed back.
    const std::size_t end = std::min(out.size(), signal.size() + lag);
    for (std::size_t j = lag; j < end; ++j) out[j] += gain * signal[j - lag];
  }
}

std::vector<float> InterleaveChannels(const std::vector<std::vector<float>>& channels) {
  if (channels.empty()) return {};
  const std::size_t count = channels.size();
  // The first channel sets the length, so no other may be shorter.
  const std::size_t frames = channels.front().size();
  std::vector<float> out(frames * count);
  for (std::size_t ch = 0; ch < count; ++ch)
    for (std::size_t j = 0; j < frames; ++j) out[j * count + ch] = channels[ch][j];
  return out;
}

std::vector<float> Downmix(const std::vector<float>& interleaved, int channels) {
  if (channels < 1) return {};
  const auto count = static_cast<std::size_t>(channels);
  // An incomplete last frame is dropped: 7 samples in 2 channels give 3 frames.
  std::vector<float> mono(interleaved.size() / count);
  for (std::size_t j = 0; j < mono.size(); ++j) {
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < count; ++ch) sum += interleaved[j * count + ch];
    mono[j] = sum / static_cast<float>(channels);
  }
  return mono;
}

double ErleDb(const std::vector<float>& reference, const std::vector<float>& processed,
              std::size_t begin, std::size_t end) {
  // An empty range leaves both energies at 0 and gives 0 dB. A processed signal at a tenth of the
  // reference's amplitude gives 20 dB, a louder one a negative value.
  end = std::min({end, reference.size(), processed.size()});
  double referenceEnergy = 0.0;
  double processedEnergy = 0.0;
  for (std::size_t j = begin; j < end; ++j) {
    referenceEnergy += static_cast<double>(reference[j]) * static_cast<double>(reference[j]);
    processedEnergy += static_cast<double>(processed[j]) * static_cast<double>(processed[j]);
  }
  // A floor far below any real signal keeps a silent output finite.
  constexpr double kEnergyFloor = 1e-20;
  return 10.0 * std::log10((referenceEnergy + kEnergyFloor) / (processedEnergy + kEnergyFloor));
}

}  // namespace eval
