// The application's drawn icon as a toolkit image: shared by the window
// layer (window and tray icons) and the build step that writes the icon
// files the desktop's menus show.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <span>

#include "res/app_icon.h"

namespace platform::gtk {

// A new image holding `pixels`; the caller owns it (g_object_unref).
// Thread: any that may use the image library; allocates.
GdkPixbuf* PixbufFromPixels(const res::AppIconPixels& pixels);

// The same for a square picture of `sizePx` x `sizePx` pixels, row-major;
// null when `pixels` does not hold exactly that many.
// Thread: any that may use the image library; allocates.
GdkPixbuf* PixbufFromPixels(std::span<const res::IconPixel> pixels, int sizePx);

}  // namespace platform::gtk
