// PipeWire's errors in the layer's own terms: each failure becomes a Core
// Audio status code, recorded through the servers' shared error record with
// the library's errno value (positive) kept beside it.
#pragma once

#include "platform/core_audio.h"
#include "platform/linux/status_codes.h"
#include "platform/server/server_error.h"

namespace platform::pipewire {

// rawCode is the library's errno value, positive.
using PwError = server::ServerError;
using server::Fail;
using server::RecordSuccess;

}  // namespace platform::pipewire
