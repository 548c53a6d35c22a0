// Build step: writes the application icon (icon resource 128, drawn by
// res/app_icon.h) as the PNG file the desktop's menus show.
//
// Usage: write_icon_png OUTPUT.png
#include <cstdio>

#include "platform/gtk/icon_pixbuf.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  GdkPixbuf* pixbuf = platform::gtk::PixbufFromPixels(res::DrawAppIcon());
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, argv[1], "png", &error, nullptr) != FALSE;
  if (!saved) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error != nullptr ? error->message : "not written");
    g_clear_error(&error);
  }
  g_object_unref(pixbuf);
  return saved ? 0 : 1;
}
