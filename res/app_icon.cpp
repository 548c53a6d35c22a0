#include "res/app_icon.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace res {
namespace {

// Colours of the control window, so the icon reads as the same program.
constexpr float kPanel[3] = {15, 23, 42};
constexpr float kRim[3] = {51, 65, 85};
constexpr float kWave[3] = {96, 165, 250};

constexpr int kSubsamples = 4;  // per axis, for smooth edges

struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;
};

// Porter-Duff "over" of a straight-alpha colour onto a straight-alpha pixel.
void Over(Rgba& dst, const float rgb[3], float alpha) {
  if (alpha <= 0.0f) return;
  const float outA = alpha + dst.a * (1.0f - alpha);
  auto mix = [&](float src, float d) { return (src * alpha + d * dst.a * (1.0f - alpha)) / outA; };
  dst = {mix(rgb[0], dst.r), mix(rgb[1], dst.g), mix(rgb[2], dst.b), outA};
}

// Signed distance to a rounded square centred in the icon.
float RoundedSquareDistance(float x, float y, float half, float radius) {
  const float c = kAppIconSize / 2.0f;
  const float qx = std::abs(x - c) - (half - radius);
  const float qy = std::abs(y - c) - (half - radius);
  const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
  return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

// The motif: a source dot with three sound waves that fade as they travel,
// the outermost almost gone - sound that is being quietened.
Rgba Sample(float x, float y) {
  Rgba px;
  const float body = RoundedSquareDistance(x, y, 15.5f, 7.0f);
  if (body <= 0.0f) Over(px, body > -1.2f ? kRim : kPanel, 1.0f);

  constexpr float cx = 9.5f;
  constexpr float cy = 16.0f;
  const float dx = x - cx;
  const float dy = y - cy;
  const float r = std::hypot(dx, dy);
  if (r <= 3.2f) Over(px, kWave, 1.0f);

  constexpr float kSpread = std::numbers::pi_v<float> * 0.29f;
  if (dx > 0.0f && std::abs(std::atan2(dy, dx)) <= kSpread) {
    constexpr float radii[3] = {7.5f, 12.5f, 17.5f};
    constexpr float strength[3] = {1.0f, 0.65f, 0.3f};
    for (int i = 0; i < 3; ++i) {
      if (std::abs(r - radii[i]) <= 1.4f && body <= -2.0f) Over(px, kWave, strength[i]);
    }
  }
  return px;
}

std::uint8_t ToByte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

void PutLe16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void PutLe32(std::string& out, std::uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}

}  // namespace

std::vector<IconPixel> DrawAppIconAt(int sizePx) {
  const int size = std::max(sizePx, 1);
  std::vector<IconPixel> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  // The picture is laid out on the 32-pixel grid; other sizes sample it at
  // the same places scaled.
  const float unitsPerPixel = static_cast<float>(kAppIconSize) / static_cast<float>(size);
  constexpr float kStep = 1.0f / kSubsamples;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      // Average premultiplied samples, then return to straight alpha.
      float r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSubsamples; ++sy) {
        for (int sx = 0; sx < kSubsamples; ++sx) {
          const float x = (static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) * kStep);
          const float y = (static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) * kStep);
          const Rgba s = Sample(x * unitsPerPixel, y * unitsPerPixel);
          r += s.r * s.a;
          g += s.g * s.a;
          b += s.b * s.a;
          a += s.a;
        }
      }
      IconPixel& out = pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(size) +
                              static_cast<std::size_t>(px)];
      if (a > 0.0f) out = {ToByte(r / a), ToByte(g / a), ToByte(b / a), 0};
      out.a = ToByte(a * 255.0f / (kSubsamples * kSubsamples));
      if (out.a == 0) out = {0, 0, 0, 0};
    }
  }
  return pixels;
}

AppIconPixels DrawAppIcon() {
  const std::vector<IconPixel> drawn = DrawAppIconAt(kAppIconSize);
  AppIconPixels pixels{};
  std::copy(drawn.begin(), drawn.end(), pixels.begin());
  return pixels;
}

std::string EncodeIcoFile(const AppIconPixels& pixels) {
  constexpr std::uint32_t kDirSize = 6 + 16;
  constexpr std::uint32_t kHeaderSize = 40;
  constexpr std::uint32_t kColourBytes = kAppIconSize * kAppIconSize * 4;
  constexpr std::uint32_t kMaskRowBytes = ((kAppIconSize + 31) / 32) * 4;
  constexpr std::uint32_t kMaskBytes = kMaskRowBytes * kAppIconSize;
  constexpr std::uint32_t kImageBytes = kHeaderSize + kColourBytes + kMaskBytes;

  std::string out;
  out.reserve(kDirSize + kImageBytes);
  // Icon directory with one entry.
  PutLe16(out, 0);
  PutLe16(out, 1);  // type: icon
  PutLe16(out, 1);  // one image
  out.push_back(static_cast<char>(kAppIconSize));
  out.push_back(static_cast<char>(kAppIconSize));
  out.push_back(0);  // no palette
  out.push_back(0);
  PutLe16(out, 1);   // planes
  PutLe16(out, 32);  // bits per pixel
  PutLe32(out, kImageBytes);
  PutLe32(out, kDirSize);
  // Bitmap header; the height counts the colour image and the mask.
  PutLe32(out, kHeaderSize);
  PutLe32(out, kAppIconSize);
  PutLe32(out, kAppIconSize * 2);
  PutLe16(out, 1);
  PutLe16(out, 32);
  PutLe32(out, 0);  // uncompressed
  PutLe32(out, kColourBytes + kMaskBytes);
  PutLe32(out, 0);
  PutLe32(out, 0);
  PutLe32(out, 0);
  PutLe32(out, 0);
  // Colour rows bottom-up, each pixel blue, green, red, alpha.
  for (int row = kAppIconSize - 1; row >= 0; --row) {
    for (int col = 0; col < kAppIconSize; ++col) {
      const IconPixel& p = pixels[static_cast<std::size_t>(row * kAppIconSize + col)];
      out.push_back(static_cast<char>(p.b));
      out.push_back(static_cast<char>(p.g));
      out.push_back(static_cast<char>(p.r));
      out.push_back(static_cast<char>(p.a));
    }
  }
  out.append(kMaskBytes, '\0');  // the alpha channel decides transparency
  return out;
}

}  // namespace res
