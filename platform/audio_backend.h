// Which audio backend stands behind CoCreateInstance(CLSID_MMDeviceEnumerator)
// on Linux. The program picks one internally (the real sound server for the
// window and headless programs, simulated devices for tests and offline
// evaluation); there is no outside switch.
#pragma once

#include <memory>

#include "platform/core_audio.h"

namespace platform {

// Implementations are thread-safe: the UI thread and the worker thread each
// create their own enumerators at any time.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Returns a new enumerator with one reference owned by the caller, or an
  // error code. May block briefly (a sound-server connection).
  virtual HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) = 0;
};

// Installs the backend used by CoCreateInstance from now on (nullptr: none, so
// CoCreateInstance fails with REGDB_E_CLASSNOTREG). Any thread.
void SetAudioBackend(std::shared_ptr<AudioBackend> backend);
std::shared_ptr<AudioBackend> GetAudioBackend();

}  // namespace platform
