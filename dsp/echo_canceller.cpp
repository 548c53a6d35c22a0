#include "dsp/echo_canceller.h"

#include <algorithm>
#include <cstdio>

// The library's header is not warning-clean and defines unprefixed macros:
// it comes in through a system include directory, and only here.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "dsp/aec_core_access.h"
#include "dsp/frame_block.h"
#include "dsp/planar_frames.h"

namespace dsp {

namespace {

// The program's block is the library's chunk: every frame the worker cuts is
// exactly one chunk of the library's.
static_assert(kBlockDurationMs == webrtc::AudioProcessing::kChunkSizeMs);

StreamFormat MakeFormat(int rateHz, int channels) {
  return {rateHz, channels, FramesPerBlock(rateHz)};
}

// Interleaved samples of one block of the stream.
std::size_t BlockSamples(const StreamFormat& format) {
  return format.frames * static_cast<std::size_t>(std::max(format.channels, 0));
}

webrtc::StreamConfig ToLibrary(const StreamFormat& format) {
  return webrtc::StreamConfig(format.sampleRateHz, format.channels, /*has_keyboard=*/false);
}

bool Usable(const StreamFormat& format) {
  return format.channels >= 1 && format.frames >= 1;
}

void ReportError(const char* line) {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
}

constexpr const char* kCreateFailed = "Failed to create WebRTC AudioProcessing module.";
constexpr const char* kInitializeFailed = "Failed to initialize WebRTC APM with config.";
constexpr const char* kReverseFailed = "Error processing reverse stream";
constexpr const char* kStreamFailed = "Error processing stream";
constexpr const char* kDelayTuningUnavailable =
    "WebRTC AEC delay tuning unavailable: unexpected library layout.";

// Sizes a planar buffer and its channel pointers; growing adds zeros and
// nulls, shrinking keeps the leading elements.
void SizePlanar(const StreamFormat& format, std::vector<float>& buffer, std::vector<float*>& ptrs) {
  const auto channels = static_cast<std::size_t>(std::max(format.channels, 0));
  buffer.resize(channels * format.frames, 0.0f);
  ptrs.resize(channels, nullptr);
}

}  // namespace

EchoCanceller::EchoCanceller() = default;
EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::Configure(int micRate, int micChannels, int loopRate, int loopChannels,
                              int outRate, int outChannels) {
  apm.reset();
  configured = false;
  delayTuningOn = false;
  captureConfig = MakeFormat(micRate, micChannels);
  renderConfig = MakeFormat(loopRate, loopChannels);
  outputConfig = MakeFormat(outRate, 1);
  outputChannels = outChannels;
  outputFrames = outputConfig.frames;
  currentDelayMs = kDefaultStreamDelayMs;

  // The Config owns the options and deletes them when it goes out of scope.
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));

  apm.reset(webrtc::AudioProcessing::Create(config));
  if (!apm) {
    ReportError(kCreateFailed);
    return false;
  }
  apm->SetExtraOptions(config);
  if (webrtc::HighPassFilter* hpf = apm->high_pass_filter()) hpf->Enable(true);
  if (webrtc::EchoCancellation* aec = apm->echo_cancellation()) {
    aec->Enable(true);
    aec->enable_drift_compensation(false);
    aec->enable_delay_logging(true);
    aec->enable_metrics(true);
    aec->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  }
  if (webrtc::NoiseSuppression* ns = apm->noise_suppression()) {
    ns->Enable(true);
    ns->set_level(webrtc::NoiseSuppression::kHigh);
  }
  if (webrtc::GainControl* agc = apm->gain_control()) {
    agc->Enable(false);
    agc->set_mode(webrtc::GainControl::kAdaptiveDigital);
  }

  // The library would accept a reference stream without channels, which
  // leaves nothing to cancel with; such formats are refused here.
  const bool formatsUsable = Usable(captureConfig) && Usable(renderConfig) && Usable(outputConfig);
  const webrtc::StreamConfig render = ToLibrary(renderConfig);
  const webrtc::ProcessingConfig processing = {
      {ToLibrary(captureConfig), ToLibrary(outputConfig), render, render}};
  if (!formatsUsable || apm->Initialize(processing) != 0) {
    ReportError(kInitializeFailed);
    return false;
  }
  apm->SetExtraOptions(config);

  SizePlanar(captureConfig, captureBuffer, capturePtrs);
  SizePlanar(renderConfig, renderBuffer, renderPtrs);
  SizePlanar(outputConfig, outputBuffer, outputPtrs);
  configured = true;

  webrtc::EchoCancellation* aec = apm->echo_cancellation();
  delayTuningOn = aec != nullptr && VerifyAecCoreLayout(aec->aec_core(), coreLayout);
  if (!delayTuningOn) ReportError(kDelayTuningUnavailable);
  return true;
}

bool EchoCanceller::ProcessFrame(std::span<const float> mic, std::span<const float> loop,
                                 std::span<float> out, int delayMs) {
  if (!apm || !configured) return false;
  const std::size_t outSamples =
      outputFrames * static_cast<std::size_t>(std::max(outputChannels, 0));
  if (mic.size() != BlockSamples(captureConfig) || loop.size() != BlockSamples(renderConfig) ||
      out.size() != outSamples) {
    return false;
  }

  // The lengths were checked against the buffers Configure sized, so neither
  // copy can refuse here.
  Deinterleave(loop, renderConfig.frames, renderConfig.channels, renderPtrs, renderBuffer);
  const webrtc::StreamConfig render = ToLibrary(renderConfig);
  if (apm->ProcessReverseStream(renderPtrs.data(), render, render, renderPtrs.data()) != 0)
    ReportError(kReverseFailed);

  apm->set_stream_delay_ms(StreamDelayMs(delayMs, currentDelayMs));

  Deinterleave(mic, captureConfig.frames, captureConfig.channels, capturePtrs, captureBuffer);
  for (std::size_t i = 0; i < outputPtrs.size(); ++i)
    outputPtrs[i] = outputBuffer.data() + i * outputFrames;
  if (apm->ProcessStream(capturePtrs.data(), ToLibrary(captureConfig), ToLibrary(outputConfig),
                         outputPtrs.data()) != 0) {
    ReportError(kStreamFailed);
    // The library leaves the output untouched on failure; silence is better
    // than repeating the previous frame.
    std::fill(outputBuffer.begin(), outputBuffer.end(), 0.0f);
  }

  TuneDelay();
  // The library wrote its planes into outputBuffer, where outputPtrs point.
  InterleavePlanes(outputBuffer, outputConfig.channels, outputFrames, out, outputChannels);
  return true;
}

AecCore* EchoCanceller::TunableCore() const {
  if (!delayTuningOn || !apm) return nullptr;
  const webrtc::EchoCancellation* aec = apm->echo_cancellation();
  return aec != nullptr ? aec->aec_core() : nullptr;
}

void EchoCanceller::TuneDelay() {
  if (AecCore* core = TunableCore())
    currentDelayMs = TuneCoreDelay(core, currentDelayMs, coreLayout);
}

}  // namespace dsp
