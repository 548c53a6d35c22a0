#include "platform/choice/audio_backend_choice.h"

#include <string>

#include "platform/pipewire/pipewire_backend.h"
#include "platform/pulse/pulse_backend.h"

namespace platform {

AudioBackendKind DetectAudioBackendKind() {
  std::string serverName;
  if (pulse::QueryServerName(&serverName)) {
    // PipeWire's PulseAudio server stands for a daemon that the native
    // backend reaches as well, unless its socket is somewhere else.
    const bool onPipeWire = serverName.find("PipeWire") != std::string::npos;
    return onPipeWire && pipewire::PipeWireDaemonAnswers() ? AudioBackendKind::kPipeWire
                                                           : AudioBackendKind::kPulse;
  }
  return pipewire::PipeWireDaemonAnswers() ? AudioBackendKind::kPipeWire : AudioBackendKind::kPulse;
}

std::shared_ptr<AudioBackend> MakeAudioBackend(AudioBackendKind kind) {
  return kind == AudioBackendKind::kPipeWire ? pipewire::MakePipeWireBackend()
                                             : pulse::MakePulseBackend();
}

std::shared_ptr<AudioBackend> MakeSessionAudioBackend() {
  return MakeAudioBackend(DetectAudioBackendKind());
}

}  // namespace platform
