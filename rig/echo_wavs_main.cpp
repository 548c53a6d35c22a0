// quietlark-echo-wavs: writes a pair of sound files for quietlark-eval: a
// generated far-end voice as the loudspeaker's program (48 kHz stereo) and
// what a microphone in the room hears (48 kHz mono): the voice's echo after
// a room delay, a near-end talker in the last quarter, and a little noise.
// Exit status: 0 done, 2 bad usage or a file that cannot be written.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "eval/synthetic_signals.h"
#include "eval/wav_file.h"
#include "platform/printable_text.h"

namespace {

constexpr int kRateHz = 48000;
constexpr int kEchoDelayMs = 150;
constexpr int kRoomTailMs = 40;
constexpr float kEchoGain = 0.4f;
constexpr float kFarEndRms = 0.1f;
constexpr float kNearEndRms = 0.05f;
constexpr double kNoiseRms = 3e-4;
constexpr double kMinSeconds = 1.0;
constexpr double kMaxSeconds = 3600.0;
constexpr int kExitBadInput = 2;

const char kUsage[] =
    "usage: quietlark-echo-wavs --mic MIC.wav --speaker SPEAKER.wav [--seconds N]";

int Fail(const std::string& message) {
  std::fprintf(stderr, "quietlark-echo-wavs: %s\n", message.c_str());
  return kExitBadInput;
}

}  // namespace

int main(int argc, char** argv) {
  std::string micPath;
  std::string speakerPath;
  double seconds = 60.0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("%s\n", kUsage);
      return 0;
    }
    if (i + 1 >= argc)
      return Fail("missing value after " + platform::PrintableText(arg) + "; " + kUsage);
    const std::string value = argv[++i];
    if (arg == "--mic") {
      micPath = value;
    } else if (arg == "--speaker") {
      speakerPath = value;
    } else if (arg == "--seconds") {
      char* end = nullptr;
      seconds = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(seconds >= kMinSeconds && seconds <= kMaxSeconds))
        return Fail("--seconds " + platform::QuotedText(value) + ": give 1 to 3600");
    } else {
      return Fail("unknown option " + platform::PrintableText(arg) + "; " + kUsage);
    }
  }
  if (micPath.empty() || speakerPath.empty()) return Fail(std::string("missing file; ") + kUsage);

  const auto frames = static_cast<std::size_t>(seconds * kRateHz);
  const std::vector<float> voice = eval::SpeechLikeNoise(kRateHz, frames, 31, kFarEndRms);
  const std::vector<float> stereo = eval::InterleaveChannels({voice, voice});
  std::vector<float> mic(frames, 0.0f);
  eval::AddConvolved(
      voice, eval::RoomImpulseResponse(kRateHz, kEchoDelayMs, kRoomTailMs, kEchoGain, 32), mic);
  const std::vector<float> talker = eval::SpeechLikeNoise(kRateHz, frames, 33, kNearEndRms);
  eval::SignalRandom noise(34);
  for (std::size_t j = 0; j < frames; ++j) {
    if (j >= frames * 3 / 4) mic[j] += talker[j];
    mic[j] += static_cast<float>(kNoiseRms * noise.Gaussian());
  }
  std::string error;
  if (!eval::WriteWavFile(speakerPath, stereo.data(), frames, kRateHz, 2, &error) ||
      !eval::WriteWavFile(micPath, mic.data(), frames, kRateHz, 1, &error)) {
    return Fail(error);
  }
  std::printf(
      "wrote %s (48000 Hz stereo far-end voice) and %s (48000 Hz mono: its echo after %d ms, "
      "a near-end talker from %.0f s)\n",
      speakerPath.c_str(), micPath.c_str(), kEchoDelayMs, seconds * 3 / 4);
  return 0;
}
