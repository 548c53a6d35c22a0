/*
 * Keeps the latest failure's errno per thread, so it must be read on the thread that failed,
 * before another result overwrites it.
 */
#include "platform/pipewire/pw_error.h"

namespace platform::pipewire {
namespace {

thread_local int t_last_errno = 0;

}  // namespace

int LastPipeWireErrorCode() {
  return t_last_errno;
}

HRESULT Fail(PwError error) {
  t_last_errno = error.errnoCode;
  return error.hr;
}

void RecordSuccess() {
  t_last_errno = 0;
}

}  // namespace platform::pipewire
