// The one header the window code and the resource tables include for window
// types, messages and styles: the SDK's own on Windows, the project's
// declarations (implemented by the GTK window layer) on Linux.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/linux/win_user.h"
#endif
