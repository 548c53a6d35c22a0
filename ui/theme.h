// The control window's colours and fonts.
//
// Thread: constants, any thread.
#pragma once

#include "platform/win_user.h"

namespace ui::theme {

inline constexpr COLORREF kWindowBackground = RGB(15, 23, 42);
inline constexpr COLORREF kListBackground = RGB(30, 41, 59);
inline constexpr COLORREF kText = RGB(248, 250, 252);
inline constexpr COLORREF kEnableButtonFace = RGB(96, 165, 250);
inline constexpr COLORREF kRestartButtonFace = RGB(226, 232, 240);
inline constexpr COLORREF kButtonText = kWindowBackground;

// Sizes in tenths of a point, as CFont::CreatePointFont takes them.
inline constexpr int kNormalFontTenthsPt = 90;
inline constexpr const wchar_t* kNormalFontFace = L"Segoe UI";
inline constexpr int kStatusFontTenthsPt = 100;
inline constexpr const wchar_t* kStatusFontFace = L"Segoe UI Semibold";

}  // namespace ui::theme
