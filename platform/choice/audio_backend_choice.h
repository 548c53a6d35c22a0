// Which sound-server backend the real programs run on: the native PipeWire
// backend when the session's sound server is PipeWire, the PulseAudio
// backend otherwise. Decided once at start, without any setting: PipeWire's
// PulseAudio server says so in its name, and a session with a PipeWire
// daemon but no PulseAudio server at all is PipeWire's too.
#pragma once

#include <memory>

#include "platform/audio_backend.h"

namespace platform {

enum class AudioBackendKind { kPulse, kPipeWire };

// Asks the session's servers. Blocks up to a server reply timeout for each
// (well under a second when they answer); any thread; allocates.
AudioBackendKind DetectAudioBackendKind();

// A new backend of that kind. May block briefly (the PipeWire backend
// connects at once, so that its virtual microphone exists from the start).
std::shared_ptr<AudioBackend> MakeAudioBackend(AudioBackendKind kind);

// The backend for this session: MakeAudioBackend(DetectAudioBackendKind()).
std::shared_ptr<AudioBackend> MakeSessionAudioBackend();

}  // namespace platform
