// The sound-server backends the real programs run on, as one table: each
// backend's name on the command line, how to tell whether the session's
// sound server is its own, and how to make it. The session's backend is
// decided once at start, without any setting: the first backend whose
// server answers as its own, else the first of the table.
//
// A new backend is one folder under platform/ (see platform/server/README.md),
// one line in the table (audio_backend_choice.cpp) and one line in the
// stream contract's harness table.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/audio_backend.h"

namespace platform {

struct AudioBackendEntry {
  std::string_view name;  // as `--backend` takes it
  // Whether the session's sound server is this backend's own. Asks the
  // server: blocks up to its reply timeout (well under a second when it
  // answers); any thread; allocates.
  bool (*servesThisSession)();
  // A new backend. May block briefly (the PipeWire backend connects at
  // once, so that its virtual microphone exists from the start).
  std::shared_ptr<AudioBackend> (*make)();
};

// Every backend, in the order the session's server is asked about them.
// Pure; any thread.
std::span<const AudioBackendEntry> AudioBackends();

// The backend of that name, or nullptr. Pure; any thread.
const AudioBackendEntry* FindAudioBackend(std::string_view name);

// The backends' names joined by `separator` ("pulse|pipewire"), for usage
// texts and messages. Pure; allocates.
std::string AudioBackendNames(std::string_view separator);

// The session's backend: the first whose server answers as its own, else
// the first of the table. Blocks while it asks; any thread; allocates.
const AudioBackendEntry& DetectAudioBackend();

// A new backend of the session's kind: DetectAudioBackend().make().
std::shared_ptr<AudioBackend> MakeSessionAudioBackend();

// The named backend, the session's for an empty name, nullptr for a name
// that is not in the table. Blocks as make() and DetectAudioBackend do.
std::shared_ptr<AudioBackend> MakeAudioBackendNamed(std::string_view name);

}  // namespace platform
