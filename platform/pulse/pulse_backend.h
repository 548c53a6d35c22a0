// The audio backend on the PulseAudio client library (which also serves
// PipeWire desktops through pipewire-pulse): the server's sinks are the
// render endpoints, its sources that are not monitors the capture endpoints,
// each known by its description. Every endpoint offers 32-bit float at the
// device's own rate and channel count; a loopback capture on a render
// endpoint records the sink's monitor. A device that goes away, or a lost
// server, makes every later call on its streams fail with a Core Audio code
// (AUDCLNT_E_DEVICE_INVALIDATED, AUDCLNT_E_SERVICE_NOT_RUNNING); the raw
// library code is available through platform::server::LastServerErrorCode (server_error.h).
//
// The real programs install it at start:
//   platform::SetAudioBackend(platform::pulse::MakePulseBackend());
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_backend.h"

namespace platform::pulse {

class Connection;

// Thread-safe. Enumerators made while another object of the backend still
// holds the server connection share it; once the last of them is gone, so
// is the connection, and the next CreateEnumerator makes a new one (as it
// does after the connection is lost). A connection that outlived the
// streams would keep the pages of the server's and its own shared memory
// pools that every reopened stream touches, and so grow with each reopen.
class PulseBackend final : public AudioBackend {
 public:
  PulseBackend() = default;
  ~PulseBackend() override;

  // Blocks up to the server reply timeout while connecting, less when the
  // calling thread is told to stop (then E_ABORT); allocates.
  HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override;

 private:
  std::mutex mutex_;
  std::weak_ptr<Connection> connection_;
};

std::shared_ptr<AudioBackend> MakePulseBackend();

// The name the session's server gives itself ("pulseaudio", or "PulseAudio
// (on PipeWire ...)" for PipeWire's server), or false when none answers.
// Blocks up to the server reply timeout; any thread except a main-loop
// thread; allocates.
bool QueryServerName(std::string* name);

}  // namespace platform::pulse
