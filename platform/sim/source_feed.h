// Turns a sample source into an endpoint's device frames: channel mapping,
// and resampling from the source's rate to the rate at which the endpoint's
// own clock actually runs (its nominal rate plus its offset in ppm).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/sample_source.h"

typedef struct SRC_STATE_tag SRC_STATE;

namespace platform::sim::detail {

// Thread: owned by one endpoint, called with the simulator's lock held.
// Allocates only when a larger chunk than before is asked for.
class SourceFeed {
 public:
  // Picks linear interpolation for ratios within kAutoLinearSpan of 1 and
  // the fastest sinc converter otherwise.
  static constexpr int kAutoConverter = -1;
  static constexpr double kAutoLinearSpan = 1e-3;

  // Null (with a message in *error) when the source's rate or channel count
  // is unusable or the ratio is outside what the resampler can do.
  // converterType: a libsamplerate converter, or kAutoConverter.
  static std::unique_ptr<SourceFeed> Create(std::unique_ptr<SampleSource> source,
                                            std::uint32_t deviceRateHz,
                                            std::uint16_t deviceChannels, double clockPpm,
                                            int converterType, std::string* error);
  ~SourceFeed();
  SourceFeed(const SourceFeed&) = delete;
  SourceFeed& operator=(const SourceFeed&) = delete;

  // Fills `frames` interleaved device frames at dst. Returns how many of them
  // came from the source; the rest (once the source has ended) are zeros.
  std::size_t Read(float* dst, std::size_t frames);
  // Moves past `frames` device frames; returns how many the source still had.
  std::size_t Skip(std::size_t frames);
  // True once the source has delivered its last frame.
  bool Ended() const { return ended_; }

 private:
  SourceFeed(std::unique_ptr<SampleSource> source, std::uint16_t deviceChannels, double ratio);
  static long PullCallback(void* self, float** data);
  long Pull(float** data);
  // Reads up to `frames` source frames, mapped to the device's channels.
  std::size_t ReadMapped(float* dst, std::size_t frames);

  std::unique_ptr<SampleSource> source_;
  std::uint16_t deviceChannels_;
  double ratio_;                    // device frames per source frame
  SRC_STATE* resampler_ = nullptr;  // null when the ratio is exactly 1
  std::vector<float> raw_;          // source frames before channel mapping
  std::vector<float> mapped_;       // source frames in device channels
  std::vector<float> scratch_;      // device frames that are skipped
  bool sourceDone_ = false;
  bool ended_ = false;
};

}  // namespace platform::sim::detail
