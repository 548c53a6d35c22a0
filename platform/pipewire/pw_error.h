// Daemon errors in the layer's own terms: each failure becomes a Core Audio
// status code, with the library's negative errno value kept beside it for
// diagnostics, the way the PulseAudio backend keeps its library codes.
#pragma once

#include "platform/core_audio.h"
#include "platform/linux/status_codes.h"

namespace platform::pipewire {

struct PwError {
  HRESULT hr = S_OK;
  int errnoCode = 0;  // the library's errno value (positive), 0 when none
};

// The errno value behind the last failure that a call of this layer returned
// on the calling thread (0 after a success that had to talk to the daemon).
// Any thread; never blocks.
int LastPipeWireErrorCode();
// Records a failure for LastPipeWireErrorCode and returns its Core Audio
// code. Any thread; never blocks or allocates.
HRESULT Fail(PwError error);
inline HRESULT Fail(HRESULT hr, int errnoCode) {
  return Fail(PwError{hr, errnoCode});
}
// Records a success that had to talk to the daemon: LastPipeWireErrorCode
// reads 0 again. Any thread; never blocks or allocates.
void RecordSuccess();

}  // namespace platform::pipewire
