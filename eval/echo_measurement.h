// Measures what an echo canceller did in a recorded conversation: the
// microphone as it was (`before`), what the canceller made of it (`after`),
// and the two talkers' source signals, which tell where in the recording
// the far end (heard as echo) and the near end were talking. Used by the
// demonstration and the peer benchmark on real recordings.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace eval {

struct EchoMeasurementInput {
  int rateHz = 48000;             // every signal below has this rate
  std::vector<float> before;      // microphone, mono
  std::vector<float> after;       // canceller output, mono
  std::vector<float> farSource;   // what the loudspeaker played, mono
  std::vector<float> nearSource;  // what the near-end talker said, mono
  // How far `after` may lag `before` (and lead it, when afterMayLead: two
  // recordings started separately).
  double maxAfterLagS = 1.0;
  bool afterMayLead = false;
  // Steady state: far-end-only windows this long after the echo's first
  // onset and later.
  double steadyFromS = 10.0;
  // The echo counts as reduced by this much for the time-to-reach figure.
  double targetErleDb = 20.0;
};

// One analysis window on the microphone's time line.
struct EchoWindow {
  double startS = 0.0;
  double beforeDb = 0.0;  // level re full scale
  double afterDb = 0.0;   // level of the output, moved back by the path's delay
  bool farTalks = false;
  bool nearTalks = false;
  bool FarOnly() const { return farTalks && !nearTalks; }
};

// The rates a measurement takes: its analysis runs on 10 ms blocks, so a
// rate needs a whole frame per block at least; the program's own formats
// bound it above.
inline constexpr int kMeasureMinRateHz = 100;
inline constexpr int kMeasureMaxRateHz = 192000;
// The longest recording measured: the search for where the talkers sit
// grows with the square of the length.
inline constexpr double kMaxMeasuredSeconds = 30 * 60;

// Shortest run of exact zeros in the output that counts as a dropout.
inline constexpr double kDropoutMinMs = 2.0;

// A block of the output this quiet carries nothing a listener could hear
// after coding: the finest step of 16-bit PCM, what the call programs'
// codecs take, lies about ten decibels above it, so such a block becomes
// zeros and stray single steps there. Exact zeros fall below it too.
inline constexpr double kUncarriedBlockDbfs = -100.0;

struct EchoMeasurement {
  bool ok = false;
  std::string error;
  double windowS = 0.0;
  double echoOnsetS = 0.0;       // first far-end window in the recording
  double pathLagMs = 0.0;        // before -> after, over the whole recording
  double latencyMedianMs = 0.0;  // before -> after, median over near-end-only windows
  std::size_t latencyReadings = 0;
  double steadyErleDb = 0.0;  // far-end-only windows from steadyFromS on
  // From the echo's onset until the reduction reaches the target and holds
  // there for a while; negative: never.
  double timeToTargetS = -1.0;
  double nearChangeDb = 0.0;  // near-end-only windows, after re before
  // Windows where both talk: the output re the near-end talker's own level
  // in the microphone, which is its source signal scaled by what the
  // microphone held of it in near-end-only windows. Residual echo counts
  // as output, so echo left in raises it. NaN when nobody talks at once or
  // the near end never talks alone.
  double doubleTalkNearChangeDb = 0.0;
  // Dropouts: runs of exact zeros in the output longer than
  // `kDropoutMinMs` while the near end talks and the microphone, at the
  // same moment of the path, holds sound. A canceller that suppresses
  // echo never writes exact zeros over speech; a lost or late buffer does.
  std::size_t dropoutsInSpeech = 0;
  // Of those, the ones where the far end talks too: there a canceller's
  // suppression may reach exact zeros as well, where it is a lowered near
  // end rather than lost sound.
  std::size_t dropoutsWhileBothTalk = 0;
  double longestDropoutMs = 0.0;
  // What a listener hears cut while both talk: of the blocks in which the
  // near-end and the far-end source both talk (on the microphone's time
  // line), the time they span, and the time of those whose output block
  // (moved by the path's delay) lies below kUncarriedBlockDbfs. NaN when
  // nobody talks at once.
  double doubleTalkS = 0.0;
  double doubleTalkSilentS = 0.0;
  std::vector<EchoWindow> windows;
};

// Refuses (ok false, with the reason in `error`) a rate outside
// kMeasureMinRateHz..kMeasureMaxRateHz and signals longer than
// kMaxMeasuredSeconds. Thread: any. Allocates; cost grows with the
// recording's length (seconds of computing for a minute of audio).
EchoMeasurement MeasureEcho(const EchoMeasurementInput& input);

}  // namespace eval
