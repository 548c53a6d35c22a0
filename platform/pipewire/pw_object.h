// The backend's interface objects count their references like every Linux
// backend's.
#pragma once

#include "platform/linux/com_object.h"

namespace platform::pipewire {

using platform::ComObject;
using platform::kIidPropertyStore;
using platform::kIidUnknown;

}  // namespace platform::pipewire
