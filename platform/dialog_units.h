// Dialog units to pixels, as the Windows dialog manager converts them: the
// horizontal base unit is the dialog font's average character width and the
// vertical one its character height; x is in quarters and y in eighths of
// them.
//
// Thread: any; pure arithmetic.
#pragma once

namespace platform {

// a * b / c rounded to the nearest integer, halves away from zero; -1 when c
// is 0.
constexpr int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const long long product = static_cast<long long>(a) * b;
  const bool negative = (product < 0) != (c < 0);
  const long long p = product < 0 ? -product : product;
  const long long d = c < 0 ? -static_cast<long long>(c) : c;
  const long long q = (p + d / 2) / d;
  return static_cast<int>(negative ? -q : q);
}

struct DialogBaseUnits {
  int cx;  // pixels per 4 horizontal dialog units
  int cy;  // pixels per 8 vertical dialog units
};

// Base units from the dialog font's measures: `alphabetWidth` is the width in
// pixels of the 52 letters A-Z a-z set in the font, `charHeight` its height
// (ascent plus descent) in pixels.
constexpr DialogBaseUnits BaseUnitsFromFont(int alphabetWidth, int charHeight) {
  return {(alphabetWidth / 26 + 1) / 2, charHeight};
}

constexpr int DialogUnitsToPixelsX(int units, DialogBaseUnits base) {
  return MulDiv(units, base.cx, 4);
}
constexpr int DialogUnitsToPixelsY(int units, DialogBaseUnits base) {
  return MulDiv(units, base.cy, 8);
}

// Point size in a font's character height in pixels at `dpi`, as the
// negative height of a font request.
constexpr int PointsToPixelHeight(int tenthsOfPoint, int dpi) {
  return MulDiv(tenthsOfPoint, dpi, 720);
}

}  // namespace platform
