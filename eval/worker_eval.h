// Offline evaluation of the audio worker: the real worker, unchanged, on
// simulated endpoints in virtual time, fed from sound files. The microphone
// endpoint hears one file and the loudspeaker endpoint plays another (its
// loopback is the echo reference), each at the file's own rate and channel
// count; what the worker plays into the output endpoint is written to a
// third file. The files start when the worker starts its streams and the run
// ends when the microphone file is used up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace eval {

struct EvalOptions {
  std::string micPath;
  std::string speakerPath;
  std::string outPath;
  std::uint32_t outRateHz = 48000;
  std::uint16_t outChannels = 1;
  // The microphone converter's clock offset: > 0 delivers that many parts
  // per million more samples for the same second of sound.
  double micPpm = 0.0;
};

// The formats the evaluation takes, for its input files and its output.
inline constexpr std::uint32_t kMinRateHz = 8000;
inline constexpr std::uint32_t kMaxRateHz = 192000;
inline constexpr long kMaxChannels = 8;
// The evaluation replays calls and holds what it played in memory: an
// input longer than this (a header may claim any length) is refused before
// anything is set up for it.
inline constexpr std::uint32_t kMaxInputSeconds = 2 * 3600;
// Further than any real converter drifts; the resampler's limit is far away.
inline constexpr double kMaxPpm = 10000.0;

// Levels are RMS over all channels in dB relative to full scale; silence
// reads kSilenceDb.
inline constexpr double kSilenceDb = -120.0;

// One second of the run, counted from the moment the files started.
struct EvalSecond {
  double micDb = kSilenceDb;      // the microphone file
  double speakerDb = kSilenceDb;  // the loudspeaker file
  double outDb = kSilenceDb;      // what the worker played in this second
  std::int32_t delayMs = 0;       // the canceller's delay at its end
};

struct EvalReport {
  std::uint32_t micRateHz = 0;
  std::uint16_t micChannels = 0;
  std::uint32_t speakerRateHz = 0;
  std::uint16_t speakerChannels = 0;
  double micSeconds = 0.0;
  std::vector<EvalSecond> seconds;
  std::uint64_t blocksProcessed = 0;  // blocks through the canceller
  std::uint64_t blocksRefused = 0;    // of those, refused by the full output
  std::uint64_t paddedBlocks = 0;     // silence blocks queued as reference
  std::uint64_t overflowCuts = 0;
  std::uint64_t micCutFrames = 0;
  std::uint64_t loopbackCutFrames = 0;
  std::uint64_t micSkippedFrames = 0;
  std::uint64_t loopbackSkippedFrames = 0;
  std::uint64_t outFrames = 0;     // frames written to the output file
  std::uint64_t placedFrames = 0;  // of those, frames the worker played
};

enum class EvalStatus {
  kOk,
  kBadInput,  // a file is missing, unreadable, not a WAV, or unusable
  kFailed,    // the worker did not run (should not happen)
};

// Runs one evaluation and writes the output file. On failure *error holds
// one line naming the file or setting at fault. Installs its own clock and
// backend for the run, so it must not run beside another worker or
// simulation. Blocks; allocates; file I/O.
EvalStatus RunEvaluation(const EvalOptions& options, EvalReport* report, std::string* error);

}  // namespace eval
