// quietlark-eval: runs the audio worker, unchanged, on simulated devices in
// virtual time, with a microphone that hears MIC.wav and a loudspeaker that
// plays SPEAKER.wav, and writes what the worker played into the output
// device to OUT.wav. Prints per second the levels and the echo canceller's
// delay, and at the end what the alignment and the output dropped or padded.
// Exit status: 0 done, 2 bad usage or input (one line on stderr), 1 other
// failure.
#include <chrono>
#include <cstdio>
#include <string>

#include "dsp/frame_block.h"
#include "platform/printable_text.h"
#include "tools/eval_args.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

void PrintReport(const eval::EvalOptions& options, const eval::EvalReport& report,
                 double realSeconds) {
  std::printf("microphone %s: %u Hz x%u, clock %+.0f ppm; loudspeaker %s: %u Hz x%u\n",
              platform::PrintableText(options.micPath).c_str(), report.micRateHz,
              report.micChannels, options.micPpm,
              platform::PrintableText(options.speakerPath).c_str(), report.speakerRateHz,
              report.speakerChannels);
  std::printf("output %s: %u Hz x%u\n\n", platform::PrintableText(options.outPath).c_str(),
              options.outRateHz, options.outChannels);
  std::printf("  second | mic dBFS | speaker dBFS | out dBFS | delay ms\n");
  for (std::size_t k = 0; k < report.seconds.size(); ++k) {
    const eval::EvalSecond& s = report.seconds[k];
    std::printf("  %6zu | %8.1f | %12.1f | %8.1f | %8d\n", k, s.micDb, s.speakerDb, s.outDb,
                s.delayMs);
  }
  const double blockMs = dsp::kBlockDurationMs;
  std::printf(
      "\n%llu blocks of %.0f ms processed, %llu refused (output full); reference padded with "
      "%llu silence blocks; cut %llu microphone and %llu loopback frames, squeezed out %llu "
      "and %llu; %llu overflow cuts\n",
      static_cast<unsigned long long>(report.blocksProcessed), blockMs,
      static_cast<unsigned long long>(report.blocksRefused),
      static_cast<unsigned long long>(report.paddedBlocks),
      static_cast<unsigned long long>(report.micCutFrames),
      static_cast<unsigned long long>(report.loopbackCutFrames),
      static_cast<unsigned long long>(report.micSkippedFrames),
      static_cast<unsigned long long>(report.loopbackSkippedFrames),
      static_cast<unsigned long long>(report.overflowCuts));
  std::printf(
      "%.1f s of audio in %.2f s (%.0f times real time); wrote %llu frames on the microphone "
      "file's timeline, %llu of them processed\n",
      report.micSeconds, realSeconds, realSeconds > 0.0 ? report.micSeconds / realSeconds : 0.0,
      static_cast<unsigned long long>(report.outFrames),
      static_cast<unsigned long long>(report.placedFrames));
}

}  // namespace

int main(int argc, char** argv) {
  eval::EvalOptions options;
  std::string error;
  switch (tools::ParseEvalArguments(argc, argv, &options, &error)) {
    case tools::EvalCommand::kHelp:
      std::printf("%s\n\n%s\n", tools::kEvalUsage, tools::kEvalHelp);
      return 0;
    case tools::EvalCommand::kBadUsage:
      std::fprintf(stderr, "quietlark-eval: %s\n", error.c_str());
      return kExitBadInput;
    case tools::EvalCommand::kRun:
      break;
  }
  const auto start = std::chrono::steady_clock::now();
  eval::EvalReport report;
  const eval::EvalStatus status = eval::RunEvaluation(options, &report, &error);
  if (status != eval::EvalStatus::kOk) {
    std::fprintf(stderr, "quietlark-eval: %s\n", error.c_str());
    return status == eval::EvalStatus::kBadInput ? kExitBadInput : kExitFailed;
  }
  const double realSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PrintReport(options, report, realSeconds);
  return 0;
}
