// quietlark-queue-floor: finds the smallest playback queue that a sound
// server plays without running dry, through the program's own render path
// (the same stream set-up, block size and pass rhythm as the worker's
// output). For each level it plays a quiet tone for a while, writing a
// block whenever the queue has fallen below that level, and counts how
// often the queue was found empty once it had started playing.
//
//   quietlark-queue-floor --output NAME [--backend pulse|pipewire]
//                         [--levels "2 4 6 8 10"] [--seconds N]
//
// Prints one line per level: the level, the times the queue ran dry, the
// lowest and median queue found before a write, and the blocks written per
// block of time played. A stream that never starts, or stalls, shows no dry
// queue but writes fewer blocks than the time asks for: both are underruns.
// Exit status: 0 done, 1 the output could not be played, 2 bad arguments.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/endpoint_list.h"
#include "audio/endpoint_stream.h"
#include "dsp/frame_block.h"
#include "platform/audio_backend.h"
#include "platform/choice/audio_backend_choice.h"
#include "platform/clock.h"
#include "platform/core_audio.h"
#include "platform/printable_text.h"
#include "platform/utf8_text.h"

namespace {

using namespace std::chrono_literals;

// The worker's pass rhythm.
constexpr auto kPassWait = 1ms;
// The queue fills while the stream starts; dry readings before this count
// as start-up, not as underruns.
constexpr auto kSettle = 1s;
constexpr double kToneHz = 440.0;
constexpr float kToneAmplitude = 0.1f;

int Usage() {
  std::fprintf(stderr,
               "usage: quietlark-queue-floor --output NAME [--backend pulse|pipewire]\n"
               "                             [--levels \"2 4 6 8 10\"] [--seconds N]\n");
  return 2;
}

bool ParseNumber(const std::string& text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && *value > 0.0;
}

struct LevelResult {
  int dryEpisodes = 0;
  double lowestMs = 0.0;
  double medianMs = 0.0;
  double blocksPerBlockTime = 0.0;
  bool ok = false;
};

// Plays at one level on a freshly opened stream.
LevelResult PlayAtLevel(IMMDevice* endpoint, double levelMs, double seconds) {
  LevelResult result;
  audio::EndpointStream stream;
  if (!audio::OpenRenderStream(endpoint, stream) || !stream.Start()) return result;
  const std::uint32_t rate = stream.format->nSamplesPerSec;
  const std::uint32_t channels = stream.format->nChannels;
  const std::size_t blockFrames = dsp::FramesPerBlock(static_cast<int>(rate));
  const auto levelFrames = static_cast<std::uint32_t>(std::lround(levelMs * rate / 1000.0));
  std::vector<float> block(blockFrames * channels);
  std::vector<std::uint32_t> before;
  // Reserved up front: a reallocation while playing would be a hiccup of
  // the measurement's own making.
  before.reserve(static_cast<std::size_t>(seconds * rate / static_cast<double>(blockFrames)) + 1);
  double phase = 0.0;
  const double step = 2.0 * std::numbers::pi * kToneHz / rate;
  bool dry = false;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    UINT32 padding = 0;
    if (FAILED(stream.client->GetCurrentPadding(&padding))) return result;
    const bool settled = std::chrono::steady_clock::now() - start >= kSettle;
    if (settled && padding == 0 && !dry) ++result.dryEpisodes;
    dry = padding == 0;
    if (padding < levelFrames) {
      for (std::size_t f = 0; f < blockFrames; ++f, phase += step) {
        const float s = kToneAmplitude * static_cast<float>(std::sin(phase));
        for (std::uint32_t c = 0; c < channels; ++c) block[f * channels + c] = s;
      }
      phase = std::fmod(phase, 2.0 * std::numbers::pi);
      if (stream.WriteOutputFrame(block) == audio::WriteOutcome::kHardError) return result;
      if (settled) before.push_back(padding);
    }
    platform::SleepFor(kPassWait);
  }
  const double playedBlocks = (seconds - std::chrono::duration<double>(kSettle).count()) * rate /
                              static_cast<double>(blockFrames);
  result.blocksPerBlockTime = static_cast<double>(before.size()) / playedBlocks;
  if (!before.empty()) {
    std::sort(before.begin(), before.end());
    result.lowestMs = 1000.0 * before.front() / rate;
    result.medianMs = 1000.0 * before[before.size() / 2] / rate;
  }
  result.ok = true;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, backend;
  std::string levels = "2 4 6 8 10";
  double seconds = 20.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--output") {
      output = argv[i + 1];
    } else if (arg == "--backend") {
      backend = argv[i + 1];
    } else if (arg == "--levels") {
      levels = argv[i + 1];
    } else if (arg == "--seconds") {
      if (!ParseNumber(argv[i + 1], &seconds)) return Usage();
    } else {
      return Usage();
    }
  }
  if (argc % 2 != 1 || output.empty() || seconds <= 2.0) return Usage();
  std::vector<double> levelList;
  for (std::size_t pos = 0; pos < levels.size();) {
    const std::size_t next = std::min(levels.find(' ', pos), levels.size());
    double level = 0.0;
    if (next > pos && !ParseNumber(levels.substr(pos, next - pos), &level)) return Usage();
    if (next > pos) levelList.push_back(level);
    pos = next + 1;
  }
  if (levelList.empty()) return Usage();
  std::shared_ptr<platform::AudioBackend> made = platform::MakeAudioBackendNamed(backend);
  if (made == nullptr) return Usage();
  platform::SetAudioBackend(std::move(made));

  CoInitialize(nullptr);
  int status = 0;
  IMMDeviceEnumerator* enumerator = nullptr;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                              IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator)))) {
    std::fprintf(stderr, "quietlark-queue-floor: no sound server\n");
    CoUninitialize();
    return 1;
  }
  audio::EndpointList list = audio::ListEndpoints(enumerator, eRender);
  IMMDevice* endpoint = audio::FindEndpointByName(list, platform::WideFromUtf8(output));
  if (endpoint == nullptr) {
    std::fprintf(stderr, "quietlark-queue-floor: no output named %s\n",
                 platform::QuotedText(output).c_str());
    status = 1;
  } else {
    std::printf("# level_ms\tdry_episodes\tlowest_ms\tmedian_ms\tblocks_per_block_time\n");
    for (double level : levelList) {
      const LevelResult r = PlayAtLevel(endpoint, level, seconds);
      if (!r.ok) {
        std::fprintf(stderr, "quietlark-queue-floor: playing at %.1f ms failed\n", level);
        status = 1;
        break;
      }
      std::printf("%.1f\t%d\t%.2f\t%.2f\t%.3f\n", level, r.dryEpisodes, r.lowestMs, r.medianMs,
                  r.blocksPerBlockTime);
      std::fflush(stdout);
    }
  }
  audio::ReleaseEndpointsExcept(list);
  enumerator->Release();
  CoUninitialize();
  return status;
}
