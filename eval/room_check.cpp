#include "eval/room_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <span>

#include "dsp/echo_canceller.h"
#include "dsp/frame_block.h"
#include "eval/synthetic_signals.h"
#include "platform/printable_text.h"

namespace eval {
namespace {

constexpr int kMsPerSecond = 1000;
constexpr int kFrameMs = dsp::kFrameDurationMs;
constexpr double kSilenceFloorDb = -120.0;
constexpr double kSilenceEnergy = 1e-12;  // kSilenceFloorDb as a mean square

// A microphone whose whole recording stays below this is muted or dead: a
// live one always hears its own noise well above it.
constexpr double kMicSilentDbfs = -90.0;
// The loopback carries the test call when it is louder than this and
// follows the test signal's rhythm at least this well.
constexpr double kLoopbackAudibleDbfs = -70.0;
constexpr double kLoopbackMinEnvelopeScore = 0.5;
// Playback latency the loopback may lag the test signal by.
constexpr int kMaxLoopbackLagMs = 2000;
// Longest echo path looked for, loudspeaker to microphone.
constexpr int kMaxEchoDelayMs = 1000;
// The envelope's lag is good to a frame or so; the sample search covers it.
constexpr int kFineSearchFrames = 2;
// The microphone holds an echo when it matches the loopback at least this
// well at the path's delay: unrelated sound stays far below it over a call.
constexpr double kEchoMinCorrelation = 0.1;
// Frames of the loopback count as the call when within this of its loudest.
constexpr double kCallRangeDb = 40.0;
// The canceller counts as settled this long after the echo's onset (or
// half-way through a shorter echo).
constexpr double kSettleS = 3.0;
// Clock offset: the delay read on stretches this long, kept when the
// stretch matches at least this well. The first stretch is searched for as
// far around the whole call's delay as this offset drifts over half the
// call, each next one as far around the last as it drifts over a stretch:
// wider than converters drift, and than a sound server's loopback that
// steers its latency by resampling. The margin covers the reading's own
// uncertainty.
constexpr double kDriftSegmentS = 1.0;
constexpr double kMaxClockOffsetPpm = 1000.0;
constexpr double kDriftMarginMs = 1.0;
constexpr double kDriftMinCorrelation = 0.5;
constexpr std::size_t kDriftMinSegments = 3;
constexpr double kPartsPerMillion = 1e6;
// Noise floor: the quietest stretch this long.
constexpr double kNoiseWindowS = 0.1;
// A microphone clipped when this many samples in a row reach this level.
constexpr float kClipLevel = 0.99f;
constexpr std::size_t kClipRunSamples = 3;
// Test call: level and fades.
constexpr float kTestCallRms = 0.1f;
constexpr double kTestCallFadeS = 0.3;

double Db(double meanSquare) {
  return std::max(kSilenceFloorDb, 10.0 * std::log10(meanSquare + kSilenceEnergy));
}

double MeanSquare(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += double(v) * double(v);
  return sum / double(x.size());
}

std::vector<double> FrameEnergies(const std::vector<float>& x, std::size_t frameLen) {
  std::vector<double> e(frameLen > 0 ? x.size() / frameLen : 0);
  for (std::size_t k = 0; k < e.size(); ++k)
    e[k] = MeanSquare(std::span(x).subspan(k * frameLen, frameLen));
  return e;
}

struct Match {
  long lag = 0;
  double score = 0.0;
};

// Lag in frames in [0, maxLag] at which sig's amplitude envelope best
// follows ref's (sig[k + lag] ~ ref[k]), with its normalized correlation.
Match BestEnvelopeLag(const std::vector<double>& ref, const std::vector<double>& sig, long maxLag) {
  auto envelope = [](const std::vector<double>& e) {
    std::vector<double> a(e.size());
    double mean = 0.0;
    for (std::size_t k = 0; k < e.size(); ++k) mean += a[k] = std::sqrt(e[k]);
    if (!a.empty()) mean /= double(a.size());
    for (double& v : a) v -= mean;
    return a;
  };
  const std::vector<double> r = envelope(ref);
  const std::vector<double> s = envelope(sig);
  Match best{0, -1.0};
  for (long lag = 0; lag <= maxLag; ++lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (long k = 0; k < long(r.size()) && k + lag < long(s.size()); ++k) {
      xy += r[k] * s[k + lag];
      xx += r[k] * r[k];
      yy += s[k + lag] * s[k + lag];
    }
    if (xx <= 0.0 || yy <= 0.0) continue;
    const double score = xy / std::sqrt(xx * yy);
    if (score > best.score) best = {lag, score};
  }
  return best;
}

// Normalized correlation of mic[n] with loop[n - lag] over mic's [from, to).
double Correlation(const std::vector<float>& mic, const std::vector<float>& loop, long lag,
                   std::size_t from, std::size_t to) {
  double xy = 0.0, xx = 0.0, yy = 0.0;
  const long lo = std::max(long(from), lag);
  const long hi = std::min(long(to), long(loop.size()) + lag);
  for (long n = lo; n < hi; ++n) {
    const double x = mic[std::size_t(n)];
    const double y = loop[std::size_t(n - lag)];
    xy += x * y;
    xx += x * x;
    yy += y * y;
  }
  return xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
}

struct FineMatch {
  double lag = 0.0;  // samples, with the peak's fraction
  double score = -1.0;
};

// The best sample lag in [lo, hi] over mic's [from, to), refined between
// samples by the parabola through the peak and its neighbours.
FineMatch BestSampleLag(const std::vector<float>& mic, const std::vector<float>& loop, long lo,
                        long hi, std::size_t from, std::size_t to) {
  lo = std::max(lo, 0L);
  std::vector<double> scores;
  for (long lag = lo; lag <= hi; ++lag) scores.push_back(Correlation(mic, loop, lag, from, to));
  if (scores.empty()) return {};
  const std::size_t k =
      std::size_t(std::max_element(scores.begin(), scores.end()) - scores.begin());
  FineMatch best{double(lo) + double(k), scores[k]};
  if (k > 0 && k + 1 < scores.size()) {
    const double a = scores[k - 1], b = scores[k], c = scores[k + 1];
    const double curve = a - 2.0 * b + c;
    if (curve < 0.0) best.lag += 0.5 * (a - c) / curve;
  }
  return best;
}

bool Clipped(const std::vector<float>& mic) {
  std::size_t run = 0;
  for (float v : mic) {
    run = std::fabs(v) >= kClipLevel ? run + 1 : 0;
    if (run >= kClipRunSamples) return true;
  }
  return false;
}

double QuietestDbfs(const std::vector<float>& mic, int rateHz) {
  const auto len = std::size_t(kNoiseWindowS * rateHz);
  if (len == 0 || mic.size() < len) return Db(MeanSquare(mic));
  double quietest = std::numeric_limits<double>::infinity();
  for (std::size_t at = 0; at + len <= mic.size(); at += len)
    quietest = std::min(quietest, MeanSquare(std::span(mic).subspan(at, len)));
  return Db(quietest);
}

// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= double(x.size());
  my /= double(y.size());
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  return sxx > 0.0 ? sxy / sxx : 0.0;
}

std::string Figure(const std::optional<double>& v, int decimals) {
  if (!v) return "null";
  char text[32];
  // A figure that rounds to zero reads as zero, never as minus zero.
  const double unit = std::pow(10.0, -decimals);
  const double shown = std::fabs(*v) < unit / 2.0 ? 0.0 : *v;
  std::snprintf(text, sizeof(text), "%.*f", decimals, shown);
  return text;
}

void Judge(RoomCheckResult& r) {
  char line[200];
  if (r.micSilent) {
    r.verdict = "The microphone is silent: is it muted?";
    r.exitStatus = kCheckSilent;
  } else if (!r.loopbackHeard) {
    r.verdict =
        "The loudspeaker's loopback did not carry the test call: the chosen loudspeaker is not "
        "the one playing.";
    r.exitStatus = kCheckSilent;
  } else if (!r.echoHeard) {
    r.verdict = "No echo reached the microphone: nothing to remove (a headset?)";
    r.exitStatus = kCheckRemovedWell;
  } else if (!r.echoRemovedDb) {
    r.verdict = "The echo did not last long enough to measure its removal: try a longer check.";
    r.exitStatus = kCheckRemovedPoorly;
  } else if (*r.echoRemovedDb >= kCheckTargetRemovalDb) {
    std::snprintf(line, sizeof(line), "Echo removed: %.0f dB. Quietlark works in this room.",
                  *r.echoRemovedDb);
    r.verdict = line;
    r.exitStatus = kCheckRemovedWell;
  } else {
    std::snprintf(line, sizeof(line), "Echo removed: only %.0f dB. Quietlark does not remove %s.",
                  *r.echoRemovedDb,
                  r.micClipped ? "this echo well: the microphone clips, turn its level down"
                               : "this room's echo well");
    r.verdict = line;
    r.exitStatus = kCheckRemovedPoorly;
  }
}

}  // namespace

RoomCheckResult AnalyseRoomCheck(const RoomCheckInput& input) {
  RoomCheckResult r;
  const std::size_t frameLen = dsp::FramesPerBlock(input.rateHz);
  r.micNoiseDbfs = QuietestDbfs(input.mic, input.rateHz);
  r.micClipped = Clipped(input.mic);
  r.micSilent = Db(MeanSquare(input.mic)) < kMicSilentDbfs;

  const std::vector<double> playedE = FrameEnergies(input.played, frameLen);
  const std::vector<double> loopE = FrameEnergies(input.loopback, frameLen);
  const std::vector<double> micE = FrameEnergies(input.mic, frameLen);
  const Match loopMatch = BestEnvelopeLag(playedE, loopE, kMaxLoopbackLagMs / kFrameMs);
  r.loopbackHeard = frameLen > 0 && Db(MeanSquare(input.loopback)) >= kLoopbackAudibleDbfs &&
                    loopMatch.score >= kLoopbackMinEnvelopeScore;

  if (!r.micSilent && r.loopbackHeard) {
    // The call's stretch on the loopback's time line.
    const double loudest = *std::max_element(loopE.begin(), loopE.end());
    const double threshold = loudest * std::pow(10.0, -kCallRangeDb / 10.0);
    std::size_t first = loopE.size(), last = 0;
    for (std::size_t k = 0; k < loopE.size(); ++k) {
      if (loopE[k] <= threshold) continue;
      first = std::min(first, k);
      last = k;
    }
    const std::size_t callFrom = first * frameLen;
    const std::size_t callTo = (last + 1) * frameLen;

    const Match coarse = BestEnvelopeLag(loopE, micE, kMaxEchoDelayMs / kFrameMs);
    const long centre = coarse.lag * long(frameLen);
    const long search = long(frameLen) * kFineSearchFrames;
    const std::size_t micFrom = std::min(input.mic.size(), callFrom + std::size_t(centre));
    const std::size_t micTo = std::min(input.mic.size(), callTo + std::size_t(centre));
    const FineMatch fine =
        BestSampleLag(input.mic, input.loopback, centre - search, centre + search, micFrom, micTo);
    r.echoHeard = fine.score >= kEchoMinCorrelation;
    if (r.echoHeard) {
      const auto lag = long(std::lround(fine.lag));
      r.echoDelayMs = fine.lag * kMsPerSecond / double(input.rateHz);
      // The echo's level: the loopback scaled by the path's gain.
      double xy = 0.0, yy = 0.0;
      for (std::size_t n = callFrom; n < callTo && n + std::size_t(lag) < input.mic.size(); ++n) {
        xy += double(input.mic[n + std::size_t(lag)]) * double(input.loopback[n]);
        yy += double(input.loopback[n]) * double(input.loopback[n]);
      }
      const double gain = yy > 0.0 ? xy / yy : 0.0;
      r.echoLevelDb = Db(gain * gain * yy / double(callTo - callFrom));

      const double echoS = double(callTo - callFrom) / double(input.rateHz);
      EchoMeasurementInput m;
      m.rateHz = input.rateHz;
      m.before = input.mic;
      m.after = input.cleaned;
      m.farSource = input.loopback;
      m.nearSource.assign(input.mic.size(), 0.0f);
      m.maxAfterLagS = 0.0;
      m.steadyFromS = std::min(kSettleS, echoS / 2.0);
      m.targetErleDb = kCheckTargetRemovalDb;
      const EchoMeasurement measured = MeasureEcho(m);
      if (measured.ok && std::isfinite(measured.steadyErleDb))
        r.echoRemovedDb = measured.steadyErleDb;
      if (measured.ok && measured.timeToTargetS >= 0.0) r.timeToTargetS = measured.timeToTargetS;
      r.windows = measured.windows;

      // The clock offset: how the delay drifts from stretch to stretch.
      const auto segLen = std::size_t(kDriftSegmentS * input.rateHz);
      const auto margin = long(kDriftMarginMs * input.rateHz / kMsPerSecond);
      const auto perSegment =
          long(std::ceil(kMaxClockOffsetPpm / kPartsPerMillion * double(segLen)));
      long around = lag;
      long width =
          long(kMaxClockOffsetPpm / kPartsPerMillion * double(micTo - micFrom) / 2.0) + margin;
      std::vector<double> at, lags;
      for (std::size_t from = micFrom; segLen > 0 && from + segLen <= micTo; from += segLen) {
        const FineMatch seg = BestSampleLag(input.mic, input.loopback, around - width,
                                            around + width, from, from + segLen);
        if (seg.score < kDriftMinCorrelation) {
          width += perSegment;
          continue;
        }
        at.push_back(double(from) + double(segLen) / 2.0);
        lags.push_back(seg.lag);
        around = long(std::lround(seg.lag));
        width = perSegment + margin;
      }
      if (at.size() >= kDriftMinSegments &&
          at.back() - at.front() >= kCheckMinDriftSpanS * input.rateHz)
        r.clockOffsetPpm = Slope(at, lags) * kPartsPerMillion;
    }
  }
  Judge(r);
  return r;
}

std::vector<float> TestCallSignal(int rateHz, double seconds, std::uint64_t seed) {
  const auto frames = std::size_t(std::max(0.0, seconds) * rateHz);
  std::vector<float> x = SpeechLikeNoise(rateHz, frames, seed, kTestCallRms);
  const auto fade = std::min(frames / 2, std::size_t(kTestCallFadeS * rateHz));
  for (std::size_t n = 0; n < fade; ++n) {
    const auto gain = float(0.5 - 0.5 * std::cos(std::numbers::pi * double(n) / double(fade)));
    x[n] *= gain;
    x[frames - 1 - n] *= gain;
  }
  return x;
}

std::vector<float> CleanWithCanceller(const std::vector<float>& mic,
                                      const std::vector<float>& loopback, int rateHz) {
  dsp::EchoCanceller canceller;
  if (!canceller.Configure(rateHz, 1, rateHz, 1, rateHz, 1)) return {};
  const std::size_t block = dsp::FramesPerBlock(rateHz);
  std::vector<float> out(mic.size(), 0.0f);
  std::vector<float> reference(block, 0.0f);
  for (std::size_t at = 0; block > 0 && at + block <= mic.size(); at += block) {
    for (std::size_t k = 0; k < block; ++k)
      reference[k] = at + k < loopback.size() ? loopback[at + k] : 0.0f;
    canceller.ProcessFrame(std::span(mic).subspan(at, block), reference,
                           std::span(out).subspan(at, block), canceller.currentDelayMs);
  }
  return out;
}

std::string RoomCheckJson(const RoomCheckResult& r) {
  std::string json = "{";
  json += "\"echo_delay_ms\":" + Figure(r.echoDelayMs, 1);
  json += ",\"echo_level_db\":" + Figure(r.echoLevelDb, 1);
  json += ",\"echo_removed_db\":" + Figure(r.echoRemovedDb, 1);
  json += ",\"time_to_20db_s\":" + Figure(r.timeToTargetS, 2);
  json += ",\"clock_offset_ppm\":" + Figure(r.clockOffsetPpm, 1);
  json += ",\"mic_noise_dbfs\":" + Figure(r.micNoiseDbfs, 1);
  json += std::string(",\"mic_clipped\":") + (r.micClipped ? "true" : "false");
  json += std::string(",\"loopback_heard\":") + (r.loopbackHeard ? "true" : "false");
  json += ",\"verdict\":" + platform::JsonStringText(r.verdict) + "}";
  return json;
}

std::string RoomCheckText(const RoomCheckResult& r) {
  std::string text;
  text += r.loopbackHeard ? "The loudspeaker's loopback carried the test call.\n"
                          : "The loudspeaker's loopback did not carry the test call.\n";
  if (r.echoHeard) {
    text += "Echo path: " + Figure(r.echoDelayMs, 1) + " ms from the loudspeaker to the " +
            "microphone, heard there at " + Figure(r.echoLevelDb, 1) + " dBFS.\n";
    text += r.echoRemovedDb ? "Echo removed once settled: " + Figure(r.echoRemovedDb, 1) + " dB; "
                            : "Echo removed once settled: not measured; ";
    text += r.timeToTargetS ? Figure(r.timeToTargetS, 1) + " s to reach " +
                                  Figure(kCheckTargetRemovalDb, 0) + " dB.\n"
                            : "it never reached " + Figure(kCheckTargetRemovalDb, 0) + " dB.\n";
    text +=
        r.clockOffsetPpm
            ? "Clock offset between microphone and loudspeaker: " + Figure(r.clockOffsetPpm, 0) +
                  " ppm.\n"
            : "Clock offset between microphone and loudspeaker: the call was too short to "
              "tell.\n";
  } else if (!r.micSilent && r.loopbackHeard) {
    text += "No echo of the test call reached the microphone.\n";
  }
  text += "Microphone noise floor: " + Figure(r.micNoiseDbfs, 1) + " dBFS; " +
          (r.micClipped ? "it clipped.\n" : "it did not clip.\n");
  text += r.verdict + "\n";
  return text;
}

}  // namespace eval
