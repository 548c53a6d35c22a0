#include "eval/echo_measurement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "dsp/frame_block.h"
#include "eval/signal_analysis.h"

namespace eval {
namespace {

// Energies are measured over the program's own blocks.
constexpr int kBlockMs = dsp::kBlockDurationMs;
constexpr int kBlocksPerWindow = 10;
constexpr double kWindowS = kBlockMs * kBlocksPerWindow / 1000.0;
// A talker talks in a block whose energy is at most this far below the
// talker's loudest block.
constexpr double kActivityRangeDb = 40.0;
// Talk this close to the other talker's makes a window double talk: covers
// the uncertainty of the alignment of the sources.
constexpr int kGuardWindows = 2;
// Windows over which the time-to-target reduction is judged.
constexpr int kConvergenceWindows = 5;
// ... and must then hold for this long of far-end-only talk.
constexpr double kTargetHoldS = 2.0;
// Latency readings: stretches of near-end-only talk this long, every few
// windows, searched this far around the coarse lag, kept when the output
// resembles the microphone at least this well.
constexpr int kLatencyPadWindows = 1;
constexpr int kLatencyStepWindows = 2;
constexpr int kLatencySearchBlocks = 2;
constexpr double kLatencyMinCorrelation = 0.5;
// Mean square below which a recording holds nothing audible.
constexpr double kInaudibleEnergy = 1e-10;
// Mean square of the microphone above which it holds sound (about fifty
// decibels below full scale), for telling a dropout from a pause.
constexpr double kSoundEnergy = 1e-5;

// kUncarriedBlockDbfs as a block's mean square.
const double kUncarriedBlockEnergy = std::pow(10.0, kUncarriedBlockDbfs / 10.0);

std::vector<bool> Widen(const std::vector<bool>& active, int by) {
  std::vector<bool> wide(active.size(), false);
  for (std::size_t w = 0; w < active.size(); ++w) {
    if (!active[w]) continue;
    const std::size_t from = w >= std::size_t(by) ? w - by : 0;
    for (std::size_t v = from; v <= w + by && v < active.size(); ++v) wide[v] = true;
  }
  return wide;
}

// Energy of after[n + lag] over n in [from, to); samples outside count as silence.
double ShiftedEnergy(const std::vector<float>& x, long lag, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t n = from; n < to; ++n) {
    const long m = long(n) + lag;
    if (m >= 0 && m < long(x.size())) sum += double(x[m]) * double(x[m]);
  }
  return sum;
}

// Runs of exact zeros in `after` longer than the shortest dropout, over
// near-end talk that the microphone (moved by the path's delay) holds as
// sound.
void CountDropouts(const EchoMeasurementInput& input, long pathLagSamples,
                   const std::vector<bool>& nearTalks, const std::vector<bool>& farTalks,
                   std::size_t windowLen, EchoMeasurement& m) {
  const auto minRun = std::size_t(std::lround(kDropoutMinMs * input.rateHz / 1000.0));
  auto judge = [&](std::size_t start, std::size_t end) {
    if (end - start <= minRun) return;
    const long from = long(start) - pathLagSamples;
    const long to = long(end) - pathLagSamples;
    if (from < 0 || to > long(input.before.size())) return;
    const std::size_t w = std::size_t(from + to) / 2 / windowLen;
    if (w >= nearTalks.size() || !nearTalks[w]) return;
    double sum = 0.0;
    for (long n = from; n < to; ++n) sum += double(input.before[n]) * double(input.before[n]);
    if (sum / double(to - from) < kSoundEnergy) return;
    ++m.dropoutsInSpeech;
    if (farTalks[w]) ++m.dropoutsWhileBothTalk;
    m.longestDropoutMs =
        std::max(m.longestDropoutMs, double(end - start) * 1000.0 / double(input.rateHz));
  };
  std::size_t runStart = 0;
  bool inRun = false;
  for (std::size_t n = 0; n < input.after.size(); ++n) {
    if (input.after[n] == 0.0f) {
      if (!inRun) runStart = n;
      inRun = true;
    } else if (inRun) {
      judge(runStart, n);
      inRun = false;
    }
  }
  if (inRun) judge(runStart, input.after.size());
}

// Per block of the microphone's time line: does this source (moved by
// lagBlocks) talk in it?
std::vector<bool> BlockActivity(const std::vector<double>& sourceEnergies, long lagBlocks,
                                std::size_t blocks) {
  const double loudest = sourceEnergies.empty()
                             ? 0.0
                             : *std::max_element(sourceEnergies.begin(), sourceEnergies.end());
  const double threshold = loudest * std::pow(10.0, -kActivityRangeDb / 10.0);
  std::vector<bool> active(blocks, false);
  for (std::size_t k = 0; k < sourceEnergies.size(); ++k) {
    const long block = long(k) + lagBlocks;
    if (loudest > 0.0 && sourceEnergies[k] > threshold && block >= 0 && block < long(blocks))
      active[std::size_t(block)] = true;
  }
  return active;
}

// Per window: does this source's talk (moved by lagBlocks) fall into it?
std::vector<bool> Activity(const std::vector<double>& sourceEnergies, long lagBlocks,
                           std::size_t windows) {
  const std::vector<bool> blocks =
      BlockActivity(sourceEnergies, lagBlocks, windows * kBlocksPerWindow);
  std::vector<bool> active(windows, false);
  for (std::size_t k = 0; k < blocks.size(); ++k)
    if (blocks[k]) active[k / kBlocksPerWindow] = true;
  return active;
}

// The blocks where both sources talk, and those of them whose output
// block lies below what coding carries.
void MeasureDoubleTalkSilence(const EchoMeasurementInput& input, const std::vector<double>& farE,
                              long farLag, const std::vector<double>& nearE, long nearLag,
                              long pathLagSamples, std::size_t blockFrames, EchoMeasurement& m) {
  const std::size_t blocks = input.before.size() / blockFrames;
  const std::vector<bool> far = BlockActivity(farE, farLag, blocks);
  const std::vector<bool> near = BlockActivity(nearE, nearLag, blocks);
  std::size_t both = 0, silent = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    const long from = long(k * blockFrames) + pathLagSamples;
    // Only blocks whose output the recording holds whole.
    if (!far[k] || !near[k] || from < 0 || from + long(blockFrames) > long(input.after.size()))
      continue;
    ++both;
    const double energy =
        ShiftedEnergy(input.after, pathLagSamples, k * blockFrames, (k + 1) * blockFrames) /
        double(blockFrames);
    if (energy < kUncarriedBlockEnergy) ++silent;
  }
  const double blockS = double(blockFrames) / double(input.rateHz);
  m.doubleTalkS = both > 0 ? double(both) * blockS : std::numeric_limits<double>::quiet_NaN();
  m.doubleTalkSilentS =
      both > 0 ? double(silent) * blockS : std::numeric_limits<double>::quiet_NaN();
}

// What the measurement works out step by step, on the microphone's time
// line.
struct Analysis {
  explicit Analysis(const EchoMeasurementInput& in) : input(in) {}
  const EchoMeasurementInput& input;
  std::size_t blockFrames = 0;
  std::size_t windowLen = 0;
  std::size_t windows = 0;
  std::vector<double> beforeE, afterE, farE, nearE;  // per block
  long farLag = 0, nearLag = 0;                      // blocks from each source to the microphone
  long coarseLag = 0;                                // blocks from the microphone to the output
  std::vector<bool> farRaw, nearRaw, farWide, nearWide;  // per window
  long pathLagSamples = 0;
  std::vector<double> beforeW, afterW;  // per window, the output moved back by the path

  bool FarOnly(std::size_t w) const { return farRaw[w] && !nearWide[w]; }
  bool NearOnly(std::size_t w) const { return nearRaw[w] && !farWide[w]; }
};

// Why the input cannot be measured, or nothing.
std::string InputProblem(const EchoMeasurementInput& input) {
  if (input.rateHz < kMeasureMinRateHz || input.rateHz > kMeasureMaxRateHz) {
    return "the sample rate " + std::to_string(input.rateHz) + " Hz is not one from " +
           std::to_string(kMeasureMinRateHz) + " to " + std::to_string(kMeasureMaxRateHz) + " Hz";
  }
  const auto maxFrames = static_cast<std::size_t>(kMaxMeasuredSeconds * input.rateHz);
  if (std::max({input.before.size(), input.after.size(), input.farSource.size(),
                input.nearSource.size()}) > maxFrames) {
    return "the recordings are longer than the " +
           std::to_string(static_cast<int>(kMaxMeasuredSeconds)) + " s measured at most";
  }
  const std::size_t blockFrames = dsp::FramesPerBlock(input.rateHz);
  const std::size_t windowLen = blockFrames * kBlocksPerWindow;
  if (input.before.size() < windowLen * 2 * kGuardWindows || input.after.empty() ||
      input.farSource.size() < blockFrames || input.nearSource.size() < blockFrames) {
    return "the recordings or the talkers' signals are too short to measure";
  }
  return {};
}

// Where each talker's signal sits in the microphone recording, where the
// microphone sits in the output, and in which windows each talks.
void LocateTalkers(Analysis& a, EchoMeasurement& m) {
  const EchoMeasurementInput& input = a.input;
  a.beforeE = BlockEnergies(input.before, a.blockFrames);
  a.afterE = BlockEnergies(input.after, a.blockFrames);
  a.farE = BlockEnergies(input.farSource, a.blockFrames);
  a.nearE = BlockEnergies(input.nearSource, a.blockFrames);
  const long beforeBlocks = long(a.beforeE.size());
  a.farLag = long(
      BestEnvelopeLag(a.farE, a.beforeE, 0, beforeBlocks - 1, Normalisation::kWholeSignals).lag);
  a.nearLag = long(
      BestEnvelopeLag(a.nearE, a.beforeE, 0, beforeBlocks - 1, Normalisation::kWholeSignals).lag);
  const long maxLagBlocks = long(input.maxAfterLagS * 1000.0 / kBlockMs);
  a.coarseLag = long(BestEnvelopeLag(a.beforeE, a.afterE, input.afterMayLead ? -maxLagBlocks : 0,
                                     maxLagBlocks, Normalisation::kWholeSignals)
                         .lag);
  m.pathLagMs = double(a.coarseLag * kBlockMs);

  a.windows = a.beforeE.size() / kBlocksPerWindow;
  a.farRaw = Activity(a.farE, a.farLag, a.windows);
  a.nearRaw = Activity(a.nearE, a.nearLag, a.windows);
  a.farWide = Widen(a.farRaw, kGuardWindows);
  a.nearWide = Widen(a.nearRaw, kGuardWindows);
}

// The path's latency, measured on the near-end talker alone; the coarse lag
// where the near end never talks alone.
void MeasureLatency(Analysis& a, EchoMeasurement& m) {
  const EchoMeasurementInput& input = a.input;
  std::vector<double> latenciesMs;
  const long searchSamples = long(a.blockFrames) * kLatencySearchBlocks;
  const long coarseSamples = a.coarseLag * long(a.blockFrames);
  for (std::size_t w = kLatencyPadWindows; w + kLatencyPadWindows < a.windows;
       w += kLatencyStepWindows) {
    bool quiet = true;
    for (std::size_t v = w - kLatencyPadWindows; v <= w + kLatencyPadWindows; ++v)
      quiet = quiet && a.NearOnly(v);
    if (!quiet) continue;
    const auto [lag, score] =
        BestSampleLag(input.before, input.after, (w - kLatencyPadWindows) * a.windowLen,
                      (w + kLatencyPadWindows + 1) * a.windowLen, coarseSamples - searchSamples,
                      coarseSamples + searchSamples, Normalisation::kWholeSignals,
                      /*refine=*/false);
    if (score >= kLatencyMinCorrelation)
      latenciesMs.push_back(double(lag) * 1000.0 / double(input.rateHz));
  }
  m.latencyReadings = latenciesMs.size();
  a.pathLagSamples = coarseSamples;
  if (!latenciesMs.empty()) {
    std::sort(latenciesMs.begin(), latenciesMs.end());
    m.latencyMedianMs = latenciesMs[latenciesMs.size() / 2];
    a.pathLagSamples = long(std::lround(m.latencyMedianMs * input.rateHz / 1000.0));
  } else {
    m.latencyMedianMs = std::numeric_limits<double>::quiet_NaN();
  }
}

// Levels per window, the output moved back by the path's delay, and where
// the echo begins. False when the far end is not heard at all.
bool MeasureWindows(Analysis& a, EchoMeasurement& m) {
  const EchoMeasurementInput& input = a.input;
  m.windows.resize(a.windows);
  a.beforeW.assign(a.windows, 0.0);
  a.afterW.assign(a.windows, 0.0);
  bool onsetFound = false;
  for (std::size_t w = 0; w < a.windows; ++w) {
    a.beforeW[w] = ShiftedEnergy(input.before, 0, w * a.windowLen, (w + 1) * a.windowLen);
    a.afterW[w] =
        ShiftedEnergy(input.after, a.pathLagSamples, w * a.windowLen, (w + 1) * a.windowLen);
    EchoWindow& win = m.windows[w];
    win.startS = double(w) * kWindowS;
    win.beforeDb = Db(a.beforeW[w] / double(a.windowLen));
    win.afterDb = Db(a.afterW[w] / double(a.windowLen));
    win.farTalks = a.farRaw[w];
    win.nearTalks = a.nearWide[w];
    if (!onsetFound && a.farRaw[w]) {
      onsetFound = true;
      m.echoOnsetS = win.startS;
    }
  }
  double farHeard = 0.0;
  for (std::size_t w = 0; w < a.windows; ++w)
    if (a.farRaw[w]) farHeard += a.beforeW[w];
  return onsetFound && farHeard / double(a.windowLen) >= kInaudibleEnergy;
}

// The near-end source's energy per window of the microphone's time line.
std::vector<double> NearSourcePerWindow(const Analysis& a) {
  std::vector<double> nearSourceW(a.windows, 0.0);
  for (std::size_t k = 0; k < a.nearE.size(); ++k) {
    const long block = long(k) + a.nearLag;
    if (block < 0) continue;
    const std::size_t w = std::size_t(block) / kBlocksPerWindow;
    if (w < a.windows) nearSourceW[w] += a.nearE[k] * double(a.blockFrames);
  }
  return nearSourceW;
}

// From the reduction over the latest few far-end-only windows, at each such
// window (its end in seconds, dB): the first time after which it holds the
// target for kTargetHoldS, from the echo's onset; -1 when it never does.
// Reached when the reduction holds for a while, not when an early
// suppression happens to touch the target once.
double TimeToTarget(const std::vector<std::pair<double, double>>& rolling, double onsetS,
                    double targetDb) {
  for (std::size_t i = 0; i < rolling.size(); ++i) {
    bool holds = true;
    std::size_t j = i;
    for (; j < rolling.size() && rolling[j].first <= rolling[i].first + kTargetHoldS; ++j)
      holds = holds && rolling[j].second >= targetDb;
    if (holds && j < rolling.size()) return rolling[i].first - onsetS;
  }
  return -1.0;
}

// The echo removed once steady, the time to the target, and the near end's
// change alone and while both talk.
void MeasureLevels(const Analysis& a, EchoMeasurement& m) {
  const std::vector<double> nearSourceW = NearSourcePerWindow(a);
  double steadyBefore = 0.0, steadyAfter = 0.0;
  double nearBefore = 0.0, nearAfter = 0.0, nearSourceAlone = 0.0;
  double doubleTalkAfter = 0.0, doubleTalkNearSource = 0.0;
  std::vector<std::pair<double, double>> rolling;  // end of window (s), dB
  std::vector<std::size_t> recent;
  for (std::size_t w = 0; w < a.windows; ++w) {
    if (a.NearOnly(w)) {
      nearBefore += a.beforeW[w];
      nearAfter += a.afterW[w];
      nearSourceAlone += nearSourceW[w];
    }
    if (a.farRaw[w] && a.nearRaw[w]) {
      doubleTalkAfter += a.afterW[w];
      doubleTalkNearSource += nearSourceW[w];
    }
    if (!a.FarOnly(w)) continue;
    if (m.windows[w].startS >= m.echoOnsetS + a.input.steadyFromS) {
      steadyBefore += a.beforeW[w];
      steadyAfter += a.afterW[w];
    }
    recent.push_back(w);
    if (recent.size() > std::size_t(kConvergenceWindows)) recent.erase(recent.begin());
    if (recent.size() < std::size_t(kConvergenceWindows)) continue;
    double b = 0.0, after = 0.0;
    for (std::size_t v : recent) {
      b += a.beforeW[v];
      after += a.afterW[v];
    }
    rolling.emplace_back(m.windows[w].startS + kWindowS, Db(b / (after + kSilenceEnergy)));
  }
  m.timeToTargetS = TimeToTarget(rolling, m.echoOnsetS, a.input.targetErleDb);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  m.steadyErleDb = steadyBefore > 0.0 ? Db(steadyBefore / (steadyAfter + kSilenceEnergy)) : kNaN;
  m.nearChangeDb = nearBefore > 0.0 ? Db(nearAfter / nearBefore) : kNaN;
  // How strongly the microphone hears the near-end source, from where the
  // near end talks alone.
  const double nearGain = nearSourceAlone > 0.0 ? nearBefore / nearSourceAlone : 0.0;
  m.doubleTalkNearChangeDb = nearGain > 0.0 && doubleTalkNearSource > 0.0
                                 ? Db(doubleTalkAfter / (nearGain * doubleTalkNearSource))
                                 : kNaN;
}

}  // namespace

EchoMeasurement MeasureEcho(const EchoMeasurementInput& input) {
  EchoMeasurement m;
  m.windowS = kWindowS;
  m.error = InputProblem(input);
  if (!m.error.empty()) return m;
  Analysis a(input);
  a.blockFrames = dsp::FramesPerBlock(input.rateHz);
  a.windowLen = a.blockFrames * kBlocksPerWindow;
  LocateTalkers(a, m);
  MeasureLatency(a, m);
  if (!MeasureWindows(a, m)) {
    m.error = "the far end is not heard in the microphone recording";
    return m;
  }
  MeasureLevels(a, m);
  CountDropouts(input, a.pathLagSamples, a.nearRaw, a.farRaw, a.windowLen, m);
  MeasureDoubleTalkSilence(input, a.farE, a.farLag, a.nearE, a.nearLag, a.pathLagSamples,
                           a.blockFrames, m);
  m.ok = true;
  return m;
}

}  // namespace eval
