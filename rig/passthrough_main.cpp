// quietlark-passthrough: copies a capture source into a sink with small,
// steady buffers and nothing in between. A measuring aid for the rig: it
// carries the output of a sound-server echo canceller (a source) into the
// "Virtual Cable" the same way the program plays its output there, and its
// own delay is measured on the bare microphone.
//
//   quietlark-passthrough --from SOURCE --to SINK [--seconds N]
//
// Runs until SIGINT/SIGTERM or N seconds. Talks to the server in
// PULSE_SERVER (or the default one).
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dsp/frame_block.h"
#include "platform/printable_text.h"

namespace {

constexpr std::uint32_t kRateHz = 48000;
constexpr std::uint8_t kChannels = 1;
// The program's own block, so that the pass-through is measured as it plays.
constexpr std::uint32_t kBlockMs = dsp::kBlockDurationMs;
constexpr auto kBlockFrames = static_cast<std::uint32_t>(dsp::FramesPerBlock(kRateHz));
constexpr std::uint32_t kBlockBytes = kBlockFrames * kChannels * sizeof(float);
// Playback keeps two blocks queued: one playing, one ready.
constexpr std::uint32_t kPlayTargetBytes = 2 * kBlockBytes;

constexpr pa_usec_t kMaxRecordQueueUs = 3 * kBlockMs * 1000;

std::atomic<bool> g_stop{false};

void OnSignal(int) {
  g_stop = true;
}

struct SimpleCloser {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimplePtr = std::unique_ptr<pa_simple, SimpleCloser>;

int Usage() {
  std::fprintf(stderr, "usage: quietlark-passthrough --from SOURCE --to SINK [--seconds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string from, to;
  double seconds = 0.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--from") {
      from = argv[i + 1];
    } else if (arg == "--to") {
      to = argv[i + 1];
    } else if (arg == "--seconds") {
      char* end = nullptr;
      seconds = std::strtod(argv[i + 1], &end);
      if (end == argv[i + 1] || *end != '\0' || seconds < 0.0) return Usage();
    } else {
      return Usage();
    }
  }
  if (argc % 2 != 1 || from.empty() || to.empty()) return Usage();

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRateHz, kChannels};
  pa_buffer_attr recordAttr{};
  recordAttr.maxlength = std::uint32_t(-1);
  recordAttr.fragsize = kBlockBytes;
  pa_buffer_attr playAttr{};
  playAttr.maxlength = std::uint32_t(-1);
  playAttr.tlength = kPlayTargetBytes;
  playAttr.prebuf = kBlockBytes;
  playAttr.minreq = kBlockBytes;

  int error = 0;
  SimplePtr record(pa_simple_new(nullptr, "quietlark-passthrough", PA_STREAM_RECORD, from.c_str(),
                                 "capture", &spec, nullptr, &recordAttr, &error));
  if (!record) {
    std::fprintf(stderr, "quietlark-passthrough: cannot record %s: %s\n",
                 platform::QuotedText(from).c_str(), pa_strerror(error));
    return 1;
  }
  SimplePtr play(pa_simple_new(nullptr, "quietlark-passthrough", PA_STREAM_PLAYBACK, to.c_str(),
                               "output", &spec, nullptr, &playAttr, &error));
  if (!play) {
    std::fprintf(stderr, "quietlark-passthrough: cannot play into %s: %s\n",
                 platform::QuotedText(to).c_str(), pa_strerror(error));
    return 1;
  }

  // What was captured while the playback stream connected would stay
  // queued for good, as extra delay.
  if (pa_simple_flush(record.get(), &error) < 0) {
    std::fprintf(stderr, "quietlark-passthrough: %s\n", pa_strerror(error));
    return 1;
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  const auto start = std::chrono::steady_clock::now();
  std::vector<float> block(kBlockFrames * kChannels);
  while (!g_stop) {
    if (seconds > 0.0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds)
      break;
    if (pa_simple_read(record.get(), block.data(), kBlockBytes, &error) < 0 ||
        pa_simple_write(play.get(), block.data(), kBlockBytes, &error) < 0) {
      if (g_stop) break;
      std::fprintf(stderr, "quietlark-passthrough: %s\n", pa_strerror(error));
      return 1;
    }
    // A stall (the server's or this program's) leaves captured sound queued
    // for good; what is queued beyond the allowance is dropped.
    const pa_usec_t queued_us = pa_simple_get_latency(record.get(), &error);
    if (queued_us != pa_usec_t(-1) && queued_us > kMaxRecordQueueUs &&
        pa_simple_read(record.get(), block.data(), kBlockBytes, &error) < 0) {
      if (g_stop) break;
      std::fprintf(stderr, "quietlark-passthrough: %s\n", pa_strerror(error));
      return 1;
    }
  }
  return 0;
}
