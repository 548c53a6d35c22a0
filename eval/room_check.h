// The room check's analysis: from a short test call played on the user's
// loudspeaker (the test signal, the loudspeaker's loopback, the raw
// microphone and the echo canceller's output of it), the figures that tell
// whether the echo canceller works in that room, and why not when it does
// not. Pure functions; the program that records the call is
// quietlark-check (tools/check_main.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eval/echo_measurement.h"

namespace eval {

// Exit statuses of the check, shared by the analysis and the program. Each
// name means one outcome; a bad command line and the usage text share their
// numbers with the outcomes the manual page groups them with.
inline constexpr int kCheckRemovedWell = 0;     // echo removed well, or no echo to remove
inline constexpr int kCheckRemovedPoorly = 1;   // echo not removed well
inline constexpr int kCheckNoServer = 2;        // no sound server
inline constexpr int kCheckNoDevice = 3;        // a device not found or gone
inline constexpr int kCheckSilent = 4;          // the loopback or the microphone is silent
inline constexpr int kCheckBadCommandLine = 2;  // an option, value or plot file refused
inline constexpr int kCheckHelpShown = 0;       // --help

// The echo counts as removed well from this reduction on; the time to reach
// it is reported as well.
inline constexpr double kCheckTargetRemovalDb = 20.0;

// All four signals are mono at rateHz and start at the same moment; the
// cleaned output is on the microphone's time line (the canceller run block
// by block on the microphone, as CleanWithCanceller does).
struct RoomCheckInput {
  int rateHz = 48000;
  std::vector<float> played;
  std::vector<float> loopback;
  std::vector<float> mic;
  std::vector<float> cleaned;
};

struct RoomCheckResult {
  bool loopbackHeard = false;
  bool micSilent = false;
  bool echoHeard = false;
  // Present when an echo was heard.
  std::optional<double> echoDelayMs;    // loudspeaker (loopback) to microphone
  std::optional<double> echoLevelDb;    // the echo at the microphone, re full scale
  std::optional<double> echoRemovedDb;  // once the canceller has settled
  std::optional<double> timeToTargetS;  // from the echo's onset to kCheckTargetRemovalDb
  // Present when the echo lasts long enough to see its delay drift: > 0
  // when the microphone delivers more samples per second than the
  // loudspeaker plays.
  std::optional<double> clockOffsetPpm;
  double micNoiseDbfs = 0.0;  // the quietest stretch of the microphone
  bool micClipped = false;
  std::string verdict;  // one line
  int exitStatus = kCheckRemovedWell;
  // The echo level per window before and after the canceller, for a plot.
  std::vector<EchoWindow> windows;
};

// Thread: any. Allocates; a second or so of computing for a call of eight
// seconds at 48 kHz.
RoomCheckResult AnalyseRoomCheck(const RoomCheckInput& input);

// The shortest echo, in seconds, over which the clock offset is told.
inline constexpr double kCheckMinDriftSpanS = 5.0;

// The test call's signal: speech-like noise at a moderate level, faded in
// and out gently. Thread: any. Allocates the result.
std::vector<float> TestCallSignal(int rateHz, double seconds, std::uint64_t seed = 1);

// Runs the program's echo canceller over a recorded microphone and
// loopback (mono, same rate and moment of start) block by block as the
// worker does, and returns the cleaned microphone, as long as `mic` (a last
// partial block stays silent). Empty when the canceller cannot be set up.
// Thread: any. Allocates; blocks for the computing.
std::vector<float> CleanWithCanceller(const std::vector<float>& mic,
                                      const std::vector<float>& loopback, int rateHz);

// The keys of the JSON object, in the order it holds them; the manual page
// of quietlark-check lists them too.
namespace check_json {
inline constexpr std::string_view kEchoDelayMs = "echo_delay_ms";
inline constexpr std::string_view kEchoLevelDb = "echo_level_db";
inline constexpr std::string_view kEchoRemovedDb = "echo_removed_db";
inline constexpr std::string_view kTimeToTargetS = "time_to_20db_s";
inline constexpr std::string_view kClockOffsetPpm = "clock_offset_ppm";
inline constexpr std::string_view kMicNoiseDbfs = "mic_noise_dbfs";
inline constexpr std::string_view kMicClipped = "mic_clipped";
inline constexpr std::string_view kLoopbackHeard = "loopback_heard";
inline constexpr std::string_view kVerdict = "verdict";
inline constexpr std::array kKeys = {kEchoDelayMs,   kEchoLevelDb,    kEchoRemovedDb,
                                     kTimeToTargetS, kClockOffsetPpm, kMicNoiseDbfs,
                                     kMicClipped,    kLoopbackHeard,  kVerdict};
}  // namespace check_json

// The result as one JSON object on one line (absent figures are null).
// Pure; allocates.
std::string RoomCheckJson(const RoomCheckResult& result);

// The result in plain words, several lines ending with the verdict.
// Pure; allocates.
std::string RoomCheckText(const RoomCheckResult& result);

}  // namespace eval
