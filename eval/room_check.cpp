#include "eval/room_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <span>

#include "dsp/echo_canceller.h"
#include "dsp/frame_block.h"
#include "eval/signal_analysis.h"
#include "eval/synthetic_signals.h"
#include "platform/printable_text.h"

namespace eval {
namespace {

constexpr int kMsPerSecond = 1000;
constexpr int kBlockMs = dsp::kBlockDurationMs;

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
// The envelope's lag is good to a block or so; the sample search covers it.
constexpr int kFineSearchBlocks = 2;
// The microphone holds an echo when it matches the loopback at least this
// well at the path's delay: unrelated sound stays far below it over a call.
constexpr double kEchoMinCorrelation = 0.1;
// Blocks of the loopback count as the call when within this of its loudest.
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

// The lag in [lo, hi] samples (at least 0: the microphone hears the
// loopback after it plays) at which mic[n] best follows loop[n - lag] over
// the microphone's [from, to), between samples.
LagMatch BestEchoLag(const std::vector<float>& mic, const std::vector<float>& loop, long lo,
                     long hi, std::size_t from, std::size_t to) {
  // Searched as loop's lag behind the microphone, the other way round.
  LagMatch match = BestSampleLag(mic, loop, from, to, -hi, -std::max(lo, 0L),
                                 Normalisation::kOverlap, /*refine=*/true);
  match.lag = -match.lag;
  return match;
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

// Where the test call sounds, in samples of the loopback's time line: from
// the first to the last block within kCallRangeDb of the loudest.
struct CallStretch {
  std::size_t from = 0;
  std::size_t to = 0;
};

CallStretch FindCall(const std::vector<double>& loopE, std::size_t blockFrames) {
  const double loudest = *std::max_element(loopE.begin(), loopE.end());
  const double threshold = loudest * std::pow(10.0, -kCallRangeDb / 10.0);
  std::size_t first = loopE.size(), last = 0;
  for (std::size_t k = 0; k < loopE.size(); ++k) {
    if (loopE[k] <= threshold) continue;
    first = std::min(first, k);
    last = k;
  }
  return {first * blockFrames, (last + 1) * blockFrames};
}

// The echo's path: its delay in samples (with a fraction) and the stretch
// of the microphone's recording that holds the call's echo.
struct EchoPath {
  double lag = 0.0;
  double score = -1.0;
  std::size_t micFrom = 0;
  std::size_t micTo = 0;
};

// First by the blocks' envelopes, then sample by sample around that lag.
EchoPath FindEchoPath(const RoomCheckInput& input, const std::vector<double>& loopE,
                      const std::vector<double>& micE, const CallStretch& call,
                      std::size_t blockFrames) {
  const LagMatch coarse =
      BestEnvelopeLag(loopE, micE, 0, kMaxEchoDelayMs / kBlockMs, Normalisation::kOverlap);
  const long centre = long(coarse.lag) * long(blockFrames);
  const long search = long(blockFrames) * kFineSearchBlocks;
  EchoPath path;
  path.micFrom = std::min(input.mic.size(), call.from + std::size_t(centre));
  path.micTo = std::min(input.mic.size(), call.to + std::size_t(centre));
  const LagMatch fine = BestEchoLag(input.mic, input.loopback, centre - search, centre + search,
                                    path.micFrom, path.micTo);
  path.lag = fine.lag;
  path.score = fine.score;
  return path;
}

// The echo's level: the loopback over the call, scaled by the path's gain.
double EchoLevelDb(const RoomCheckInput& input, const CallStretch& call, long lag) {
  double xy = 0.0, yy = 0.0;
  for (std::size_t n = call.from; n < call.to && n + std::size_t(lag) < input.mic.size(); ++n) {
    xy += double(input.mic[n + std::size_t(lag)]) * double(input.loopback[n]);
    yy += double(input.loopback[n]) * double(input.loopback[n]);
  }
  const double gain = yy > 0.0 ? xy / yy : 0.0;
  return Db(gain * gain * yy / double(call.to - call.from));
}

// The echo removed once the canceller has settled, and how soon it reached
// the target, by the echo measurement with the loopback as the far end and
// no near end.
void MeasureRemoval(const RoomCheckInput& input, const CallStretch& call, RoomCheckResult& r) {
  const double echoS = double(call.to - call.from) / double(input.rateHz);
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
  if (measured.ok && std::isfinite(measured.steadyErleDb)) r.echoRemovedDb = measured.steadyErleDb;
  if (measured.ok && measured.timeToTargetS >= 0.0) r.timeToTargetS = measured.timeToTargetS;
  r.windows = measured.windows;
}

// The clock offset: how the echo's delay drifts from stretch to stretch of
// the call, each stretch searched around the one before.
std::optional<double> ClockOffsetPpm(const RoomCheckInput& input, const EchoPath& path, long lag) {
  const auto segLen = std::size_t(kDriftSegmentS * input.rateHz);
  const auto margin = long(kDriftMarginMs * input.rateHz / kMsPerSecond);
  const auto perSegment = long(std::ceil(kMaxClockOffsetPpm / kPartsPerMillion * double(segLen)));
  long around = lag;
  long width =
      long(kMaxClockOffsetPpm / kPartsPerMillion * double(path.micTo - path.micFrom) / 2.0) +
      margin;
  std::vector<double> at, lags;
  for (std::size_t from = path.micFrom; segLen > 0 && from + segLen <= path.micTo; from += segLen) {
    const LagMatch seg =
        BestEchoLag(input.mic, input.loopback, around - width, around + width, from, from + segLen);
    if (seg.score < kDriftMinCorrelation) {
      width += perSegment;
      continue;
    }
    at.push_back(double(from) + double(segLen) / 2.0);
    lags.push_back(seg.lag);
    around = long(std::lround(seg.lag));
    width = perSegment + margin;
  }
  if (at.size() < kDriftMinSegments || at.back() - at.front() < kCheckMinDriftSpanS * input.rateHz)
    return std::nullopt;
  return Slope(at, lags) * kPartsPerMillion;
}

}  // namespace

RoomCheckResult AnalyseRoomCheck(const RoomCheckInput& input) {
  RoomCheckResult r;
  const std::size_t blockFrames = dsp::FramesPerBlock(input.rateHz);
  r.micNoiseDbfs = QuietestDbfs(input.mic, input.rateHz);
  r.micClipped = Clipped(input.mic);
  r.micSilent = Db(MeanSquare(input.mic)) < kMicSilentDbfs;

  const std::vector<double> playedE = BlockEnergies(input.played, blockFrames);
  const std::vector<double> loopE = BlockEnergies(input.loopback, blockFrames);
  const std::vector<double> micE = BlockEnergies(input.mic, blockFrames);
  const LagMatch loopMatch =
      BestEnvelopeLag(playedE, loopE, 0, kMaxLoopbackLagMs / kBlockMs, Normalisation::kOverlap);
  r.loopbackHeard = blockFrames > 0 && Db(MeanSquare(input.loopback)) >= kLoopbackAudibleDbfs &&
                    loopMatch.score >= kLoopbackMinEnvelopeScore;

  if (!r.micSilent && r.loopbackHeard) {
    const CallStretch call = FindCall(loopE, blockFrames);
    const EchoPath path = FindEchoPath(input, loopE, micE, call, blockFrames);
    r.echoHeard = path.score >= kEchoMinCorrelation;
    if (r.echoHeard) {
      const auto lag = long(std::lround(path.lag));
      r.echoDelayMs = path.lag * kMsPerSecond / double(input.rateHz);
      r.echoLevelDb = EchoLevelDb(input, call, lag);
      MeasureRemoval(input, call, r);
      r.clockOffsetPpm = ClockOffsetPpm(input, path, lag);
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
  namespace k = check_json;
  std::string json;
  auto field = [&json](std::string_view key, const std::string& value) {
    json += json.empty() ? "{\"" : ",\"";
    json += key;
    json += "\":" + value;
  };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  field(k::kEchoDelayMs, Figure(r.echoDelayMs, 1));
  field(k::kEchoLevelDb, Figure(r.echoLevelDb, 1));
  field(k::kEchoRemovedDb, Figure(r.echoRemovedDb, 1));
  field(k::kTimeToTargetS, Figure(r.timeToTargetS, 2));
  field(k::kClockOffsetPpm, Figure(r.clockOffsetPpm, 1));
  field(k::kMicNoiseDbfs, Figure(r.micNoiseDbfs, 1));
  field(k::kMicClipped, flag(r.micClipped));
  field(k::kLoopbackHeard, flag(r.loopbackHeard));
  field(k::kVerdict, platform::JsonStringText(r.verdict));
  return json + "}";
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
