/*
 * Builds a synthetic conversation and runs it through an echo canceller in chunks. The far-end
 * signal is copied to the loudspeaker channels, passed through a room response per microphone and
 * loudspeaker pair, and mixed with the near-end talker and noise. The interleaved microphone and
 * loudspeaker signals then go to the canceller side by side, the latter optionally shifted in time
 * from a given chunk on. The echo and the talker are also returned separately, so the output can
 * be compared with its ingredients.
 */
#include "eval/echo_scenario.h"

#include <algorithm>
#include <span>

#include "dsp/frame_block.h"
#include "eval/synthetic_signals.h"

namespace eval {

namespace {

constexpr int kRoomTailMs = 40;
constexpr float kEchoGain = 0.4f;
// Loudspeaker balance: the far-end voice sits off centre.
constexpr float kRightChannelGain = 0.6f;
// Self-noise of the microphone, far below the echo.
constexpr double kMicNoiseRms = 3e-4;

}  // namespace

// If Configure fails, the echo and near-end signals are still returned, with a silent output, and
// afterConfigure is not called.
EchoScenarioResult RunEchoScenario(const EchoScenario& scenario,
                                   const std::function<void(dsp::EchoCanceller&)>& afterConfigure) {
  EchoScenarioResult result;
  const int rate = scenario.rateHz;
  const auto totalFrames = static_cast<std::size_t>(scenario.seconds * rate);
  const std::size_t chunkFrames = dsp::FramesPerBlock(rate);
  const auto loopCount = static_cast<std::size_t>(scenario.loopChannels);
  const auto micCount = static_cast<std::size_t>(scenario.micChannels);

  const std::vector<float> farEnd =
      SpeechLikeNoise(rate, totalFrames, scenario.seed, scenario.farEndRms);
  std::vector<std::vector<float>> loop(loopCount);
  for (std::size_t c = 0; c < loopCount; ++c) {
    const float gain = c == 0 ? 1.0f : kRightChannelGain;
    loop[c].resize(totalFrames);
    std::transform(farEnd.begin(), farEnd.end(), loop[c].begin(),
                   [gain](float s) { return gain * s; });
  }

  std::vector<float> nearTalker(totalFrames, 0.0f);
  if (scenario.nearEndRms > 0.0f) {
    const std::vector<float> voice =
        SpeechLikeNoise(rate, totalFrames, scenario.seed + 1000, scenario.nearEndRms);
    // The voice spans the whole scenario and is gated here, so sample j stays at time j / rate; an
    // empty or reversed interval copies nothing.
    const auto from = static_cast<std::size_t>(scenario.nearEndFromS * rate);
    const auto to = std::min(totalFrames, static_cast<std::size_t>(scenario.nearEndToS * rate));
    for (std::size_t j = from; j < to; ++j) nearTalker[j] = voice[j];
  }

  // Every microphone channel hears every loudspeaker channel through its own
  // room path, and the near-end talker directly.
  SignalRandom noise(scenario.seed + 2000);
  // Kept apart from mic so that micEcho holds neither talker nor noise.
  std::vector<std::vector<float>> echo(micCount, std::vector<float>(totalFrames, 0.0f));
  std::vector<std::vector<float>> mic(micCount);
  for (std::size_t m = 0; m < micCount; ++m) {
    for (std::size_t c = 0; c < loopCount; ++c) {
      // The seed differs per pair: microphone 0 with loudspeaker 1 uses seed + 101, microphone 1
      // with loudspeaker 0 uses seed + 200.
      const ImpulseResponse room = RoomImpulseResponse(
          rate, scenario.echoDelayMs, kRoomTailMs, kEchoGain, scenario.seed + 100 * (m + 1) + c);
      AddConvolved(loop[c], room, echo[m]);
    }
    mic[m].resize(totalFrames);
    for (std::size_t j = 0; j < totalFrames; ++j)
      mic[m][j] = echo[m][j] + nearTalker[j] + static_cast<float>(kMicNoiseRms * noise.Gaussian());
  }

  const std::vector<float> loopInterleaved = InterleaveChannels(loop);
  const std::vector<float> micInterleaved = InterleaveChannels(mic);
  result.micEcho = Downmix(InterleaveChannels(echo), scenario.micChannels);
  // Moved out only after the mixing loop above has read it.
  result.nearEnd = std::move(nearTalker);
  result.output.assign(totalFrames, 0.0f);

  dsp::EchoCanceller canceller;
  result.configured = canceller.Configure(rate, scenario.micChannels, rate, scenario.loopChannels,
                                          rate, /*outChannels=*/1);
  if (!result.configured) return result;
  // Runs before delayTuningActive() is read, so the result reflects what the callback changed.
  if (afterConfigure) afterConfigure(canceller);
  result.delayTuningActive = canceller.delayTuningActive();

  // Dividing before multiplying rounds down to a chunk start: with 480-frame chunks, frame 1000
  // becomes 960.
  const std::size_t shiftAt =
      static_cast<std::size_t>(scenario.referenceShiftAtS * rate) / chunkFrames * chunkFrames;
  const long shiftFrames = long{scenario.referenceShiftMs} * rate / 1000;
  std::vector<float> shifted(chunkFrames * loopCount, 0.0f);
  // Whole chunks only; a shorter remainder is not processed and keeps the zeros assigned to the
  // output above.
  for (std::size_t start = 0; start + chunkFrames <= totalFrames; start += chunkFrames) {
    std::span<const float> reference =
        std::span(loopInterleaved).subspan(start * loopCount, chunkFrames * loopCount);
    if (shiftFrames != 0 && start >= shiftAt) {
      for (std::size_t k = 0; k < chunkFrames; ++k) {
        // Signed, because a negative shift can point before the start: -20 ms at 48000 Hz is -960
        // frames. The sign is tested before the cast to an unsigned index.
        const long at = long(start + k) + shiftFrames;
        for (std::size_t c = 0; c < loopCount; ++c) {
          shifted[k * loopCount + c] = at >= 0 && std::size_t(at) < totalFrames
                                           ? loopInterleaved[std::size_t(at) * loopCount + c]
                                           : 0.0f;
        }
      }
      // A view of the buffer that the next shifted chunk overwrites, so it is good for this
      // iteration's call.
      reference = shifted;
    }
    canceller.ProcessFrame(
        std::span(micInterleaved).subspan(start * micCount, chunkFrames * micCount), reference,
        std::span(result.output).subspan(start, chunkFrames), canceller.currentDelayMs);
  }
  return result;
}

}  // namespace eval
