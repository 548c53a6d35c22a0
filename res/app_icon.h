// Icon 128, the application icon: drawn here in code at 32 x 32 pixels with
// 8-bit straight alpha, and encoded as the .ico file the Windows resource
// script names. The same picture draws at any other size for the desktop's
// icon theme.
//
// Thread: any; allocates the returned buffers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace res {

inline constexpr int kAppIconSize = 32;

struct IconPixel {
  std::uint8_t r, g, b, a;  // straight (not premultiplied) alpha
};

// Row-major, top row first.
using AppIconPixels = std::array<IconPixel, kAppIconSize * kAppIconSize>;

AppIconPixels DrawAppIcon();

// The same picture at `sizePx` x `sizePx` (at least 1), row-major, top row
// first; at kAppIconSize it equals DrawAppIcon().
std::vector<IconPixel> DrawAppIconAt(int sizePx);

// A single-image icon file: 32 bits per pixel with alpha, and an all-clear
// AND mask.
std::string EncodeIcoFile(const AppIconPixels& pixels);

}  // namespace res
