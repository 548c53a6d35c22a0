/*
 * Keeps the latest raw server code in a thread-local integer, so threads need no lock to record or
 * read.
 */
#include "platform/server/server_error.h"

namespace platform::server {
namespace {

thread_local int t_last_raw_code = 0;

}  // namespace

int LastServerErrorCode() {
  return t_last_raw_code;
}

HRESULT Fail(ServerError error) {
  t_last_raw_code = error.rawCode;
  return error.hr;
}

void RecordSuccess() {
  t_last_raw_code = 0;
}

}  // namespace platform::server
