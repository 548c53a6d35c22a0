/*
 * Moves simulated endpoints forward in time and keeps the buffers behind their clients. Advance
 * turns the current time into a device frame position and steps the endpoint's cursor up to it: a
 * capture step hands source audio to the capturing clients, a render step mixes source audio and
 * render queues for the loopback clients. That audio waits as floats until it is cut into encoded
 * packets of seeded random size. Endpoint and client state is shared between calls and mostly not
 * locked here, so callers need to hold SimLock, whose destructor runs deferred callbacks after
 * unlocking.
 */
#include "platform/sim/sim_state.h"

#include <algorithm>
#include <cmath>

#include "platform/stop_request.h"
#include "platform/stream_units.h"

namespace platform::sim::detail {
namespace {

// Device frames handled per step of Advance (bounds the scratch buffers).
constexpr std::uint64_t kStepFrames = 4096;

std::uint64_t NextRandom(std::uint64_t& s) {
  // splitmix64: small, fast and the same on every platform.
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Picks a size from min to max inclusive: with 100 and 103 the span is 4, and a draw of 10 gives
// 100 + 10 % 4 = 102. The maximum must not be below the minimum, or the span can become 0.
std::uint32_t DrawPacketFrames(const EndpointState& ep, std::uint64_t& rng) {
  const std::uint32_t span = ep.maxPacketFrames - ep.minPacketFrames + 1;
  return ep.minPacketFrames + static_cast<std::uint32_t>(NextRandom(rng) % span);
}

// A client keeps the generation it was created under, so once the endpoint's generation changes it
// stays dead even while the endpoint is present.
bool Live(const EndpointState& ep, const ClientState& c) {
  return ep.present && c.generation == ep.generation && c.rules.Started();
}

// Cuts the client's pending frames into packets and drops the oldest when
// more than a buffer's worth wait.
void CutPackets(EndpointState& ep, ClientState& c, MonoTime now) {
  const std::size_t channels = ep.coding.channels;
  // Frames short of a full packet stay pending for the next step: 1000 frames with drawn sizes 480
  // and 448 leave 72 if the next size is larger.
  while (c.pending.Frames() >= c.nextPacketFrames) {
    Packet packet;
    // Reusing a spent packet keeps the capacity of its byte buffer and saves an allocation.
    if (!c.spare.empty()) {
      packet = std::move(c.spare.back());
      c.spare.pop_back();
    }
    packet.frames = c.nextPacketFrames;
    packet.flags = 0;
    ep.decoded.resize(std::size_t{packet.frames} * channels);
    c.pending.Pop(ep.decoded.data(), packet.frames);
    packet.bytes.resize(std::size_t{packet.frames} * ep.coding.blockAlign);
    EncodeFrames(ep.coding, ep.decoded.data(), packet.frames, packet.bytes.data());
    // Set when the newest packet itself was dropped, so no later packet was there to carry the
    // flag.
    if (c.discontinuityPending) {
      packet.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
      c.discontinuityPending = false;
    }
    if (c.kind == ClientKind::kLoopback &&
        std::all_of(ep.decoded.begin(), ep.decoded.end(), [](float v) { return v == 0.0f; })) {
      packet.flags |= AUDCLNT_BUFFERFLAGS_SILENT;
    }
    // The forced count belongs to the endpoint, so its clients use it up together, one per packet
    // cut.
    if (ep.forcedCount > 0) {
      packet.flags |= ep.forcedFlags;
      --ep.forcedCount;
    }
    // Position of the packet's first frame, hence taken before the advance. Dropped packets have
    // advanced it too, so a reader sees a jump across a gap.
    packet.devicePosition = c.streamPosition;
    packet.qpcHns = HnsSinceEpoch(now);
    c.streamPosition += packet.frames;
    c.readyFrames += packet.frames;
    c.ready.push_back(std::move(packet));
    c.nextPacketFrames = DrawPacketFrames(ep, c.rng);

    // Overflow: the oldest packet not handed out is lost, and the one after
    // the gap says so.
    // A packet handed out by GetBuffer is ready.front() and stays.
    const bool held = c.rules.BufferHeld();
    // With a buffer of 1000 frames and three packets of 400, 1200 wait and one is dropped, leaving
    // 800. While a packet is held, the victim is index 1, so the loop needs at least two packets;
    // the held one may remain even if it alone exceeds the buffer.
    while (c.readyFrames > c.bufferFrames && c.ready.size() > (held ? 1u : 0u)) {
      const std::size_t victim = held ? 1 : 0;
      c.readyFrames -= c.ready[victim].frames;
      c.spare.push_back(std::move(c.ready[victim]));
      c.ready.erase(c.ready.begin() + static_cast<std::ptrdiff_t>(victim));
      if (victim < c.ready.size()) {
        c.ready[victim].flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
      } else {
        c.discontinuityPending = true;
      }
    }
  }
}

void StepCapture(EndpointState& ep, std::uint64_t frames, MonoTime now) {
  const std::size_t channels = ep.coding.channels;
  bool any = false;
  for (ClientState* c : ep.clients) any = any || (c->kind == ClientKind::kCapture && Live(ep, *c));
  // The source still moves on with the device clock, so a client that starts later hears it from
  // the current position.
  if (!any) {
    if (ep.feed) ep.feed->Skip(frames);
    return;
  }
  ep.chunk.resize(frames * channels);
  if (ep.feed) {
    ep.feed->Read(ep.chunk.data(), frames);
  } else {
    std::fill(ep.chunk.begin(), ep.chunk.end(), 0.0f);
  }
  // Each client gets its own copy of the chunk, because packet sizes and overflow differ between
  // clients.
  for (ClientState* c : ep.clients) {
    if (c->kind != ClientKind::kCapture || !Live(ep, *c)) continue;
    c->pending.Push(ep.chunk.data(), frames);
    CutPackets(ep, *c, now);
  }
}

void StepRender(EndpointState& ep, std::uint64_t frames, MonoTime now) {
  const std::size_t channels = ep.coding.channels;
  bool loopback = false;
  // Worked out before the feed is read, so the step in which the feed runs out still reaches the
  // loopback clients.
  bool rendering = ep.feed && !ep.feed->Ended();
  for (ClientState* c : ep.clients) {
    if (!Live(ep, *c)) continue;
    loopback = loopback || c->kind == ClientKind::kLoopback;
    rendering = rendering || c->kind == ClientKind::kRender;
  }
  if (!loopback) {
    // Nobody listens: the program and the queues move on unheard.
    if (ep.feed) ep.feed->Skip(frames);
    for (ClientState* c : ep.clients) {
      if (c->kind == ClientKind::kRender && Live(ep, *c)) c->queue.PopAdd(nullptr, frames);
    }
    return;
  }
  ep.chunk.resize(frames * channels);
  if (ep.feed) {
    ep.feed->Read(ep.chunk.data(), frames);
  } else {
    std::fill(ep.chunk.begin(), ep.chunk.end(), 0.0f);
  }
  for (ClientState* c : ep.clients) {
    // Queues are summed without clamping; EncodeFrames limits the result for integer formats.
    if (c->kind == ClientKind::kRender && Live(ep, *c)) c->queue.PopAdd(ep.chunk.data(), frames);
  }
  // With nothing playing, loopback clients get no packets at all rather than silent ones.
  if (!rendering) return;
  for (ClientState* c : ep.clients) {
    if (c->kind != ClientKind::kLoopback || !Live(ep, *c)) continue;
    c->pending.Push(ep.chunk.data(), frames);
    CutPackets(ep, *c, now);
  }
}

}  // namespace

// Appends frames, growing the ring when they do not fit. The capacity starts at 1024 samples and
// only doubles, because wrapping with a mask needs a power of two: 1000 held plus 100 new grows it
// to 2048. Growing copies the samples out in order, so the head restarts at 0.
void FrameRing::Push(const float* frames, std::size_t count) {
  const std::size_t n = count * channels_;
  if (size_ + n > buffer_.size()) {
    std::size_t capacity = buffer_.empty() ? 1024 : buffer_.size();
    while (capacity < size_ + n) capacity *= 2;
    std::vector<float> grown(capacity);
    for (std::size_t k = 0; k < size_; ++k) grown[k] = buffer_[(head_ + k) & (buffer_.size() - 1)];
    buffer_.swap(grown);
    head_ = 0;
  }
  const std::size_t mask = buffer_.size() - 1;
  for (std::size_t k = 0; k < n; ++k) buffer_[(head_ + size_ + k) & mask] = frames[k];
  size_ += n;
}

// Adds to the mix instead of overwriting it, so several queues can share one buffer. A ring with
// too few samples gives what it has and leaves the rest of the mix untouched; a null mix discards
// the samples.
void FrameRing::PopAdd(float* mix, std::size_t count) {
  const std::size_t n = std::min(count * channels_, size_);
  if (mix != nullptr) {
    const std::size_t mask = buffer_.size() - 1;
    for (std::size_t k = 0; k < n; ++k) mix[k] += buffer_[(head_ + k) & mask];
  }
  if (n > 0) head_ = (head_ + n) & (buffer_.size() - 1);
  size_ -= n;
}

// Clearing first turns PopAdd's addition into a copy. Only the samples actually available are
// written, so callers check Frames() if they need the full count.
void FrameRing::Pop(float* dst, std::size_t count) {
  const std::size_t n = std::min(count * channels_, size_);
  std::fill(dst, dst + n, 0.0f);
  PopAdd(dst, count);
}

void RecordingStore::Append(const float* samples, std::size_t count) {
  // Chunks big enough that a minute of stereo takes a few dozen.
  constexpr std::size_t kChunkSamples = std::size_t{1} << 20;
  // A segment is never filled past its reserved capacity, so recorded samples are not moved as the
  // recording grows. A block larger than a chunk gets a segment of its own size.
  if (segments_.empty() ||
      segments_.back().data.size() + count > segments_.back().data.capacity()) {
    segments_.emplace_back();
    segments_.back().data.reserve(std::max(kChunkSamples, count));
  }
  segments_.back().data.insert(segments_.back().data.end(), samples, samples + count);
}

// Silence is kept as a count, not as samples. Within a segment the zeros come before the data, so
// a new segment is needed once the last one holds data; repeated calls otherwise extend the same
// count.
void RecordingStore::AppendZeros(std::size_t count) {
  if (segments_.empty() || !segments_.back().data.empty()) segments_.emplace_back();
  segments_.back().zerosBefore += count;
}

std::vector<float> RecordingStore::Flatten() const {
  std::size_t total = 0;
  for (const Segment& s : segments_) total += s.zerosBefore + s.data.size();
  std::vector<float> out;
  out.reserve(total);
  for (const Segment& s : segments_) {
    out.insert(out.end(), s.zerosBefore, 0.0f);
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  return out;
}

// Adds itself to the endpoint's client list without locking, so the creator must hold the lock.
// Mixing the serial into the seed gives each client its own packet sizes, repeatable for the same
// seed and serial.
ClientState::ClientState(std::shared_ptr<State> owner, EndpointState* ep,
                         std::uint64_t clientSerial)
    : state(std::move(owner)),
      endpoint(ep),
      serial(clientSerial),
      generation(ep->generation),
      rng(ep->config.packets.seed * 0x100000001B3ull + clientSerial) {
  pending.SetChannels(ep->coding.channels);
  queue.SetChannels(ep->coding.channels);
  ep->clients.push_back(this);
}

// The list holds plain pointers, so the client must leave it, under the lock, before its members
// are destroyed.
ClientState::~ClientState() {
  SimLock lock(*state);
  auto& list = endpoint->clients;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// Records how long the lock was held, then runs the deferred calls. Very long holds are only
// counted, so that they do not distort the busy total.
SimLock::~SimLock() {
  if (state_.measureBusy && lockedAt_) {
    const auto held = std::chrono::steady_clock::now() - *lockedAt_;
    if (held < State::kBusyOutlier) {
      state_.busy += held;
      ++state_.busyLocks;
    } else {
      ++state_.busyOutliers;
    }
  }
  if (state_.deferred.empty()) return;
  std::vector<std::function<void()>> calls;
  // The calls are taken out while still locked, so no other thread can run them again, and run
  // after unlocking, so they may take the lock themselves.
  calls.swap(state_.deferred);
  lock_.unlock();
  for (auto& call : calls) call();
}

// Counts the call and applies the endpoint's fault rule for it. With skip 2 and times 1, the first
// two calls pass, the third fails, and the rule is then cleared. A hang is only reported through
// the pointer; waiting is left to the caller.
HRESULT CheckFault(EndpointState& ep, SimCall call, MonoDuration* hang) {
  const auto i = static_cast<std::size_t>(call);
  ++ep.callCounts[i];
  if (hang != nullptr) *hang = MonoDuration::zero();
  FaultRule& rule = ep.faults[i];
  if (rule.hr == S_OK) return S_OK;
  if (rule.skip > 0) {
    --rule.skip;
    return S_OK;
  }
  const HRESULT hr = rule.hr;
  if (hang != nullptr) *hang = rule.hang;
  if (rule.times != SimEndpoint::kForever && --rule.times <= 0) rule = FaultRule{};
  return hr;
}

// Sleeps in slices of at most kStopPollInterval so that a stop request ends the wait early with
// E_ABORT. A wait of zero returns S_OK at once.
HRESULT HangLikeAServer(Clock& clock, MonoDuration wait) {
  const MonoTime end = clock.Now() + wait;
  for (MonoTime now = clock.Now(); now < end; now = clock.Now()) {
    if (StopRequested()) return E_ABORT;
    clock.SleepUntil(std::min(end, now + kStopPollInterval));
  }
  return S_OK;
}

HRESULT CheckValid(const ClientState& client) {
  const EndpointState& ep = *client.endpoint;
  if (!ep.present || client.generation != ep.generation) return AUDCLNT_E_DEVICE_INVALIDATED;
  return S_OK;
}

std::uint64_t PositionAt(const EndpointState& ep, MonoTime now) {
  if (now <= ep.epoch) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - ep.epoch).count();
  return static_cast<std::uint64_t>(std::floor(static_cast<double>(ns) * ep.framesPerNs));
}

// Draws the first packet size; CutPackets draws each later one after cutting a packet.
void PrepareCapture(ClientState& client) {
  client.nextPacketFrames = DrawPacketFrames(*client.endpoint, client.rng);
}

// Brings the endpoint up to now; a time at or before the cursor moves nothing. A lag of 10000
// frames is handled as 4096, 4096 and 1808, and all packets cut on the way carry the same time
// stamp.
void Advance(State& state, EndpointState& ep, MonoTime now) {
  const std::uint64_t target = PositionAt(ep, now);
  while (ep.cursor < target) {
    const std::uint64_t frames = std::min(kStepFrames, target - ep.cursor);
    if (ep.flow == eCapture) {
      StepCapture(ep, frames, now);
    } else {
      StepRender(ep, frames, now);
    }
    ep.cursor += frames;
  }
  // Reported once, through the deferred list, because the callback must not run while the lock is
  // held.
  if (ep.feed && ep.feed->Ended() && !ep.sourceEndReported) {
    ep.sourceEndReported = true;
    if (ep.onSourceEnd) state.deferred.push_back(ep.onSourceEnd);
  }
}

}  // namespace platform::sim::detail
