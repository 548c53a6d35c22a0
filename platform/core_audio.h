// The one header the audio code includes for Core Audio and COM. On Windows
// these are the SDK's own; on Linux the project's declarations, implemented
// by the audio backends behind platform/audio_backend.h.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>
#else
#include "platform/linux/win_types.h"
#include "platform/linux/com.h"
#include "platform/linux/wave_format.h"
#include "platform/linux/mmdevice.h"
#include "platform/linux/audio_client.h"
#endif
