// Build step: writes the application icon (icon resource 128, drawn by
// res/app_icon.h) at one size as the PNG file the desktop's menus, launchers
// and software centres show.
//
// Usage: write_icon_png SIZE OUTPUT.png   (SIZE in pixels, 1 to 1024)
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/gtk/icon_pixbuf.h"

namespace {

constexpr int kMaxSizePx = 1024;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SIZE OUTPUT.png\n", argv[0]);
    return 2;
  }
  int sizePx = 0;
  const char* sizeEnd = argv[1] + std::strlen(argv[1]);
  const auto [end, error] = std::from_chars(argv[1], sizeEnd, sizePx);
  if (error != std::errc() || end != sizeEnd || sizePx < 1 || sizePx > kMaxSizePx) {
    std::fprintf(stderr, "%s: the size must be a number of pixels from 1 to %d\n", argv[0],
                 kMaxSizePx);
    return 2;
  }
  GdkPixbuf* pixbuf = platform::gtk::PixbufFromPixels(res::DrawAppIconAt(sizePx), sizePx);
  GError* saveError = nullptr;
  const bool saved =
      pixbuf != nullptr && gdk_pixbuf_save(pixbuf, argv[2], "png", &saveError, nullptr) != FALSE;
  if (!saved) {
    std::fprintf(stderr, "%s: %s\n", argv[2],
                 saveError != nullptr ? saveError->message : "not written");
    g_clear_error(&saveError);
  }
  if (pixbuf != nullptr) g_object_unref(pixbuf);
  return saved ? 0 : 1;
}
