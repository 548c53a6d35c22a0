/*
 * Copies a square, row-by-row icon array into a newly allocated pixbuf with eight bits per channel
 * and alpha.
 */
#include "platform/gtk/icon_pixbuf.h"

#include <cstddef>

namespace platform::gtk {

GdkPixbuf* PixbufFromPixels(const res::AppIconPixels& pixels) {
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, res::kAppIconSize, res::kAppIconSize);
  guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < res::kAppIconSize; ++y) {
    for (int x = 0; x < res::kAppIconSize; ++x) {
      const res::IconPixel& p = pixels[static_cast<std::size_t>(y * res::kAppIconSize + x)];
      // Rows start at multiples of the pixbuf's own stride, which may include padding beyond four
      // bytes per pixel.
      guchar* out = data + y * stride + x * 4;
      out[0] = p.r;
      out[1] = p.g;
      out[2] = p.b;
      out[3] = p.a;
    }
  }
  return pixbuf;
}

}  // namespace platform::gtk
