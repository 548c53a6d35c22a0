// quietlark-echo-report: how much echo a canceller removed from a recorded
// conversation, and what it did to the near-end talker.
//
//   quietlark-echo-report --far FAR.wav --near NEAR.wav --tap TAP.wav [options]
//   quietlark-echo-report --far FAR.wav --near NEAR.wav --before MIC.wav --after OUT.wav
//
// FAR and NEAR are what the loudspeaker played and what the near-end talker
// said. TAP is one recording with the microphone on the left and the
// canceller's output on the right, on one clock; MIC and OUT are two
// recordings started separately (the output may then lead or lag).
// Prints one "name value" line per figure; --windows FILE also writes the
// levels per window as tab-separated columns for plotting.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "eval/echo_measurement.h"
#include "eval/wav_file.h"
#include "platform/printable_text.h"

namespace {

constexpr std::size_t kReadChunkFrames = 4096;
// Recordings of calls: a tap has two channels, a source file seldom more.
constexpr std::size_t kMaxChannels = 8;

// A whole recording in memory, one vector per channel. ReadSound adds one sample to each channel
// per frame, so the channels have equal lengths.
struct Sound {
  int rateHz = 0;
  std::vector<std::vector<float>> channels;
};

// The whole file, each channel on its own. A header may claim any length,
// so nothing is set aside for what it claims: the channels grow with what
// is read, and a file longer than the measurement takes, by its header or
// by what it holds, is refused.
bool ReadSound(const std::string& path, Sound* sound, std::string* error) {
  const std::unique_ptr<eval::WavFileSource> file = eval::WavFileSource::Open(path, error);
  if (!file) return false;
  const std::string shown = platform::PrintableText(path);
  const auto rateHz = static_cast<int>(file->RateHz());
  if (rateHz < eval::kMeasureMinRateHz || rateHz > eval::kMeasureMaxRateHz) {
    *error = shown + ": sample rate " + std::to_string(rateHz) + " Hz; " +
             std::to_string(eval::kMeasureMinRateHz) + " to " +
             std::to_string(eval::kMeasureMaxRateHz) + " Hz are supported";
    return false;
  }
  const auto maxFrames = static_cast<std::uint64_t>(eval::kMaxMeasuredSeconds * rateHz);
  const std::uint64_t claimed = file->LengthFrames().value_or(0);
  if (claimed > maxFrames) {
    *error = shown + ": " + std::to_string(claimed / std::uint64_t(rateHz)) + " s long; at most " +
             std::to_string(static_cast<int>(eval::kMaxMeasuredSeconds)) + " s are measured";
    return false;
  }
  const std::size_t channels = file->Channels();
  if (channels > kMaxChannels) {
    *error = shown + ": " + std::to_string(channels) + " channels; 1 to " +
             std::to_string(kMaxChannels) + " are supported";
    return false;
  }
  sound->rateHz = rateHz;
  sound->channels.assign(channels, {});
  std::vector<float> chunk(kReadChunkFrames * channels);
  std::uint64_t read = 0;
  for (;;) {
    const std::size_t frames = file->Read(chunk.data(), kReadChunkFrames);
    if (frames == 0) break;
    read += frames;
    if (read > maxFrames) {
      *error = shown + ": longer than the " +
               std::to_string(static_cast<int>(eval::kMaxMeasuredSeconds)) + " s measured at most";
      return false;
    }
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t c = 0; c < channels; ++c)
        sound->channels[c].push_back(chunk[f * channels + c]);
  }
  return true;
}

std::vector<float> Mono(const Sound& sound) {
  std::vector<float> mono(sound.channels.empty() ? 0 : sound.channels[0].size(), 0.0f);
  for (const std::vector<float>& channel : sound.channels)
    for (std::size_t n = 0; n < mono.size(); ++n)
      mono[n] += channel[n] / float(sound.channels.size());
  return mono;
}

int Usage() {
  std::fprintf(stderr,
               "usage: quietlark-echo-report --far FAR.wav --near NEAR.wav\n"
               "         (--tap TAP.wav | --before MIC.wav --after OUT.wav)\n"
               "         [--steady-from SECONDS] [--target-db DB] [--windows FILE]\n");
  return 2;
}

// One figure with one decimal (or as many as asked), or "n/a" when it
// could not be measured.
void PrintFigure(const char* name, double value, int decimals = 1) {
  if (std::isnan(value))
    std::printf("%s n/a\n", name);
  else
    std::printf("%s %.*f\n", name, decimals, value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string farPath, nearPath, tapPath, beforePath, afterPath, windowsPath;
  eval::EchoMeasurementInput input;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (arg == "--far") {
      farPath = value;
    } else if (arg == "--near") {
      nearPath = value;
    } else if (arg == "--tap") {
      tapPath = value;
    } else if (arg == "--before") {
      beforePath = value;
    } else if (arg == "--after") {
      afterPath = value;
    } else if (arg == "--windows") {
      windowsPath = value;
    } else if (arg == "--steady-from" || arg == "--target-db") {
      char* end = nullptr;
      const double number = std::strtod(value, &end);
      if (end == value || *end != '\0' || !std::isfinite(number)) {
        std::fprintf(stderr, "quietlark-echo-report: %s wants a number, got %s\n", arg.c_str(),
                     platform::QuotedText(value).c_str());
        return 2;
      }
      (arg == "--steady-from" ? input.steadyFromS : input.targetErleDb) = number;
    } else {
      return Usage();
    }
  }
  const bool tap = !tapPath.empty();
  if (farPath.empty() || nearPath.empty() || tap == (!beforePath.empty() || !afterPath.empty()) ||
      (!tap && (beforePath.empty() || afterPath.empty())))
    return Usage();

  std::string error;
  Sound far, near, before, after;
  bool read = ReadSound(farPath, &far, &error) && ReadSound(nearPath, &near, &error);
  if (read && tap) {
    read = ReadSound(tapPath, &before, &error);
    if (read && before.channels.size() != 2) {
      error = platform::PrintableText(tapPath) +
              ": a tap recording has two channels (microphone, output)";
      read = false;
    }
    if (read) {
      after.rateHz = before.rateHz;
      after.channels = {before.channels[1]};
      before.channels.resize(1);
    }
  } else if (read) {
    read = ReadSound(beforePath, &before, &error) && ReadSound(afterPath, &after, &error);
  }
  if (!read) {
    std::fprintf(stderr, "quietlark-echo-report: %s\n", error.c_str());
    return 1;
  }
  if (far.rateHz != before.rateHz || near.rateHz != before.rateHz ||
      after.rateHz != before.rateHz) {
    std::fprintf(stderr, "quietlark-echo-report: all files need the same sample rate\n");
    return 1;
  }

  input.rateHz = before.rateHz;
  input.before = Mono(before);
  input.after = Mono(after);
  input.farSource = Mono(far);
  input.nearSource = Mono(near);
  input.afterMayLead = !tap;
  const eval::EchoMeasurement m = eval::MeasureEcho(input);
  if (!m.ok) {
    std::fprintf(stderr, "quietlark-echo-report: %s\n", m.error.c_str());
    return 1;
  }
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  PrintFigure("echo_onset_s", m.echoOnsetS);
  PrintFigure("steady_erle_db", m.steadyErleDb);
  PrintFigure("time_to_target_s", m.timeToTargetS < 0.0 ? kNaN : m.timeToTargetS);
  PrintFigure("near_change_db", m.nearChangeDb);
  PrintFigure("double_talk_near_change_db", m.doubleTalkNearChangeDb);
  PrintFigure("latency_ms", m.latencyMedianMs);
  std::printf("latency_readings %zu\n", m.latencyReadings);
  std::printf("dropouts_in_speech %zu\n", m.dropoutsInSpeech);
  std::printf("dropouts_while_both_talk %zu\n", m.dropoutsWhileBothTalk);
  PrintFigure("longest_dropout_ms", m.longestDropoutMs);
  // Whole blocks, so to the block.
  PrintFigure("double_talk_s", m.doubleTalkS, 2);
  PrintFigure("double_talk_silent_s", m.doubleTalkSilentS, 2);

  if (!windowsPath.empty()) {
    std::FILE* out = std::fopen(windowsPath.c_str(), "w");
    if (!out) {
      std::fprintf(stderr, "quietlark-echo-report: cannot write %s: %s\n",
                   platform::PrintableText(windowsPath).c_str(), std::strerror(errno));
      return 1;
    }
    std::fprintf(out, "# time_s\tbefore_db\tafter_db\terle_db\tfar\tnear\n");
    for (const eval::EchoWindow& w : m.windows) {
      std::fprintf(out, "%.2f\t%.1f\t%.1f\t", w.startS, w.beforeDb, w.afterDb);
      if (w.FarOnly())
        std::fprintf(out, "%.1f", w.beforeDb - w.afterDb);
      else
        std::fprintf(out, "NaN");
      std::fprintf(out, "\t%d\t%d\n", w.farTalks ? 1 : 0, w.nearTalks ? 1 : 0);
    }
    if (std::fclose(out) != 0) {
      std::fprintf(stderr, "quietlark-echo-report: cannot write %s\n",
                   platform::PrintableText(windowsPath).c_str());
      return 1;
    }
  }
  return 0;
}
