/*
 * Turns the command line into a checked EvalOptions or a one-line error. Each pass of the loop
 * takes one option with its value, joined by an equals sign or as two arguments, and stores it in
 * a local copy. The copy moves to the caller only once the three paths are known to be non-empty,
 * so a help or usage result leaves *options as it was.
 */
#include "tools/eval_args.h"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/printable_text.h"

namespace tools {

const char kEvalUsage[] =
    "usage: quietlark-eval --mic MIC.wav --speaker SPEAKER.wav --out OUT.wav "
    "[--out-rate HZ] [--out-channels N] [--mic-ppm N]";

const char kEvalHelp[] =
    "Runs the real processing on simulated devices: the microphone hears MIC.wav, the\n"
    "loudspeaker plays SPEAKER.wav, and what the program plays into its output is written\n"
    "to OUT.wav on MIC.wav's timeline: as long as MIC.wav, sample k of OUT.wav cleaned from\n"
    "sample k of MIC.wav (shifted only by the canceller's own delay), and silent where\n"
    "nothing was processed, such as the start while the processing primes its streams.";

namespace {

// The whole text has to be used up, so 12x is refused where strtod stops at the x. Infinite and
// NaN results are refused too: 1e999 overflows to infinity, and a NaN would slip through the
// caller's fabs comparison, which is false for it.
bool ParseNumber(std::string_view text, double* value) {
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool ParseWhole(std::string_view text, long min, long max, long* value) {
  const std::string s(text);
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  // A number too large for long comes back from strtol as LONG_MAX, which the max test turns away
  // without a look at errno.
  if (s.empty() || end != s.c_str() + s.size() || v < min || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

EvalCommand ParseEvalArguments(int argc, const char* const* argv, eval::EvalOptions* options,
                               std::string* error) {
  eval::EvalOptions parsed;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return EvalCommand::kHelp;
    std::string_view value;
    const std::size_t equals = arg.find('=');
    // Splits at the first equals sign, so --out=a=b.wav names the file a=b.wav.
    if (arg.substr(0, 2) == "--" && equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    } else if (i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like: after --mic, even --help
      // is a path.
      value = argv[++i];
    } else {
      *error = std::string(arg.substr(0, 2) == "--" ? "missing value after " : "unexpected ") +
               platform::PrintableText(arg) + "; " + kEvalUsage;
      return EvalCommand::kBadUsage;
    }
    long whole = 0;
    if (arg == "--mic") {
      parsed.micPath = value;
    } else if (arg == "--speaker") {
      parsed.speakerPath = value;
    } else if (arg == "--out") {
      parsed.outPath = value;
    } else if (arg == "--out-rate") {
      if (!ParseWhole(value, eval::kMinRateHz, eval::kMaxRateHz, &whole)) {
        *error = "--out-rate " + platform::QuotedText(value) + ": give a rate from " +
                 std::to_string(eval::kMinRateHz) + " to " + std::to_string(eval::kMaxRateHz) +
                 " Hz";
        return EvalCommand::kBadUsage;
      }
      parsed.outRateHz = static_cast<std::uint32_t>(whole);
    } else if (arg == "--out-channels") {
      if (!ParseWhole(value, 1, eval::kMaxChannels, &whole)) {
        *error = "--out-channels " + platform::QuotedText(value) + ": give 1 to " +
                 std::to_string(eval::kMaxChannels) + " channels";
        return EvalCommand::kBadUsage;
      }
      parsed.outChannels = static_cast<std::uint16_t>(whole);
    } else if (arg == "--mic-ppm") {
      double ppm = 0.0;
      if (!ParseNumber(value, &ppm) || std::fabs(ppm) > eval::kMaxPpm) {
        *error = "--mic-ppm " + platform::QuotedText(value) + ": give a number from -" +
                 std::to_string(static_cast<long>(eval::kMaxPpm)) + " to " +
                 std::to_string(static_cast<long>(eval::kMaxPpm));
        return EvalCommand::kBadUsage;
      }
      parsed.micPpm = ppm;
    } else {
      *error = "unknown option " + platform::PrintableText(arg) + "; " + kEvalUsage;
      return EvalCommand::kBadUsage;
    }
  }
  // Catches an option left out and one given an empty value, as in --mic=, alike. The pairs point
  // into parsed, so this has to run before the move below.
  for (const auto& [path, option] :
       {std::pair{&parsed.micPath, "--mic"}, std::pair{&parsed.speakerPath, "--speaker"},
        std::pair{&parsed.outPath, "--out"}}) {
    if (path->empty()) {
      *error = std::string("missing ") + option + "; " + kEvalUsage;
      return EvalCommand::kBadUsage;
    }
  }
  *options = std::move(parsed);
  return EvalCommand::kRun;
}

}  // namespace tools
