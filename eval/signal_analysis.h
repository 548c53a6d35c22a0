// The measurements the offline analyses share: levels, per-block energies
// and the lag at which one signal best follows another, by the envelopes of
// their blocks or sample by sample.
//
// How a lag's correlation is normalised is the one choice that differs
// between uses, so every lag search takes it as an argument:
// - kWholeSignals divides by the energies of everything each side brings,
//   so that a lag at which the two barely overlap cannot win by the
//   correlation of its few overlapping blocks (finding a talker in a long
//   recording);
// - kOverlap divides by the energies of the overlap alone, so that the
//   score is the correlation of what the two have in common and can be held
//   against a fixed threshold (is the test call heard at all).
//
// Thread: any; pure functions. They allocate their results.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace eval {

// A mean square this small counts as silence: levels never read below
// Db(0), about a hundred and twenty decibels down.
inline constexpr double kSilenceEnergy = 1e-12;

// 10 log10 of an energy (or a ratio of energies), with silence at its floor.
double Db(double energy);

// Mean square of x; 0 for nothing.
double MeanSquare(std::span<const float> x);

// Mean square of each whole block of `blockFrames` samples (mono).
std::vector<double> BlockEnergies(const std::vector<float>& x, std::size_t blockFrames);

enum class Normalisation { kWholeSignals, kOverlap };

struct LagMatch {
  double lag = 0.0;     // blocks or samples (with a fraction where refined)
  double score = -1.0;  // normalised correlation at that lag
};

// The lag in [lo, hi] blocks at which the amplitude envelope of sig follows
// ref's best (sig[k + lag] ~ ref[k]), from per-block energies. Without any
// energy to compare, lag 0 with the lowest score.
LagMatch BestEnvelopeLag(const std::vector<double>& ref, const std::vector<double>& sig, long lo,
                         long hi, Normalisation normalisation);

// Normalised correlation of x[n] with y[n + lag] over x's [from, to); with
// kWholeSignals, x counts over the whole range and y's samples outside it
// count as silence. 0 without energy on either side.
double Correlation(const std::vector<float>& x, const std::vector<float>& y, long lag,
                   std::size_t from, std::size_t to, Normalisation normalisation);

// The sample lag in [lo, hi] at which y best follows x over x's [from, to)
// (y[n + lag] ~ x[n]). `refine` places the peak between samples, on the
// parabola through it and its neighbours.
LagMatch BestSampleLag(const std::vector<float>& x, const std::vector<float>& y, std::size_t from,
                       std::size_t to, long lo, long hi, Normalisation normalisation, bool refine);

}  // namespace eval
