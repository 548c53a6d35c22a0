// Build step: writes the application icon (icon resource 128, drawn by
// res/app_icon.h) as the PNG file the desktop's menus show.
//
// Usage: write_icon_png OUTPUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "res/app_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  const res::AppIconPixels pixels = res::DrawAppIcon();
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, res::kAppIconSize, res::kAppIconSize);
  guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < res::kAppIconSize; ++y) {
    for (int x = 0; x < res::kAppIconSize; ++x) {
      const res::IconPixel& p = pixels[static_cast<std::size_t>(y * res::kAppIconSize + x)];
      guchar* out = data + y * stride + x * 4;
      out[0] = p.r;
      out[1] = p.g;
      out[2] = p.b;
      out[3] = p.a;
    }
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, argv[1], "png", &error, nullptr) != FALSE;
  if (!saved) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error != nullptr ? error->message : "not written");
    g_clear_error(&error);
  }
  g_object_unref(pixbuf);
  return saved ? 0 : 1;
}
