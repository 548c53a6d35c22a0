/*
 * Scores how well one signal follows another at each candidate lag and returns the highest-scoring
 * lag. One search works on mean-removed amplitude envelopes built from block energies, which is
 * cheap and coarse. The other correlates raw samples and costs a full pass over the range per lag,
 * so it suits a narrow search around a coarse result. The functions share no state, and both
 * searches skip lags that have no energy to compare.
 */
#include "eval/signal_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace eval {
namespace {

// Lies below every real correlation, so the first lag that scores replaces it; finding it still in
// place after a search means no lag could be scored.
constexpr double kNoScore = -std::numeric_limits<double>::infinity();

// The amplitude envelope around its mean.
std::vector<double> Envelope(const std::vector<double>& energies) {
  std::vector<double> a(energies.size());
  double mean = 0.0;
  for (std::size_t k = 0; k < energies.size(); ++k) mean += a[k] = std::sqrt(energies[k]);
  if (!a.empty()) mean /= double(a.size());
  // Without this, two steady levels would correlate strongly at every lag. A constant envelope
  // becomes zero here and so carries no energy to match.
  for (double& v : a) v -= mean;
  return a;
}

// The correlation at one lag, or nothing when a side has no energy there.
std::optional<double> CorrelationAt(const std::vector<float>& x, const std::vector<float>& y,
                                    long lag, std::size_t from, std::size_t to,
                                    Normalisation normalisation) {
  to = std::min(to, x.size());
  double xy = 0.0, xx = 0.0, yy = 0.0;
  for (std::size_t n = from; n < to; ++n) {
    const double a = x[n];
    const long m = long(n) + lag;
    const bool overlaps = m >= 0 && m < long(y.size());
    // Under kWholeSignals, samples of x with no partner in y still enlarge the divisor, which
    // lowers the score of a partial overlap.
    if (overlaps || normalisation == Normalisation::kWholeSignals) xx += a * a;
    if (!overlaps) continue;
    const double b = y[std::size_t(m)];
    xy += a * b;
    yy += b * b;
  }
  if (xx <= 0.0 || yy <= 0.0) return std::nullopt;
  return xy / std::sqrt(xx * yy);
}

}  // namespace

double Db(double energy) {
  return 10.0 * std::log10(energy + kSilenceEnergy);
}

double MeanSquare(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += double(v) * double(v);
  return sum / double(x.size());
}

std::vector<double> BlockEnergies(const std::vector<float>& x, std::size_t blockFrames) {
  // The integer division drops a partial last block: 1000 samples in blocks of 480 give two
  // energies.
  std::vector<double> energies(blockFrames > 0 ? x.size() / blockFrames : 0);
  for (std::size_t k = 0; k < energies.size(); ++k)
    energies[k] = MeanSquare(std::span(x).subspan(k * blockFrames, blockFrames));
  return energies;
}

LagMatch BestEnvelopeLag(const std::vector<double>& ref, const std::vector<double>& sig, long lo,
                         long hi, Normalisation normalisation) {
  const std::vector<double> r = Envelope(ref);
  const std::vector<double> s = Envelope(sig);
  double wholeXx = 0.0, wholeYy = 0.0;
  for (double v : r) wholeXx += v * v;
  for (double v : s) wholeYy += v * v;
  const bool whole = normalisation == Normalisation::kWholeSignals;
  if (whole && (wholeXx <= 0.0 || wholeYy <= 0.0)) return {};
  LagMatch best{0.0, kNoScore};
  for (long lag = lo; lag <= hi; ++lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    // Starting at -lag keeps k + lag from going negative: lag -3 starts at k = 3.
    for (long k = std::max(0L, -lag); k < long(r.size()) && k + lag < long(s.size()); ++k) {
      xy += r[k] * s[k + lag];
      xx += r[k] * r[k];
      yy += s[k + lag] * s[k + lag];
    }
    if (whole) {
      xx = wholeXx;
      yy = wholeYy;
    } else if (xx <= 0.0 || yy <= 0.0) {
      continue;
    }
    const double score = xy / std::sqrt(xx * yy);
    // The strict comparison keeps the smallest lag when scores tie.
    if (score > best.score) best = {double(lag), score};
  }
  if (best.score == kNoScore) return {};
  return best;
}

double Correlation(const std::vector<float>& x, const std::vector<float>& y, long lag,
                   std::size_t from, std::size_t to, Normalisation normalisation) {
  return CorrelationAt(x, y, lag, from, to, normalisation).value_or(0.0);
}

LagMatch BestSampleLag(const std::vector<float>& x, const std::vector<float>& y, std::size_t from,
                       std::size_t to, long lo, long hi, Normalisation normalisation, bool refine) {
  LagMatch best{double(lo), kNoScore};
  for (long lag = lo; lag <= hi; ++lag) {
    const std::optional<double> score = CorrelationAt(x, y, lag, from, to, normalisation);
    if (score && *score > best.score) best = {double(lag), *score};
  }
  if (best.score == kNoScore) return {double(lo), -1.0};
  const auto peak = long(best.lag);
  // A peak on the edge of the range stays a whole lag, because one neighbour was never searched.
  if (refine && peak > lo && peak < hi) {
    const double a = Correlation(x, y, peak - 1, from, to, normalisation);
    const double b = best.score;
    const double c = Correlation(x, y, peak + 1, from, to, normalisation);
    const double curve = a - 2.0 * b + c;
    // Moves towards the higher neighbour: a = 0.6, b = 0.9, c = 0.8 give curve -0.4 and a shift of
    // +0.25. The score stays that of the whole lag.
    if (curve < 0.0) best.lag += 0.5 * (a - c) / curve;
  }
  return best;
}

}  // namespace eval
