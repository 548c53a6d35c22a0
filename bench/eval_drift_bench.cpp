// Echo reduction through quietlark-eval's core, with the microphone clock
// exact, 500 ppm fast and 500 ppm slow (goal: at least 25 dB in every case).
// The files are generated: a far-end voice on a 48 kHz stereo loudspeaker
// and its room echo at a 48 kHz mono microphone, a minute long; the
// reduction is measured from the per-second levels after the canceller has
// settled.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "eval/synthetic_signals.h"
#include "eval/wav_file.h"
#include "eval/worker_eval.h"

namespace {

// Runs one evaluation per clock offset on a shared set of sound files and turns its report into
// counters. EchoFiles writes the two inputs on first use; BM_EvalEchoReduction hands their paths
// to eval::RunEvaluation, then sums the report's per-second levels as powers. The offset reaches
// the evaluation as an option, so the input files are the same in each case.
constexpr int kRateHz = 48000;
constexpr double kSeconds = 60.0;
constexpr int kEchoDelayMs = 150;
constexpr std::size_t kSettledFromS = 15;

// Owns a temporary directory for the length of the process. The process id in its name keeps two
// benchmark processes running at once out of each other's files.
struct EchoFiles {
  EchoFiles() {
    dir = std::filesystem::temp_directory_path() /
          ("quietlark_eval_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    mic = (dir / "mic.wav").string();
    speaker = (dir / "speaker.wav").string();
    out = (dir / "out.wav").string();
    const auto frames = static_cast<std::size_t>(kRateHz * kSeconds);
    const std::vector<float> voice = eval::SpeechLikeNoise(kRateHz, frames, 21, 0.1f);
    const std::vector<float> stereo = eval::InterleaveChannels({voice, voice});
    std::vector<float> echo(frames, 0.0f);
    eval::AddConvolved(voice, eval::RoomImpulseResponse(kRateHz, kEchoDelayMs, 40, 0.4f, 22), echo);
    eval::SignalRandom noise(23);
    for (float& s : echo) s += static_cast<float>(3e-4 * noise.Gaussian());
    std::string error;
    ok = eval::WriteWavFile(speaker, stereo.data(), frames, kRateHz, 2, &error) &&
         eval::WriteWavFile(mic, echo.data(), frames, kRateHz, 1, &error);
  }
  ~EchoFiles() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::string mic;
  std::string speaker;
  std::string out;
  bool ok = false;
};

double Power(double db) {
  return std::pow(10.0, db / 10.0);
}

void BM_EvalEchoReduction(benchmark::State& state) {
  // Built on the first call, so the signals are generated once for the three cases, and removed at
  // normal program exit.
  static const EchoFiles files;
  if (!files.ok) {
    state.SkipWithError("cannot write the sound files");
    return;
  }
  eval::EvalOptions options;
  options.micPath = files.mic;
  options.speakerPath = files.speaker;
  options.outPath = files.out;
  options.micPpm = static_cast<double>(state.range(0));
  eval::EvalReport report;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (eval::RunEvaluation(options, &report, &error) != eval::EvalStatus::kOk) {
      state.SkipWithError(error.c_str());
      return;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double micPower = 0.0;
  double outPower = 0.0;
  // Decibels can't be averaged directly, so levels are summed as powers: seconds at -20 and -40 dB
  // give 0.01 + 0.0001. Both sums cover the same seconds, so their count cancels in the ratio; a
  // microphone sum 100 times the output's gives 20 dB.
  for (std::size_t k = kSettledFromS; k < report.seconds.size(); ++k) {
    micPower += Power(report.seconds[k].micDb);
    outPower += Power(report.seconds[k].outDb);
  }
  state.counters["erle_db"] = 10.0 * std::log10(micPower / outPower);
  state.counters["padded"] = static_cast<double>(report.paddedBlocks);
  state.counters["dropped"] = static_cast<double>(report.blocksRefused);
  // Audio length over wall time: 60 s evaluated in 2 s gives 30.
  state.counters["x_realtime"] = report.micSeconds / seconds;
  state.SetLabel("mic clock " + std::to_string(state.range(0)) + " ppm, echo " +
                 std::to_string(kEchoDelayMs) + " ms, levels from " +
                 std::to_string(kSettledFromS) + " s");
}
BENCHMARK(BM_EvalEchoReduction)
    ->Arg(0)
    ->Arg(500)
    ->Arg(-500)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
