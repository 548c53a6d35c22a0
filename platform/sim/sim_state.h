// Inside the simulated backend: the state of endpoints and clients behind
// the interface objects, and how an endpoint moves forward in time. Every
// member is guarded by State::mutex (take it with SimLock).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/core_audio.h"
#include "platform/linux/stream_state_rules.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_format.h"
#include "platform/sim/source_feed.h"

namespace platform::sim::detail {

// Interleaved float frames in a ring that grows by doubling and never
// shrinks.
class FrameRing {
 public:
  void SetChannels(std::size_t channels) { channels_ = channels; }
  std::size_t Frames() const { return size_ / (channels_ == 0 ? 1 : channels_); }
  void Push(const float* frames, std::size_t count);
  // Removes `count` frames from the front (no more than held); adds them
  // into `mix` when mix is not null.
  void PopAdd(float* mix, std::size_t count);
  // Removes `count` frames from the front into dst.
  void Pop(float* dst, std::size_t count);
  void Clear() { head_ = size_ = 0; }

 private:
  std::vector<float> buffer_;  // power-of-two size, or empty
  std::size_t head_ = 0;
  std::size_t size_ = 0;  // samples
  std::size_t channels_ = 1;
};

// What render clients released on an endpoint, kept without moving samples
// already stored: data in chunks reserved up front, silence as a count.
class RecordingStore {
 public:
  void Append(const float* samples, std::size_t count);
  void AppendZeros(std::size_t count);
  // The whole recording as one interleaved array.
  std::vector<float> Flatten() const;
  void Clear() { segments_.clear(); }

 private:
  struct Segment {
    std::size_t zerosBefore = 0;
    std::vector<float> data;
  };
  std::vector<Segment> segments_;
};

struct Packet {
  std::vector<BYTE> bytes;
  std::uint32_t frames = 0;
  DWORD flags = 0;
  std::uint64_t devicePosition = 0;  // stream frames before this packet
  std::uint64_t qpcHns = 0;          // clock time when it was complete
};

struct FaultRule {
  HRESULT hr = S_OK;
  int skip = 0;
  int times = 0;        // SimEndpoint::kForever: unlimited
  MonoDuration hang{};  // how long a failing call waits first (HangCall)
};

struct State;
struct EndpointState;

enum class ClientKind { kNone, kCapture, kLoopback, kRender };

// One IAudioClient with the capture or render client obtained from it. Lives
// as long as any of those interface objects.
struct ClientState {
  ClientState(std::shared_ptr<State> owner, EndpointState* ep, std::uint64_t clientSerial);
  ~ClientState();  // unregisters from its endpoint
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  std::shared_ptr<State> state;
  EndpointState* endpoint;
  std::uint64_t serial;                 // number on its endpoint, from 1
  std::uint64_t generation;             // the endpoint's presence generation at Activate
  ClientKind kind = ClientKind::kNone;  // set by Initialize
  // Initialised, started, buffer handed out: the shared call-order rules.
  StreamStateRules rules;
  std::uint32_t bufferFrames = 0;

  // Capture and loopback.
  FrameRing pending;  // device frames not yet cut into a packet
  std::uint32_t nextPacketFrames = 0;
  std::uint64_t streamPosition = 0;
  // Few packets wait at a time; a vector keeps its storage, so a client read
  // in time costs no allocation (a deque would cycle its blocks).
  std::vector<Packet> ready;
  std::vector<Packet> spare;
  std::uint64_t readyFrames = 0;
  bool discontinuityPending = false;
  std::uint64_t rng;

  // Render.
  FrameRing queue;
  std::vector<BYTE> renderBuffer;
};

struct EndpointState {
  std::uint64_t index = 0;  // creation order within the backend
  EDataFlow flow = eCapture;
  EndpointConfig config;
  std::vector<BYTE> mixFormat;
  SampleCoding coding;
  bool present = true;
  std::uint64_t generation = 0;  // bumped at every unplugging
  MonoTime epoch;                // device position 0
  double framesPerNs = 0.0;      // true device rate
  std::uint64_t cursor = 0;      // device frames already processed
  std::uint32_t minPacketFrames = 1;
  std::uint32_t maxPacketFrames = 1;
  std::uint32_t minBufferFrames = 1;

  std::unique_ptr<SourceFeed> feed;
  std::optional<MonoTime> sourceEndTime;
  bool sourceEndReported = false;
  std::function<void()> onSourceEnd;

  std::vector<ClientState*> clients;
  std::uint64_t nextClientSerial = 1;
  bool refuseNonzeroDuration = false;
  bool refuseSecondClient = false;
  std::array<FaultRule, static_cast<std::size_t>(SimCall::kCount)> faults{};
  std::array<std::uint64_t, static_cast<std::size_t>(SimCall::kCount)> callCounts{};
  DWORD forcedFlags = 0;
  int forcedCount = 0;
  // Capture clients are handed no packet before this time (StallCapture).
  MonoTime stalledUntil{};
  RecordingStore recorded;
  std::vector<ReleaseRecord> releases;

  std::vector<float> chunk;    // scratch: frames of one step
  std::vector<float> decoded;  // scratch: one release or packet as floats
};

struct State {
  explicit State(Clock& c) : clock(&c) {}

  std::mutex mutex;
  Clock* clock;
  std::vector<std::unique_ptr<EndpointState>> endpoints;
  HRESULT createEnumeratorError = S_OK;
  std::array<HRESULT, 2> enumError{S_OK, S_OK};  // by flow
  std::vector<std::function<void()>> deferred;   // run after unlocking
  std::atomic<int> liveObjects{0};
  // Time the lock was held and how often it was taken, kept only when asked
  // for (benchmarks). A hold longer than kBusyOutlier is taken for a thread
  // that lost the processor meanwhile and is left out (and counted apart).
  static constexpr std::chrono::microseconds kBusyOutlier{200};
  bool measureBusy = false;
  std::chrono::nanoseconds busy{};
  std::uint64_t busyLocks = 0;
  std::uint64_t busyOutliers = 0;
};

// Holds State::mutex; on destruction unlocks and then runs the callbacks
// queued meanwhile, so that they may call the simulator themselves.
class SimLock {
 public:
  explicit SimLock(State& state) : state_(state), lock_(state.mutex) {
    if (state_.measureBusy) lockedAt_ = std::chrono::steady_clock::now();
  }
  ~SimLock();
  SimLock(const SimLock&) = delete;
  SimLock& operator=(const SimLock&) = delete;

 private:
  State& state_;
  std::unique_lock<std::mutex> lock_;
  std::optional<std::chrono::steady_clock::time_point> lockedAt_;
};

// Counts the call and returns the failure a test asked for, or S_OK. When
// `hang` is given, it receives how long the failing call is to wait before
// it fails (zero when it fails at once or does not fail).
HRESULT CheckFault(EndpointState& ep, SimCall call, MonoDuration* hang = nullptr);
// The wait of a hanging call: sleeps `wait` on `clock` in steps of the stop
// poll interval; E_ABORT as soon as the calling thread is told to stop,
// S_OK when the time is up. Call without the simulator's lock: the sleep
// runs the clock's events, which may call the simulator.
HRESULT HangLikeAServer(Clock& clock, MonoDuration wait);
// AUDCLNT_E_DEVICE_INVALIDATED for a client made before the endpoint was
// last unplugged or while it is gone; S_OK otherwise.
HRESULT CheckValid(const ClientState& client);
// Brings the endpoint up to `now` (see SimBackend's header comment).
void Advance(State& state, EndpointState& ep, MonoTime now);
// The device position at `now`.
std::uint64_t PositionAt(const EndpointState& ep, MonoTime now);
// Resets a fresh client's packet cutting (after Initialize).
void PrepareCapture(ClientState& client);

// Interface objects (sim_objects.cpp). Each returns an object with one
// reference.
IMMDeviceEnumerator* NewEnumerator(std::shared_ptr<State> state);
IMMDevice* NewDevice(std::shared_ptr<State> state, EndpointState* ep);
IAudioClient* NewAudioClient(std::shared_ptr<State> state, EndpointState* ep);

}  // namespace platform::sim::detail
