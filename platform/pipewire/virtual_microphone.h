// Quietlark's own microphone: an Audio/Source node that this program
// provides, so that conferencing and recording programs record the cleaned
// voice from it directly. The backend keeps it for as long as it is
// installed, whatever happens to the processing; while nothing plays into it
// (processing stopped or restarting), it sends silence. It runs only while a
// program records it; until then what is written waits in its ring (and
// what does not fit is refused), and a reader that starts gets the voice
// from that moment on. The render endpoint
// "Quietlark Microphone" stands for it: a render client there writes into
// the node's ring, which the graph's data thread empties into the node.
//
// A source of the same name made by the virtual-cable tool (quietlark.cable=1)
// must never exist beside it, or programs would offer two microphones of one
// name: while such a cable exists the node is not made, and it is made again
// once the cable is gone.
//
// Threads: made and updated on any thread except the loop thread; the
// writer's calls on the thread that owns the render client; the sample
// callback on the graph's data thread, which only moves samples out of the
// ring and never allocates or locks.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/cable_modules.h"
#include "platform/server/frame_ring.h"
#include "platform/pipewire/pw_connection.h"
#include "platform/pipewire/pw_devices.h"

namespace platform::pipewire {

// The node's names, and the property that marks it as a Quietlark node.
inline constexpr char kMicrophoneNodeName[] = "quietlark_microphone";
inline constexpr char kMicrophoneDescription[] = "Quietlark Microphone";
inline constexpr const char* kMicrophoneMarkKey = platform::kVirtualMicrophoneMarkProperty;

class VirtualMicrophone final : public CableListener {
 public:
  explicit VirtualMicrophone(std::shared_ptr<Connection> connection);
  // Removes the node. Takes the connection's lock.
  ~VirtualMicrophone();
  VirtualMicrophone(const VirtualMicrophone&) = delete;
  VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

  const std::shared_ptr<Connection>& connection() const { return connection_; }

  // Makes the node when it is missing and no cable microphone exists, and
  // removes it while one does. Caller holds the connection's lock; does not
  // wait for the daemon; allocates when it makes the node.
  void UpdateLocked(bool cableExists);
  // Loop thread, under the lock: the same, as the registry changes.
  void OnCablePresenceLocked(bool cableExists) override { UpdateLocked(cableExists); }
  // True while the node exists on a live connection. Any thread.
  bool Present() const;
  // Changes each time the node is made again; a writer attached to an
  // earlier node is invalidated. Any thread.
  std::uint32_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // The endpoint that stands for the node.
  static DeviceInfo Device();

  // The one render client that writes into the node: Attach fails while
  // another is attached. The owner thread of that client; never block.
  bool AttachWriter();
  void DetachWriter();
  server::FrameRing& Ring() { return ring_; }
  // While not playing, the node sends silence and leaves the ring alone.
  void SetPlaying(bool playing) { playing_.store(playing, std::memory_order_release); }
  // Frames on their way from the node to its readers (the graph's delay
  // at the node's rate). Any thread; never blocks.
  std::uint32_t GraphDelayFrames() const;

 private:
  static void OnProcess(void* self);
  static void OnState(void* self, enum pw_stream_state old, enum pw_stream_state state,
                      const char* error);
  void DestroyLocked();

  const std::shared_ptr<Connection> connection_;
  pw_stream* stream_ = nullptr;  // under the lock
  spa_hook listener_{};
  server::FrameRing ring_;
  std::atomic<bool> present_{false};
  std::atomic<bool> failed_{false};
  // The graph's delay, as the data thread last read it.
  std::atomic<std::uint32_t> delayFrames_{0};
  std::atomic<bool> playing_{false};
  // Set when the node starts running; the data thread then drops what
  // waited in the ring.
  std::atomic<bool> freshStart_{true};
  std::atomic<bool> writerAttached_{false};
  std::atomic<std::uint32_t> generation_{0};
};

}  // namespace platform::pipewire
