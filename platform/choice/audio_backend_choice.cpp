#include "platform/choice/audio_backend_choice.h"

#include <array>
#include <string>

#include "platform/pipewire/pipewire_backend.h"
#include "platform/pulse/pulse_backend.h"

namespace platform {
namespace {

// A PulseAudio server of its own: PipeWire's PulseAudio server says so in
// its name and stands for a daemon that the native backend reaches, unless
// that daemon's socket is somewhere else, when no backend of the table
// answers and the first one, this, is taken.
bool PulseServesThisSession() {
  std::string serverName;
  return pulse::QueryServerName(&serverName) && serverName.find("PipeWire") == std::string::npos;
}

constexpr std::array kBackends = {
    AudioBackendEntry{"pulse", &PulseServesThisSession, &pulse::MakePulseBackend},
    AudioBackendEntry{"pipewire", &pipewire::PipeWireDaemonAnswers, &pipewire::MakePipeWireBackend},
};

}  // namespace

std::span<const AudioBackendEntry> AudioBackends() {
  return kBackends;
}

const AudioBackendEntry* FindAudioBackend(std::string_view name) {
  for (const AudioBackendEntry& entry : kBackends)
    if (entry.name == name) return &entry;
  return nullptr;
}

std::string AudioBackendNames(std::string_view separator) {
  std::string names;
  for (const AudioBackendEntry& entry : kBackends) {
    if (!names.empty()) names += separator;
    names += entry.name;
  }
  return names;
}

const AudioBackendEntry& DetectAudioBackend() {
  for (const AudioBackendEntry& entry : kBackends)
    if (entry.servesThisSession()) return entry;
  return kBackends.front();
}

std::shared_ptr<AudioBackend> MakeSessionAudioBackend() {
  return DetectAudioBackend().make();
}

std::shared_ptr<AudioBackend> MakeAudioBackendNamed(std::string_view name) {
  if (name.empty()) return MakeSessionAudioBackend();
  const AudioBackendEntry* entry = FindAudioBackend(name);
  return entry != nullptr ? entry->make() : nullptr;
}

}  // namespace platform
