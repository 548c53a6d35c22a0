/*
 * Delivers a sample source at an endpoint's rate and channel count, filling with zeros once the
 * source has run out. Channels are mapped first and the result is resampled, so the resampler
 * works in device channels; at a ratio of exactly 1 it is left out. Read pulls through the
 * resampler's callback, which fetches source blocks as needed, and Skip moves the same position
 * without delivering samples. A request that cannot be filled marks the feed as ended for good.
 */
#include "platform/sim/source_feed.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

namespace platform::sim::detail {
namespace {

// Source frames fetched per resampler callback.
constexpr std::size_t kPullFrames = 1024;

}  // namespace

std::unique_ptr<SourceFeed> SourceFeed::Create(std::unique_ptr<SampleSource> source,
                                               std::uint32_t deviceRateHz,
                                               std::uint16_t deviceChannels, double clockPpm,
                                               int converterType, std::string* error) {
  auto fail = [error](const std::string& message) {
    if (error != nullptr) *error = message;
    return nullptr;
  };
  if (!source) return fail("no source");
  if (source->RateHz() == 0 || source->Channels() == 0)
    return fail("source without rate or channels");
  if (deviceRateHz == 0 || deviceChannels == 0) return fail("endpoint without rate or channels");
  // The clock error becomes part of the ratio: 48,000 Hz at 100 ppm is 48,004.8, so even a 48,000
  // Hz source is resampled, by 1.0001.
  const double deviceRate = deviceRateHz * (1.0 + clockPpm * 1e-6);
  const double ratio = deviceRate / source->RateHz();
  std::unique_ptr<SourceFeed> feed(new SourceFeed(std::move(source), deviceChannels, ratio));
  if (ratio != 1.0) {
    if (src_is_valid_ratio(ratio) == 0) return fail("resampling ratio out of range");
    if (converterType == kAutoConverter) {
      // A ratio close to 1 gets the cheap linear converter; larger changes get a sinc one. A type
      // named by the caller is used as given.
      converterType = std::fabs(ratio - 1.0) <= kAutoLinearSpan ? SRC_LINEAR : SRC_SINC_FASTEST;
    }
    int err = 0;
    // The resampler keeps the feed's address for its callbacks. The feed lives on the heap, so
    // handing on the unique_ptr does not move it.
    feed->resampler_ = src_callback_new(&SourceFeed::PullCallback, converterType, deviceChannels,
                                        &err, feed.get());
    if (feed->resampler_ == nullptr) return fail(std::string("resampler: ") + src_strerror(err));
  }
  return feed;
}

SourceFeed::SourceFeed(std::unique_ptr<SampleSource> source, std::uint16_t deviceChannels,
                       double ratio)
    : source_(std::move(source)), deviceChannels_(deviceChannels), ratio_(ratio) {}

SourceFeed::~SourceFeed() {
  if (resampler_ != nullptr) src_delete(resampler_);
}

std::size_t SourceFeed::ReadMapped(float* dst, std::size_t frames) {
  const std::size_t inChannels = source_->Channels();
  const std::size_t outChannels = deviceChannels_;
  if (inChannels == outChannels) return source_->Read(dst, frames);
  raw_.resize(frames * inChannels);
  const std::size_t got = source_->Read(raw_.data(), frames);
  for (std::size_t i = 0; i < got; ++i) {
    const float* in = raw_.data() + i * inChannels;
    float* out = dst + i * outChannels;
    if (outChannels == 1) {
      // A mono device hears the average of the source's channels.
      float sum = 0.0f;
      for (std::size_t c = 0; c < inChannels; ++c) sum += in[c];
      out[0] = sum / static_cast<float>(inChannels);
    } else {
      // Otherwise the source's channels repeat across the device's.
      for (std::size_t c = 0; c < outChannels; ++c) out[c] = in[c % inChannels];
    }
  }
  return got;
}

long SourceFeed::PullCallback(void* self, float** data) {
  return static_cast<SourceFeed*>(self)->Pull(data);
}

long SourceFeed::Pull(float** data) {
  mapped_.resize(kPullFrames * deviceChannels_);
  *data = mapped_.data();
  if (sourceDone_) return 0;
  const std::size_t got = ReadMapped(mapped_.data(), kPullFrames);
  // A short block is still delivered; the next call returns 0, which tells the resampler that the
  // input is over, and the source is not read again.
  if (got < kPullFrames) sourceDone_ = true;
  return static_cast<long>(got);
}

std::size_t SourceFeed::Read(float* dst, std::size_t frames) {
  std::size_t done = 0;
  if (!ended_) {
    if (resampler_ == nullptr) {
      done = ReadMapped(dst, frames);
    } else {
      while (done < frames) {
        const long got = src_callback_read(resampler_, ratio_, static_cast<long>(frames - done),
                                           dst + done * deviceChannels_);
        // Nothing more comes, either because the resampler has given out its tail or because it
        // failed; both end the feed.
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
      }
    }
    // With 100 frames left and 480 wanted, 100 are returned and 380 are zeros. A source that ends
    // exactly with a request is noticed at the next one.
    if (done < frames) ended_ = true;
  }
  std::fill(dst + done * deviceChannels_, dst + frames * deviceChannels_, 0.0f);
  return done;
}

std::size_t SourceFeed::Skip(std::size_t frames) {
  if (ended_) return 0;
  // Only without resampling and channel mapping does one device frame equal one source frame in
  // the same layout, so the source can skip by itself.
  if (resampler_ == nullptr && source_->Channels() == deviceChannels_) {
    const std::size_t n = source_->Skip(frames);
    if (n < frames) ended_ = true;
    return n;
  }
  // Through the resampler, so that its state and the source stay in step.
  constexpr std::size_t kChunkFrames = 4096;
  // A buffer of its own, because Read may fill mapped_ and raw_ during the same call.
  scratch_.resize(kChunkFrames * deviceChannels_);
  std::size_t skipped = 0;
  while (skipped < frames && !ended_) {
    const std::size_t want = std::min(kChunkFrames, frames - skipped);
    // A short Read sets ended_, which also ends this loop.
    skipped += Read(scratch_.data(), want);
  }
  return skipped;
}

}  // namespace platform::sim::detail
