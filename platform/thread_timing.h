// Timer resolution and thread priority for the audio worker.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <timeapi.h>
#else
#include "platform/linux/win_thread.h"
#endif
