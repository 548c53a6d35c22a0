// Status codes that the Linux backends give beyond the audio client's own,
// with the platform's values.
#pragma once

#include "platform/core_audio.h"

namespace platform {

// The platform's "element not found": no such endpoint.
inline constexpr HRESULT kElementNotFound = MakeHresult(0x80070490u);
// Its "access denied": a read-only store, or a server that refused us.
inline constexpr HRESULT kAccessDenied = MakeHresult(0x80030005u);

}  // namespace platform
