// Icon 128, the application icon: drawn here in code at 32 x 32 pixels with
// 8-bit straight alpha, and encoded as the .ico file the Windows resource
// script names.
//
// Thread: any; allocates the returned buffers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace res {

inline constexpr int kAppIconSize = 32;

struct IconPixel {
  std::uint8_t r, g, b, a;  // straight (not premultiplied) alpha
};

// Row-major, top row first.
using AppIconPixels = std::array<IconPixel, kAppIconSize * kAppIconSize>;

AppIconPixels DrawAppIcon();

// A single-image icon file: 32 bits per pixel with alpha, and an all-clear
// AND mask.
std::string EncodeIcoFile(const AppIconPixels& pixels);

}  // namespace res
