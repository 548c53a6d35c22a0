// Sound-server errors in the layer's own terms: each failure the client
// library reports becomes a Core Audio status code, and the library's raw
// code is kept beside it for diagnostics.
#pragma once

#include "platform/core_audio.h"
#include "platform/linux/status_codes.h"

namespace platform::pulse {

struct PulseError {
  HRESULT hr = S_OK;
  int paCode = 0;  // PA_ERR_* of the client library, 0 when none
};

// The Core Audio code for a client-library error code. Pure; any thread.
HRESULT TranslatePulseError(int paCode);

// The raw client-library code behind the last failure that a call of this
// layer returned on the calling thread (0 after a success that had to talk
// to the server). Any thread; never blocks.
int LastPulseErrorCode();
// Records a failure for LastPulseErrorCode and returns its Core Audio code.
HRESULT Fail(PulseError error);
inline HRESULT Fail(HRESULT hr, int paCode) {
  return Fail(PulseError{hr, paCode});
}
// Records a success that had to talk to the server: LastPulseErrorCode
// reads 0 again. Any thread; never blocks.
void RecordSuccess();

}  // namespace platform::pulse
