/*
 * Runs the echo canceller on generated voices and checks what it writes, what it refuses and when
 * its delay tuning is active. Configure has to succeed before ProcessFrame accepts anything, and a
 * failed Configure withdraws an earlier good one. Most tests go through Rig, which keeps one
 * canceller together with frames that fit its formats and an output buffer prefilled with a marker
 * value, so that missing and misplaced writes both show. The tuning depends on recognising the
 * layout of the library's core, which the tests shift to get the unrecognised case. The last test
 * measures a whole simulated scenario instead of single frames.
 */
#include "dsp/echo_canceller.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "dsp/aec_core_access.h"
#include "eval/echo_scenario.h"
#include "dsp/frame_block.h"
#include "eval/synthetic_signals.h"
#include "echo_canceller_probe.h"

namespace {

using dsp::EchoCanceller;

// Far outside the usual -1 to 1 range of float samples, so processed audio is not mistaken for a
// sample nobody wrote.
constexpr float kUntouched = -9.0f;

// Interleaved 10 ms of a generated voice, the same in every channel.
std::vector<float> VoiceFrame(int rateHz, int channels, std::uint64_t seed) {
  // A negative channel count is raised to 0 before the cast, which would otherwise turn it into a
  // huge repeat count. The frame is then empty, and formats that are meant to be refused can still
  // be built.
  const std::size_t frames = dsp::FramesPerBlock(rateHz);
  const auto voice = eval::SpeechLikeNoise(rateHz, frames, seed);
  std::vector<float> out;
  for (float s : voice) out.insert(out.end(), static_cast<std::size_t>(std::max(channels, 0)), s);
  return out;
}

struct Formats {
  int micRate, micChannels, loopRate, loopChannels, outRate, outChannels;
};

// Configures, then processes a few frames; out holds room for more than the
// output frame (which is handed over as its first OutputSamples() samples) so
// that a write past it shows.
struct Rig {
  // Only prepares the buffers, so a test can process before configuring. For stereo output at 48
  // kHz, out holds 480 * 2 + 64 = 1024 samples. At least one channel is counted, so that even an
  // output without channels has a full frame of marked samples to watch.
  explicit Rig(const Formats& f)
      : formats(f),
        mic(VoiceFrame(f.micRate, f.micChannels, 1)),
        loop(VoiceFrame(f.loopRate, f.loopChannels, 2)),
        out(dsp::FramesPerBlock(f.outRate) * static_cast<std::size_t>(std::max(f.outChannels, 1)) +
                64,
            kUntouched) {}
  bool Configure() {
    return canceller.Configure(formats.micRate, formats.micChannels, formats.loopRate,
                               formats.loopChannels, formats.outRate, formats.outChannels);
  }
  // The number of frames the canceller accepted.
  int Process(int frames, int delayMs = 0) {
    // Every call gets the same two input frames and writes to the same place, so afterwards out
    // holds the result of the last accepted frame only.
    int accepted = 0;
    for (int k = 0; k < frames; ++k)
      accepted += canceller.ProcessFrame(mic, loop, OutFrame(), delayMs) ? 1 : 0;
    return accepted;
  }
  // Counts no channels as 0 samples, unlike the size of out, so OutFrame() is then an empty span
  // over a buffer that is not empty.
  std::size_t OutputSamples() const {
    return dsp::FramesPerBlock(formats.outRate) *
           static_cast<std::size_t>(std::max(formats.outChannels, 0));
  }
  std::span<float> OutFrame() { return std::span(out).first(OutputSamples()); }

  Formats formats;
  EchoCanceller canceller;
  std::vector<float> mic, loop, out;
};

// The library's layout with every field moved by `shift` bytes, as another
// build of the library might have it.
dsp::AecCoreLayout ShiftedLayout(int shift) {
  dsp::AecCoreLayout shifted = dsp::kAecCoreLayout;
  // The list has to name each offset that is to move. The sum is signed so that a negative shift
  // moves a field towards the start of the record.
  for (std::size_t* offset :
       {&shifted.mult, &shifted.systemDelay, &shifted.delayLoggingEnabled, &shifted.delayEstimator,
        &shifted.previousDelay, &shifted.delayCorrectionCount, &shifted.shiftOffset,
        &shifted.delayQualityThreshold, &shifted.frameCount, &shifted.delayAgnosticEnabled,
        &shifted.extendedFilterEnabled, &shifted.numPartitions})
    *offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(*offset) + shift);
  return shifted;
}

// From 0 this says that nothing was written at all; from OutputSamples() it looks only at the
// guard behind the frame. Exact comparison works because the marker is stored and never computed.
bool AllUntouched(const std::vector<float>& v, std::size_t from = 0) {
  for (std::size_t k = from; k < v.size(); ++k)
    if (v[k] != kUntouched) return false;
  return true;
}

// The delay starts at 35 even without Configure, while the tuning is inactive and frames are
// refused.
TEST(EchoCanceller, DoesNothingBeforeConfigure) {
  Rig rig({48000, 2, 48000, 2, 48000, 2});
  EXPECT_EQ(rig.canceller.currentDelayMs, 35);
  EXPECT_FALSE(rig.canceller.delayTuningActive());
  EXPECT_EQ(rig.Process(3), 0);
  EXPECT_TRUE(AllUntouched(rig.out));
}

TEST(EchoCanceller, WritesEachOutputChannelFromTheMonoResult) {
  const struct {
    Formats formats;
  } cases[] = {
      {{48000, 2, 48000, 2, 48000, 1}}, {{48000, 2, 48000, 2, 48000, 2}},
      {{48000, 1, 44100, 2, 44100, 6}}, {{44100, 1, 48000, 2, 16000, 2}},
      {{16000, 1, 16000, 1, 48000, 2}},
  };
  for (const auto& c : cases) {
    const Formats& f = c.formats;
    SCOPED_TRACE(testing::Message()
                 << f.micRate << "/" << f.micChannels << " mic, " << f.loopRate << "/"
                 << f.loopChannels << " loop, " << f.outRate << "/" << f.outChannels << " out");
    Rig rig(f);
    ASSERT_TRUE(rig.Configure());
    ASSERT_EQ(rig.Process(30), 30);
    const auto channels = static_cast<std::size_t>(f.outChannels);
    double energy = 0.0;
    for (std::size_t j = 0; j < rig.OutputSamples() / channels; ++j) {
      energy += static_cast<double>(rig.out[j * channels] * rig.out[j * channels]);
      // The samples are interleaved, so frame j starts at j * channels. The other channels must
      // equal the first one exactly, being copies of one mono result and not processed separately.
      for (std::size_t ch = 1; ch < channels; ++ch)
        ASSERT_EQ(rig.out[j * channels + ch], rig.out[j * channels]) << "frame " << j;
    }
    EXPECT_GT(energy, 0.0) << "the near-end voice should come through";
    EXPECT_TRUE(AllUntouched(rig.out, rig.OutputSamples()));
  }
}

// Having no output channels is a valid format, unlike having no input channels: Configure succeeds
// and frames are accepted.
TEST(EchoCanceller, WritesNothingForAnOutputWithoutChannels) {
  for (int outChannels : {0, -1}) {
    Rig rig({48000, 1, 48000, 2, 48000, outChannels});
    ASSERT_TRUE(rig.Configure());
    // The frame to write is empty; the library still processes.
    EXPECT_EQ(rig.Process(5), 5);
    EXPECT_TRUE(AllUntouched(rig.out)) << outChannels << " output channels";
  }
}

TEST(EchoCanceller, RefusesFormatsItCannotProcess) {
  const struct {
    const char* what;
    Formats formats;
  } cases[] = {
      {"microphone without channels", {48000, 0, 48000, 2, 48000, 1}},
      {"loopback without channels", {48000, 1, 48000, 0, 48000, 1}},
      {"negative channel count", {48000, -2, 48000, 2, 48000, 1}},
      {"microphone rate 0", {0, 1, 48000, 2, 48000, 1}},
      {"negative loopback rate", {48000, 1, -48000, 2, 48000, 1}},
      {"output rate 0", {48000, 1, 48000, 2, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.formats);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rig.Configure());
    // The whole text is compared, so a refused format must give this one message and nothing else.
    // Fetching it also ends the capture, which has to happen before the next row starts another.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to initialize WebRTC APM with config.\n");
    EXPECT_EQ(rig.Process(2), 0);
    EXPECT_TRUE(AllUntouched(rig.out));
  }
}

// The microphone and output frames are 480 * 2 = 960 samples, the reference frame 441 * 2 = 882.
// The length must match exactly: too long is refused just like too short.
TEST(EchoCanceller, RefusesFramesOfTheWrongLengthWithoutWriting) {
  // Stereo at 48 kHz into a stereo 44.1 kHz reference: frames of the other
  // stream's size or one sample off are what a mixed-up caller would pass.
  Rig rig({48000, 2, 44100, 2, 48000, 2});
  ASSERT_TRUE(rig.Configure());
  const std::span<const float> mic = rig.mic;
  const std::span<const float> loop = rig.loop;
  const std::span<float> out = rig.OutFrame();
  // Spans the guard as well, so the output that is one sample too long still lies within the
  // buffer.
  const std::span<float> outWithGuard = rig.out;
  const struct {
    const char* what;
    std::span<const float> mic, loop;
    std::span<float> out;
  } cases[] = {
      {"microphone one sample short", mic.first(mic.size() - 1), loop, out},
      {"microphone frame as reference", mic, mic, out},
      {"reference one sample short", mic, loop.first(loop.size() - 1), out},
      {"reference frame as microphone", loop, loop, out},
      {"output one sample short", mic, loop, out.first(out.size() - 1)},
      {"output one sample long", mic, loop, outWithGuard.first(out.size() + 1)},
      {"no output", mic, loop, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(rig.canceller.ProcessFrame(c.mic, c.loop, c.out, 0));
    EXPECT_TRUE(AllUntouched(rig.out));
  }
  // The refused frames have not disturbed the canceller: the next correct one is accepted and
  // written.
  EXPECT_EQ(rig.Process(1), 1);
  EXPECT_FALSE(AllUntouched(rig.out));
  EXPECT_TRUE(AllUntouched(rig.out, rig.OutputSamples()));
}

TEST(EchoCanceller, FailedReconfigureStopsProcessingUntilTheNextGoodOne) {
  Rig rig({48000, 2, 48000, 2, 48000, 2});
  ASSERT_TRUE(rig.Configure());
  testing::internal::CaptureStderr();
  // Zero microphone channels make this fail. The formats configured before are not kept in use, so
  // the frames refused below are ones that would have fitted them.
  EXPECT_FALSE(rig.canceller.Configure(48000, 0, 48000, 2, 48000, 2));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.Process(2), 0);
  EXPECT_TRUE(AllUntouched(rig.out));
  ASSERT_TRUE(rig.Configure());
  EXPECT_EQ(rig.Process(2), 2);
  EXPECT_FALSE(AllUntouched(rig.out));
}

TEST(EchoCanceller, ReconfigureReplacesFormatsAndResetsTheDelay) {
  Rig first({48000, 2, 48000, 2, 48000, 2});
  ASSERT_TRUE(first.Configure());
  first.Process(5);
  // Stands in for a delay found during processing, so that the return to 35 below can only come
  // from Configure.
  first.canceller.currentDelayMs = 180;

  // The same canceller, now with smaller and larger frames than before.
  Rig second({16000, 1, 96000, 2, 44100, 1});
  ASSERT_TRUE(first.canceller.Configure(16000, 1, 96000, 2, 44100, 1));
  EXPECT_EQ(first.canceller.currentDelayMs, 35);
  EXPECT_TRUE(first.canceller.delayTuningActive());
  for (int k = 0; k < 5; ++k)
    ASSERT_TRUE(first.canceller.ProcessFrame(second.mic, second.loop, second.OutFrame(), 0));
  EXPECT_FALSE(AllUntouched(second.out));
  // One channel at 44.1 kHz is 441 samples for 10 ms, so everything from there on is guard.
  EXPECT_TRUE(AllUntouched(second.out, 441));
}

TEST(EchoCanceller, RecognisesTheCoreLayoutAndRejectsShiftedOnes) {
  EchoCanceller canceller;
  ASSERT_TRUE(canceller.Configure(48000, 2, 48000, 2, 48000, 1));
  ASSERT_TRUE(canceller.delayTuningActive());
  AecCore* core = dsp::EchoCancellerProbe::Core(canceller);
  ASSERT_NE(core, nullptr);
  // Without a second argument the library's usual layout is checked, which has to pass before the
  // rejections below mean anything.
  EXPECT_TRUE(dsp::VerifyAecCoreLayout(core));
  // Shifts stay inside the record: the last field used sits a few bytes
  // before its end.
  for (int shift : {-16, -8, -4, 4}) {
    EXPECT_FALSE(dsp::VerifyAecCoreLayout(core, ShiftedLayout(shift))) << "shifted by " << shift;
  }
}

// A library build whose core the canceller does not recognise still
// cancels, but without delay tuning; that is said once at Configure, never
// per frame, and a recognised core says nothing.
TEST(EchoCanceller, SaysOnceWhenDelayTuningIsUnavailable) {
  constexpr const char* kUnavailable =
      "WebRTC AEC delay tuning unavailable: unexpected library layout.\n";
  Rig rig({48000, 2, 48000, 2, 48000, 2});
  // Has to come before Configure, which is where the layout is checked and the message printed.
  dsp::EchoCancellerProbe::UseCoreLayout(rig.canceller, ShiftedLayout(8));
  testing::internal::CaptureStderr();
  // The result is kept and asserted only after the capture has been read, since a failing
  // ASSERT_TRUE leaves the test at once.
  const bool configured = rig.Configure();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kUnavailable);
  ASSERT_TRUE(configured);
  EXPECT_FALSE(rig.canceller.delayTuningActive());

  testing::internal::CaptureStderr();
  rig.Process(50);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(AllUntouched(rig.out));

  Rig known({48000, 2, 48000, 2, 48000, 2});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(known.Configure());
  known.Process(50);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(known.canceller.delayTuningActive());
}

// With nothing played there is no echo to remove, so any loss is damage to the voice itself. The
// first second is left out of the measurement. The output may be at most 3 dB weaker than the near
// end, about half its power, and at most 1 dB stronger.
TEST(EchoCanceller, PassesTheNearEndVoiceWhenTheLoudspeakerIsSilent) {
  eval::EchoScenario scenario;
  scenario.seconds = 4.0;
  scenario.farEndRms = 0.0f;
  scenario.nearEndFromS = 0.0;
  scenario.nearEndToS = 4.0;
  scenario.nearEndRms = 0.1f;
  const auto run = eval::RunEchoScenario(scenario);
  ASSERT_TRUE(run.configured);
  const double lossDb =
      eval::ErleDb(run.nearEnd, run.output, run.FramesAt(1.0, scenario.rateHz), run.nearEnd.size());
  EXPECT_LT(lossDb, 3.0);
  EXPECT_GT(lossDb, -1.0);
}

}  // namespace
