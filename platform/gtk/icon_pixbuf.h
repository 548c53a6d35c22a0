// The application's drawn icon as a toolkit image: shared by the window
// layer (window and tray icons) and the build step that writes the icon
// file the desktop's menus show.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "res/app_icon.h"

namespace platform::gtk {

// A new image holding `pixels`; the caller owns it (g_object_unref).
// Thread: any that may use the image library; allocates.
GdkPixbuf* PixbufFromPixels(const res::AppIconPixels& pixels);

}  // namespace platform::gtk
