// PulseAudio's errors in the layer's own terms: the client library's codes
// become Core Audio status codes, recorded through the servers' shared
// error record with the library's code kept beside them.
#pragma once

#include "platform/core_audio.h"
#include "platform/linux/status_codes.h"
#include "platform/server/server_error.h"

namespace platform::pulse {

// rawCode is a PA_ERR_* code of the client library.
using PulseError = server::ServerError;
using server::Fail;
using server::RecordSuccess;

// The Core Audio code for a client-library error code. Pure; any thread.
HRESULT TranslatePulseError(int paCode);

}  // namespace platform::pulse
