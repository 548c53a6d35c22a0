// The room check's analysis on simulated test calls: a loudspeaker whose
// loopback lags the test signal, a room that delays, scales and (for a
// microphone on its own clock) stretches the echo, and the real canceller.
#include "eval/room_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "eval/synthetic_signals.h"

namespace {

// Builds artificial test calls and checks what the room check reports about them. Call turns a
// Room into the four signals the analysis reads: the played signal, its delayed loopback, a
// microphone signal made from that loopback plus noise, and the canceller's output for the two.
// AnalyseRoomCheck then measures them, and its result is compared with the Room's own numbers or
// passed on to the JSON and text writers. Times in the signals are sample indices at 16 kHz.
constexpr int kRateHz = 16000;
constexpr double kLoopbackLatencyMs = 20.0;
constexpr double kLeadInS = 0.5;
constexpr double kTailS = 1.0;
constexpr double kMicNoiseRms = 3e-4;  // about -70 dBFS

// The defaults describe a working room with an audible echo, no clock offset and no clipping;
// tests change the few fields they are about. The delay counts from the loopback, not from the
// played signal.
struct Room {
  double callS = 8.0;
  bool loopbackPlays = true;
  bool echo = true;
  double delayMs = 30.0;
  double gain = 0.3;
  double ppm = 0.0;       // the microphone's clock against the loudspeaker's
  double clipGain = 1.0;  // > 1 drives the microphone into its limits
  bool micLive = true;
};

// Reads `x` at a fractional index: t = 2.25 gives n = 2 and f = 0.25 and uses samples 1 to 4. A
// whole t returns that sample exactly.
double At(const std::vector<float>& x, double t) {
  // Cubic (Catmull-Rom) interpolation, silence outside.
  auto s = [&x](long n) { return n >= 0 && n < long(x.size()) ? double(x[std::size_t(n)]) : 0.0; };
  // Rounding down keeps f in 0 to 1 for negative t too: -0.5 gives n = -1, f = 0.5.
  const long n = long(std::floor(t));
  const double f = t - double(n);
  const double p0 = s(n - 1), p1 = s(n), p2 = s(n + 1), p3 = s(n + 2);
  return p1 + 0.5 * f *
                  (p2 - p0 +
                   f * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + f * (3.0 * (p1 - p2) + p3 - p0)));
}

eval::RoomCheckInput Call(const Room& room) {
  eval::RoomCheckInput in;
  in.rateHz = kRateHz;
  const std::vector<float> signal = eval::TestCallSignal(kRateHz, room.callS);
  // The default call takes (0.5 + 8 + 1) * 16000 = 152000 samples. The 1 s tail leaves room for
  // the loopback's 20 ms plus the longest delay used, 300 ms.
  const auto total = std::size_t((kLeadInS + room.callS + kTailS) * kRateHz);
  in.played = signal;
  in.loopback.assign(total, 0.0f);
  const auto lead = std::size_t((kLeadInS + kLoopbackLatencyMs / 1000.0) * kRateHz);
  if (room.loopbackPlays)
    for (std::size_t n = 0; n < signal.size() && lead + n < total; ++n)
      in.loopback[lead + n] = signal[n];
  in.mic.assign(total, 0.0f);
  // A fixed seed gives the same noise in every call, so results repeat from run to run.
  eval::SignalRandom noise(7);
  const double delaySamples = room.delayMs * kRateHz / 1000.0;
  for (std::size_t n = 0; n < total; ++n) {
    double v = room.micLive ? kMicNoiseRms * noise.Gaussian() : 0.0;
    // The division stretches the echo. At +200 ppm microphone sample 72000 reads the loopback 14.4
    // samples earlier than without an offset, so the echo has drifted 0.9 ms later by 4.5 s.
    if (room.echo)
      v += room.gain * At(in.loopback, double(n) / (1.0 + room.ppm * 1e-6) - delaySamples);
    in.mic[n] = float(std::clamp(v * room.clipGain, -1.0, 1.0));
    // A muted microphone delivers exact zeros, so the echo added above is discarded as well.
    if (!room.micLive) in.mic[n] = 0.0f;
  }
  // The canceller needs the finished microphone and loopback signals, so this comes last.
  in.cleaned = eval::CleanWithCanceller(in.mic, in.loopback, kRateHz);
  return in;
}

TEST(RoomCheckTest, KnownRoomIsMeasuredAndPasses) {
  const eval::RoomCheckResult r = eval::AnalyseRoomCheck(Call(Room{}));
  EXPECT_TRUE(r.loopbackHeard);
  ASSERT_TRUE(r.echoHeard);
  ASSERT_TRUE(r.echoDelayMs);
  // 30 ms is the room's delay alone; the loopback's 20 ms lag is not part of it.
  EXPECT_NEAR(*r.echoDelayMs, 30.0, 0.5);
  ASSERT_TRUE(r.echoLevelDb);
  // Speech at the test level scaled by the room's gain.
  EXPECT_NEAR(*r.echoLevelDb, 20.0 * std::log10(0.1 * 0.3), 3.0);
  ASSERT_TRUE(r.echoRemovedDb);
  EXPECT_GE(*r.echoRemovedDb, 20.0);
  ASSERT_TRUE(r.timeToTargetS);
  EXPECT_LT(*r.timeToTargetS, 5.0);
  ASSERT_TRUE(r.clockOffsetPpm);
  EXPECT_NEAR(*r.clockOffsetPpm, 0.0, 20.0);
  EXPECT_NEAR(r.micNoiseDbfs, 20.0 * std::log10(kMicNoiseRms), 3.0);
  EXPECT_FALSE(r.micClipped);
  EXPECT_EQ(r.exitStatus, eval::kCheckRemovedWell);
  // Finding the text at position 0 makes this a test of how the verdict begins.
  EXPECT_EQ(r.verdict.rfind("Echo removed: ", 0), 0u) << r.verdict;
  EXPECT_NE(r.verdict.find("works in this room"), std::string::npos) << r.verdict;
  EXPECT_FALSE(r.windows.empty());
}

TEST(RoomCheckTest, ClockOffsetIsToldFromTheDelaysDrift) {
  struct Case {
    double ppm;
    double delayMs;
  };
  for (const Case c : {Case{200.0, 30.0}, Case{-200.0, 30.0}, Case{200.0, 300.0}}) {
    SCOPED_TRACE(c.ppm);
    SCOPED_TRACE(c.delayMs);
    Room room;
    room.ppm = c.ppm;
    room.delayMs = c.delayMs;
    const eval::RoomCheckResult r = eval::AnalyseRoomCheck(Call(room));
    ASSERT_TRUE(r.clockOffsetPpm);
    EXPECT_NEAR(*r.clockOffsetPpm, c.ppm, 20.0);
    ASSERT_TRUE(r.echoDelayMs);
    // The whole call's delay: the room's at the call's middle.
    EXPECT_NEAR(*r.echoDelayMs, c.delayMs, 3.0);
  }
}

// Three seconds are enough to hear the echo but not to tell its drift. The offset is then absent,
// and the JSON writes null instead of leaving the key out or giving 0.
TEST(RoomCheckTest, ShortCallLeavesTheClockOffsetUntold) {
  Room room;
  room.callS = 3.0;
  const eval::RoomCheckResult r = eval::AnalyseRoomCheck(Call(room));
  ASSERT_TRUE(r.echoHeard);
  EXPECT_FALSE(r.clockOffsetPpm);
  EXPECT_EQ(eval::RoomCheckJson(r).find("\"clock_offset_ppm\":null") != std::string::npos, true);
}

TEST(RoomCheckTest, ClippingMicrophoneIsSaid) {
  Room room;
  // The echo's level becomes 0.1 * 0.3 * 12 = 0.36, so peaks beyond about 2.8 times that level are
  // cut at 1.
  room.clipGain = 12.0;
  const eval::RoomCheckResult r = eval::AnalyseRoomCheck(Call(room));
  EXPECT_TRUE(r.micClipped);
  EXPECT_TRUE(r.echoHeard);
  EXPECT_FALSE(eval::AnalyseRoomCheck(Call(Room{})).micClipped);
}

// A missing echo with working devices still counts as a pass, while a silent microphone or
// loopback gets a status of its own.
TEST(RoomCheckTest, SilencesAndMissingEchoGetTheirOwnVerdicts) {
  struct Case {
    const char* name;
    Room room;
    int status;
    const char* verdictStart;
  };
  Room noEcho;
  noEcho.echo = false;
  Room muted;
  muted.micLive = false;
  Room noLoopback;
  // The echo is made from the loopback, so this silences the echo too and leaves noise in the
  // microphone.
  noLoopback.loopbackPlays = false;
  for (const Case& c :
       {Case{"no echo path", noEcho, eval::kCheckRemovedWell, "No echo reached"},
        Case{"muted microphone", muted, eval::kCheckSilent, "The microphone is silent"},
        Case{"silent loopback", noLoopback, eval::kCheckSilent,
             "The loudspeaker's loopback did not carry"}}) {
    SCOPED_TRACE(c.name);
    const eval::RoomCheckResult r = eval::AnalyseRoomCheck(Call(c.room));
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.verdict.rfind(c.verdictStart, 0), 0u) << r.verdict;
    EXPECT_FALSE(r.echoHeard);
    EXPECT_FALSE(r.echoDelayMs);
    const std::string json = eval::RoomCheckJson(r);
    EXPECT_NE(json.find("\"" + std::string(eval::check_json::kEchoDelayMs) + "\":null"),
              std::string::npos)
        << json;
    // The JSON has to stay on one line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
  }
}

TEST(RoomCheckTest, JsonCarriesEveryFigure) {
  const eval::RoomCheckResult r = eval::AnalyseRoomCheck(Call(Room{}));
  const std::string json = eval::RoomCheckJson(r);
  // Going through the key list makes a key that is listed but not written fail here.
  for (std::string_view key : eval::check_json::kKeys)
    EXPECT_NE(json.find("\"" + std::string(key) + "\":"), std::string::npos) << key;
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
  EXPECT_NE(json.find("\"" + std::string(eval::check_json::kLoopbackHeard) + "\":true"),
            std::string::npos);
  const std::string text = eval::RoomCheckText(r);
  EXPECT_NE(text.find(r.verdict), std::string::npos);
}

}  // namespace
