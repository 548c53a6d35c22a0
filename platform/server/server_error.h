// Sound-server failures in the layer's own terms: each backend turns what its
// client library reports into a Core Audio status code and keeps the
// library's raw code beside it for diagnostics. The record of the last raw
// code is per thread, so that a caller reads the code of its own last call.
#pragma once

#include "platform/core_audio.h"

namespace platform::server {

struct ServerError {
  HRESULT hr = S_OK;
  int rawCode = 0;  // the client library's own code (PA_ERR_*, errno), 0 when none
};

// The raw code behind the last failure that a backend call returned on the
// calling thread (0 after a success that had to talk to the server). Any
// thread; never blocks or allocates.
int LastServerErrorCode();
// Records a failure for LastServerErrorCode and returns its Core Audio code.
// Any thread; never blocks or allocates.
HRESULT Fail(ServerError error);
inline HRESULT Fail(HRESULT hr, int rawCode) {
  return Fail(ServerError{hr, rawCode});
}
// Records a success that had to talk to the server: LastServerErrorCode
// reads 0 again. Any thread; never blocks or allocates.
void RecordSuccess();

}  // namespace platform::server
