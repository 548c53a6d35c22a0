/*
 * Turns a square, row-major array of pixels into a newly created GdkPixbuf with alpha, the
 * fixed-size form passing its pixels on to the general one, which checks their number and copies
 * them one by one.
 */
#include "platform/gtk/icon_pixbuf.h"

#include <cstddef>

namespace platform::gtk {

GdkPixbuf* PixbufFromPixels(const res::AppIconPixels& pixels) {
  return PixbufFromPixels(std::span<const res::IconPixel>(pixels), res::kAppIconSize);
}

GdkPixbuf* PixbufFromPixels(std::span<const res::IconPixel> pixels, int sizePx) {
  // The sign is tested first because a negative size would turn into a huge number in the casts.
  // The casts come before the multiplication so that the product is not limited to int: 16 needs
  // exactly 256 pixels.
  if (sizePx <= 0 ||
      pixels.size() != static_cast<std::size_t>(sizePx) * static_cast<std::size_t>(sizePx)) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, sizePx, sizePx);
  if (pixbuf == nullptr) return nullptr;
  guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < sizePx; ++y) {
    for (int x = 0; x < sizePx; ++x) {
      const res::IconPixel& p =
          pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(sizePx) +
                 static_cast<std::size_t>(x)];
      // The library may pad rows, so a row starts at a multiple of the stride, not of sizePx * 4.
      // With a stride of 64, x = 2 and y = 1 give byte 72.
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
