// The audio backend on the PipeWire client library: the daemon's Audio/Sink
// nodes are the render endpoints, its Audio/Source nodes that are not
// monitors the capture endpoints, each known by its description. Every
// endpoint offers 32-bit float at the node's own rate and channel count; a
// loopback capture on a render endpoint records what the sink plays. A node
// that goes away, or a lost daemon, makes every later call on its streams
// fail with a Core Audio code (AUDCLNT_E_DEVICE_INVALIDATED,
// AUDCLNT_E_SERVICE_NOT_RUNNING), as on the PulseAudio backend; the raw
// errno value is available through platform::server::LastServerErrorCode (server_error.h).
//
// The backend also provides the program's own microphone, "Quietlark
// Microphone" (virtual_microphone.h), listed last among the render
// endpoints, for as long as it is installed.
#pragma once

#include <memory>
#include <mutex>

#include "platform/audio_backend.h"

namespace platform::pipewire {

class Connection;
class VirtualMicrophone;

// Thread-safe. Enumerators share one connection, which the backend keeps
// (its virtual microphone lives on it); once the daemon is lost, the next
// CreateEnumerator connects again and makes the microphone again.
class PipeWireBackend final : public AudioBackend {
 public:
  PipeWireBackend() = default;
  ~PipeWireBackend() override;

  // Blocks up to the daemon reply timeout while connecting, less when the
  // calling thread is told to stop (then E_ABORT); allocates.
  HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override;

  // Connects now, so that the virtual microphone exists from the start.
  // Same blocking as CreateEnumerator; a failure is tried again later.
  HRESULT Connect();

 private:
  HRESULT ConnectLocked();

  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<VirtualMicrophone> microphone_;
};

// A backend that has tried to connect once (see PipeWireBackend::Connect).
std::shared_ptr<AudioBackend> MakePipeWireBackend();

// Whether a PipeWire daemon answers on this session. Blocks up to the
// daemon reply timeout; any thread; allocates.
bool PipeWireDaemonAnswers();

}  // namespace platform::pipewire
