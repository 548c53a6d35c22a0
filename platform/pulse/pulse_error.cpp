#include "platform/pulse/pulse_error.h"

#include <pulse/def.h>

namespace platform::pulse {

HRESULT TranslatePulseError(int paCode) {
  switch (paCode) {
    case PA_OK:
      return S_OK;
    // The device or the stream went away: the caller finds its device again.
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
    case PA_ERR_BADSTATE:
      return AUDCLNT_E_DEVICE_INVALIDATED;
    // No server, or the connection to it broke.
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_TIMEOUT:
    case PA_ERR_PROTOCOL:
    case PA_ERR_AUTHKEY:
    case PA_ERR_VERSION:
    case PA_ERR_FORKED:
    case PA_ERR_IO:
    case PA_ERR_BUSY:
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    case PA_ERR_ACCESS:
      return kAccessDenied;
    case PA_ERR_INVALID:
    case PA_ERR_EXIST:
      return E_INVALIDARG;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED:
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    case PA_ERR_TOOLARGE:
      return AUDCLNT_E_BUFFER_TOO_LARGE;
    default:
      return E_FAIL;
  }
}

}  // namespace platform::pulse
