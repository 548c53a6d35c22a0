/*
 * Builds simulated endpoints and lets a test steer and inspect them. SimBackend::Add fills in an
 * EndpointState, stores it in the shared State and returns a SimEndpoint, which pairs a shared
 * pointer to that State with a raw pointer to the endpoint. The handle's setters change fields
 * under SimLock, and the simulated interface objects consult those fields on their later calls.
 * SetPresent and SetSource run detail::Advance before their change, so the time already passed is
 * accounted under the old settings.
 */
#include "platform/sim/sim_backend.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

#include "platform/sim/sim_state.h"

namespace platform::sim {
namespace {

int ConverterType(Resampler r) {
  switch (r) {
    case Resampler::kAuto:
      // The choice is left to the feed, because it depends on how the source and device rates
      // differ, which is not known here.
      return detail::SourceFeed::kAutoConverter;
    case Resampler::kSincBest:
      return SRC_SINC_BEST_QUALITY;
    case Resampler::kSincMedium:
      return SRC_SINC_MEDIUM_QUALITY;
    case Resampler::kSincFastest:
      return SRC_SINC_FASTEST;
    case Resampler::kZeroOrderHold:
      return SRC_ZERO_ORDER_HOLD;
    case Resampler::kLinear:
      return SRC_LINEAR;
  }
  return SRC_SINC_FASTEST;
}

// Rounds to the nearest frame but gives at least 1, also for zero or negative times: 1 ms at 44100
// Hz is 44.1 and gives 44, 20 ms gives 882.
std::uint32_t MsToFrames(double ms, std::uint32_t rateHz) {
  const double frames = std::round(ms * rateHz / 1000.0);
  return frames < 1.0 ? 1u : static_cast<std::uint32_t>(frames);
}

}  // namespace

using detail::SimLock;

// --- SimEndpoint -----------------------------------------------------------

std::wstring SimEndpoint::Name() const {
  SimLock lock(*state_);
  return endpoint_->config.name;
}

void SimEndpoint::SetName(std::wstring name) {
  SimLock lock(*state_);
  endpoint_->config.name = std::move(name);
}

void SimEndpoint::SetPresent(bool present) {
  SimLock lock(*state_);
  detail::EndpointState& ep = *endpoint_;
  // Repeating the current state changes nothing, so a second unplug in a row does not raise the
  // generation again.
  if (ep.present == present) return;
  detail::Advance(*state_, ep, state_->clock->Now());
  ep.present = present;
  // Replugging leaves the new count in place, so clients made before the unplug can still be told
  // from later ones, which present alone could not show.
  if (!present) ++ep.generation;
}

bool SimEndpoint::Present() const {
  SimLock lock(*state_);
  return endpoint_->present;
}

// Prepares the feed and end time in locals and commits them only once nothing can be refused. A
// null source skips the preparation, so empty values are committed and the call succeeds.
bool SimEndpoint::SetSource(std::unique_ptr<SampleSource> source, std::string* error) {
  SimLock lock(*state_);
  detail::EndpointState& ep = *endpoint_;
  const MonoTime now = state_->clock->Now();
  std::unique_ptr<detail::SourceFeed> feed;
  std::optional<MonoTime> endTime;
  if (source) {
    // Length and rate are read here because the source is moved into the feed below. An endless
    // source, or one without a usable rate, gets no end time.
    if (auto length = source->LengthFrames(); length && source->RateHz() > 0) {
      // Rounded up to whole nanoseconds so the count does not fall short of the sound: one frame
      // at 44100 Hz lasts 22675.7 ns and becomes 22676.
      const auto ns = static_cast<std::int64_t>(
          std::ceil(static_cast<double>(*length) * 1e9 / source->RateHz()));
      endTime = now + std::chrono::duration_cast<MonoDuration>(std::chrono::nanoseconds(ns));
    }
    feed =
        detail::SourceFeed::Create(std::move(source), ep.coding.rateHz, ep.coding.channels,
                                   ep.config.clockPpm, ConverterType(ep.config.resampler), error);
    if (!feed) return false;
  }
  // The old source plays up to now; the new one from now on.
  detail::Advance(*state_, ep, now);
  ep.feed = std::move(feed);
  ep.sourceEndTime = endTime;
  // Cleared so that the end of the new source can be reported too, even if the old one's already
  // was.
  ep.sourceEndReported = false;
  return true;
}

std::optional<MonoTime> SimEndpoint::SourceEndTime() const {
  SimLock lock(*state_);
  return endpoint_->sourceEndTime;
}

bool SimEndpoint::SourceEnded() const {
  SimLock lock(*state_);
  // The feed is only as far along as the last Advance, so even this query has to move the endpoint
  // to now first.
  detail::Advance(*state_, *endpoint_, state_->clock->Now());
  return endpoint_->feed && endpoint_->feed->Ended();
}

void SimEndpoint::SetSourceEndCallback(std::function<void()> callback) {
  SimLock lock(*state_);
  endpoint_->onSourceEnd = std::move(callback);
}

void SimEndpoint::RefuseNonZeroBufferDuration(bool refuse) {
  SimLock lock(*state_);
  endpoint_->refuseNonzeroDuration = refuse;
}

void SimEndpoint::RefuseSecondClient(bool refuse) {
  SimLock lock(*state_);
  endpoint_->refuseSecondClient = refuse;
}

void SimEndpoint::FailCall(SimCall call, HRESULT hr, int times, int skip) {
  HangCall(call, MonoDuration::zero(), hr, times, skip);
}

void SimEndpoint::HangCall(SimCall call, MonoDuration wait, HRESULT hr, int times, int skip) {
  SimLock lock(*state_);
  if (call == SimCall::kCount) return;
  detail::FaultRule rule;
  // A success code or times == 0 leaves the rule at its default, which overwrites any earlier
  // fault; ClearFault works this way. kForever is negative and so passes the test.
  if (FAILED(hr) && times != 0) rule = detail::FaultRule{hr, skip, times, wait};
  endpoint_->faults[static_cast<std::size_t>(call)] = rule;
}

void SimEndpoint::ClearFault(SimCall call) {
  FailCall(call, S_OK);
}

void SimEndpoint::ClearFaults() {
  SimLock lock(*state_);
  endpoint_->faults.fill(detail::FaultRule{});
}

std::uint64_t SimEndpoint::CallCount(SimCall call) const {
  SimLock lock(*state_);
  if (call == SimCall::kCount) return 0;
  return endpoint_->callCounts[static_cast<std::size_t>(call)];
}

void SimEndpoint::FlagPackets(DWORD flags, int count) {
  SimLock lock(*state_);
  endpoint_->forcedFlags = flags;
  endpoint_->forcedCount = std::max(count, 0);
}

void SimEndpoint::StallCapture(MonoDuration duration) {
  SimLock lock(*state_);
  // The latest call wins: a shorter stall replaces a longer one, and a zero duration ends the
  // stall at once.
  endpoint_->stalledUntil = state_->clock->Now() + duration;
}

Recording SimEndpoint::GetRecording() const {
  SimLock lock(*state_);
  Recording recording;
  recording.rateHz = endpoint_->coding.rateHz;
  recording.channels = endpoint_->coding.channels;
  // Frames enter the recording when they are released, not when they play, so no Advance is needed
  // before this copy.
  recording.samples = endpoint_->recorded.Flatten();
  recording.releases = endpoint_->releases;
  return recording;
}

void SimEndpoint::ClearRecording() {
  SimLock lock(*state_);
  endpoint_->recorded.Clear();
  endpoint_->releases.clear();
}

int SimEndpoint::LiveClients() const {
  SimLock lock(*state_);
  return static_cast<int>(endpoint_->clients.size());
}

// --- SimBackend ------------------------------------------------------------

SimBackend::SimBackend(Clock& clock) : state_(std::make_shared<detail::State>(clock)) {}

SimBackend::~SimBackend() = default;

SimEndpoint SimBackend::AddCapture(EndpointConfig config) {
  return Add(eCapture, std::move(config));
}

SimEndpoint SimBackend::AddRender(EndpointConfig config) {
  return Add(eRender, std::move(config));
}

SimEndpoint SimBackend::Add(EDataFlow flow, EndpointConfig config) {
  SimLock lock(*state_);
  auto ep = std::make_unique<detail::EndpointState>();
  ep->index = state_->endpoints.size();
  ep->flow = flow;
  ep->mixFormat = config.rawFormat.empty() ? MakeWaveFormat(config.format) : config.rawFormat;
  // Padded with zeros so that the cast below reads a complete WAVEFORMATEX from inside the vector,
  // however short rawFormat is.
  if (ep->mixFormat.size() < sizeof(WAVEFORMATEX)) ep->mixFormat.resize(sizeof(WAVEFORMATEX));
  ep->coding = DescribeFormat(reinterpret_cast<const WAVEFORMATEX*>(ep->mixFormat.data()),
                              ep->mixFormat.size());
  // A format the device cannot code still has a rate, channels and frame
  // size: it runs, delivering and recording zeros.
  if (ep->coding.channels == 0) ep->coding.channels = 1;
  if (ep->coding.rateHz == 0) ep->coding.rateHz = 48000;
  if (ep->coding.blockAlign == 0) ep->coding.blockAlign = 1;
  const std::uint32_t rate = ep->coding.rateHz;
  ep->epoch = state_->clock->Now();
  // Device frames per nanosecond of Clock time: 48000 Hz at +50 ppm gives 48002.4 frames per
  // second, or 0.0000480024 here.
  ep->framesPerNs = rate * (1.0 + config.clockPpm * 1e-6) / 1e9;
  ep->minPacketFrames = MsToFrames(config.packets.minMs, rate);
  // A maxMs below minMs gives packets of one fixed size instead of a reversed range.
  ep->maxPacketFrames = std::max(ep->minPacketFrames, MsToFrames(config.packets.maxMs, rate));
  ep->minBufferFrames = MsToFrames(config.minBufferMs, rate);
  // Moved last, since the lines above still read config.
  ep->config = std::move(config);
  detail::EndpointState* raw = ep.get();
  state_->endpoints.push_back(std::move(ep));
  return SimEndpoint(state_, raw);
}

HRESULT SimBackend::CreateEnumerator(IMMDeviceEnumerator** enumerator) {
  if (enumerator == nullptr) return E_POINTER;
  *enumerator = nullptr;
  SimLock lock(*state_);
  if (FAILED(state_->createEnumeratorError)) return state_->createEnumeratorError;
  *enumerator = detail::NewEnumerator(state_);
  return S_OK;
}

void SimBackend::FailCreateEnumerator(HRESULT hr) {
  SimLock lock(*state_);
  state_->createEnumeratorError = hr;
}

void SimBackend::FailEnumAudioEndpoints(EDataFlow flow, HRESULT hr) {
  SimLock lock(*state_);
  // Errors are kept per direction, with the flow as index; eAll is ignored.
  if (flow == eRender || flow == eCapture) state_->enumError[flow] = hr;
}

// Clears the totals when switching off as well, so read BusyTime and the counts before calling
// this with false.
void SimBackend::MeasureBusyTime(bool measure) {
  SimLock lock(*state_);
  state_->measureBusy = measure;
  state_->busy = {};
  state_->busyLocks = 0;
  state_->busyOutliers = 0;
}

std::chrono::nanoseconds SimBackend::BusyTime() const {
  SimLock lock(*state_);
  return state_->busy;
}

std::uint64_t SimBackend::BusyCalls() const {
  SimLock lock(*state_);
  return state_->busyLocks;
}

std::uint64_t SimBackend::BusyOutliers() const {
  SimLock lock(*state_);
  return state_->busyOutliers;
}

int SimBackend::LiveObjects() const {
  return state_->liveObjects.load();
}

}  // namespace platform::sim
