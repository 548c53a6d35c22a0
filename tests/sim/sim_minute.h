// A simulated minute: three endpoints on different clocks and formats, a
// small stand-in for the audio worker that polls them every virtual
// millisecond on its own thread (mic passed through to the output), and
// scheduled events that unplug and replug the microphone and stop the run.
// Shared by the determinism test and the benchmark of the simulator.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/endpoint_list.h"
#include "audio/endpoint_stream.h"
#include "dsp/frame_block.h"
#include "dsp/sample_fifo.h"
#include "platform/clock.h"
#include "platform/core_audio.h"
#include "platform/sim/sample_source.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/virtual_clock.h"

namespace simtest {

// Runs a simulated minute of audio and condenses it into counters and a digest that two runs can
// be compared by. RunSimulatedMinute sets up the clock, the endpoints and the timed events, then
// starts a worker thread that repeats RunCycle until `running` turns false. Each cycle finds and
// opens the devices, mixes microphone and loopback into the cable, and ends on a stream failure or
// the stop. The caller waits in join meanwhile, so virtual time advances through the worker's own
// sleeps. The recording is hashed after the worker has finished.
struct MinuteResult {
  std::uint64_t digest = 0;  // of everything the output endpoint received
  // Rounds of the polling loop, added up over all cycles. A shift in thread timing shows here even
  // if the audio is unchanged.
  std::uint64_t passes = 0;
  std::uint64_t cycles = 0;  // successful opens
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  std::uint64_t recordedFrames = 0;
};

// FNV-1a over 32-bit words (and the odd tail bytes).
inline void Mix(std::uint64_t& h, const void* data, std::size_t bytes) {
  // The caller's `h` is updated in place, so successive calls chain and their order matters. For 6
  // bytes, one word is mixed and then two single bytes.
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t i = 0;
  for (; i + 4 <= bytes; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, p + i, 4);
    h = (h ^ word) * 0x100000001B3ull;
  }
  for (; i < bytes; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
}

// One cycle of the stand-in worker: open, stream until a failure or stop.
inline void RunCycle(std::atomic<bool>& running, MinuteResult& result) {
  using namespace std::chrono_literals;
  IMMDeviceEnumerator* enumerator = nullptr;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                              IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator)))) {
    // Moves virtual time on before the retry. Returning at once would repeat the attempt at the
    // same instant.
    platform::SleepFor(2s);
    return;
  }
  audio::EndpointList capture = audio::ListEndpoints(enumerator, eCapture);
  audio::EndpointList render = audio::ListEndpoints(enumerator, eRender);
  IMMDevice* mic = audio::FindEndpointByName(capture, L"Microphone");
  IMMDevice* speakers = audio::FindEndpointByName(render, L"Speakers");
  IMMDevice* cable = audio::FindEndpointByName(render, L"Cable");
  // Guards the Open calls below against null devices, as the unplugged microphone is not found.
  const bool found = mic != nullptr && speakers != nullptr && cable != nullptr;
  {
    // The inner scope destroys the streams before the endpoint lists and the enumerator are
    // released below.
    audio::EndpointStream loop, micStream, out;
    if (found && audio::OpenLoopbackStream(speakers, loop) &&
        audio::OpenCaptureStream(mic, micStream) && audio::OpenRenderStream(cable, out)) {
      ++result.cycles;
      micStream.Start();
      loop.Start();
      out.Start();
      dsp::SampleFifo micFifo, loopFifo;
      const std::size_t micBlock = dsp::FramesPerBlock(micStream.format->nSamplesPerSec);
      // Counted in interleaved samples, hence the factor for channels. `micBlock` has none because
      // the microphone is mono.
      const std::size_t loopBlock =
          dsp::FramesPerBlock(loop.format->nSamplesPerSec) * loop.format->nChannels;
      const std::size_t outFrames = dsp::FramesPerBlock(out.format->nSamplesPerSec);
      const std::size_t outChannels = out.format->nChannels;
      std::vector<float> outFrame(outFrames * outChannels);
      bool broken = false;
      while (running.load() && !broken) {
        ++result.passes;
        // A failed microphone read skips the loopback read, and the cycle ends after this pass.
        broken = !micStream.ReadAvailable(micFifo) || !loop.ReadAvailable(loopFifo);
        while (!broken && micFifo.Size() >= micBlock && loopFifo.Size() >= loopBlock) {
          for (std::size_t i = 0; i < outFrames; ++i) {
            // Picks the nearest earlier microphone sample for each output frame. With 441 input
            // and 480 output frames, i = 479 gives 479 * 441 / 480 = 440, the last one, so the
            // index never leaves the block.
            const float v = micFifo.At(i * micBlock / outFrames) + 0.5f * loopFifo.At(i);
            for (std::size_t ch = 0; ch < outChannels; ++ch) outFrame[i * outChannels + ch] = v;
          }
          micFifo.RemoveFront(micBlock);
          loopFifo.RemoveFront(loopBlock);
          const audio::WriteOutcome outcome = out.WriteOutputFrame(outFrame);
          result.written += outcome == audio::WriteOutcome::kWritten;
          result.dropped += outcome == audio::WriteOutcome::kDropped;
          // A dropped frame is only counted. A hard error ends the cycle, and the worker opens
          // everything anew.
          broken = outcome == audio::WriteOutcome::kHardError;
        }
        platform::SleepFor(1ms);
      }
    } else {
      platform::SleepFor(2s);
    }
  }
  audio::ReleaseEndpointsExcept(capture);
  audio::ReleaseEndpointsExcept(render);
  enumerator->Release();
}

// Runs the minute on a thread of its own and returns what came out. The
// caller's thread only sets up and joins.
inline MinuteResult RunSimulatedMinute() {
  using namespace std::chrono_literals;
  namespace sim = platform::sim;
  // Declared before the backend that refers to it, and so destroyed after it.
  sim::VirtualClock clock;
  sim::ScopedCurrentClock useClock(clock);
  auto backend = std::make_shared<sim::SimBackend>(clock);
  sim::ScopedAudioBackend useBackend(backend);

  sim::EndpointConfig micConfig;
  micConfig.name = L"Microphone";
  micConfig.format = {sim::SampleType::kPcm16, 44100, 1, false};
  // Gives 44,100 * 1.00008, about 44,103.5 frames per virtual second. The speakers at -40 run at
  // about 47,998, so the two inputs drift apart.
  micConfig.clockPpm = 80.0;
  sim::SimEndpoint mic = backend->AddCapture(micConfig);
  mic.SetSource(sim::MakeSineSource(44100, 1, 440.0, 0.3f));

  sim::EndpointConfig speakerConfig;
  speakerConfig.name = L"Speakers";
  speakerConfig.format = {sim::SampleType::kFloat32, 48000, 2, true};
  speakerConfig.clockPpm = -40.0;
  speakerConfig.packets = {0.5, 10.0, 7};
  sim::SimEndpoint speakers = backend->AddRender(speakerConfig);
  // Loopback delivers no packets while nothing plays, and the worker writes only when both inputs
  // have a full block, so this tone keeps the output going.
  speakers.SetSource(sim::MakeSineSource(48000, 2, 1000.0, 0.2f));

  sim::EndpointConfig cableConfig;
  cableConfig.name = L"Cable";
  cableConfig.format = {sim::SampleType::kPcm16, 48000, 2, true};
  sim::SimEndpoint cable = backend->AddRender(cableConfig);

  std::atomic<bool> running{true};
  MinuteResult result;
  const platform::MonoTime t0 = clock.Now();
  // Having lost the microphone at 20 s, the worker retries about every 2 s, so the return at 23 s
  // is noticed at about 24 s.
  clock.ScheduleAt(t0 + 20s, [&] { mic.SetPresent(false); });
  clock.ScheduleAt(t0 + 23s, [&] { mic.SetPresent(true); });
  clock.ScheduleAt(t0 + 60s, [&] { running.store(false); });
  std::thread worker([&] {
    CoInitialize(nullptr);
    while (running.load()) RunCycle(running, result);
    CoUninitialize();
  });
  worker.join();

  const sim::Recording rec = cable.GetRecording();
  result.recordedFrames = rec.Frames();
  std::uint64_t h = 0xCBF29CE484222325ull;
  Mix(h, rec.samples.data(), rec.samples.size() * sizeof(float));
  for (const sim::ReleaseRecord& r : rec.releases) {
    // Release times go into the digest as well, so equal samples written at different moments give
    // different results.
    const auto ns = r.time.time_since_epoch().count();
    Mix(h, &ns, sizeof(ns));
  }
  Mix(h, &result.passes, sizeof(result.passes));
  result.digest = h;
  return result;
}

}  // namespace simtest
