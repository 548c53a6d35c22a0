// Brushes, fonts, icons, device contexts and system colours and metrics.
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <map>
#include <string>

#include "platform/gtk/icon_pixbuf.h"
#include "platform/gtk/window_object.h"
#include "res/app_icon.h"
#include "res/resources.h"

// Carries the Win32 drawing calls over to Pango, Cairo and GdkPixbuf. Brushes and fonts are heap
// objects that CreateSolidBrush and CreateFontIndirectW make and DeleteObject frees; stock brushes
// and loaded icons stay for the life of the process. A logical font becomes a Pango description
// once, at creation, and measuring and the style sheet text both read that description. Painting
// borrows the Cairo context that the dialog's draw handler leaves in the window for the length of
// WM_PAINT, so BeginPaint belongs inside that message and EndPaint after it. Strings and icons
// come from the resource table, under the module handle GetModuleHandleW gives out.
HFONT__::~HFONT__() {
  if (description != nullptr) pango_font_description_free(description);
}

namespace platform::gtk {
namespace {

// DescribeFont compares the whole face name, case included, after it has cut off a weight suffix.
struct FaceAlias {
  const wchar_t* face;
  const char* family;
};

// Windows' logical dialog face names stand for a real face.
constexpr FaceAlias kFaceAliases[] = {
    {L"MS Shell Dlg", "Tahoma"},
    {L"MS Shell Dlg 2", "Tahoma"},
};

// Each suffix starts with its space, so "Segoe UI Semibold" cannot match " Bold"; the first match
// ends the search.
struct WeightSuffix {
  const wchar_t* suffix;
  int weight;
};

// A face name may carry its weight, as "Segoe UI Semibold" does.
constexpr WeightSuffix kWeightSuffixes[] = {
    {L" Semibold", FW_SEMIBOLD},
    {L" Bold", FW_BOLD},
    {L" Light", 300},
};

// Turns a logical font into a new Pango description, which the caller owns. "Segoe UI Semibold"
// with weight 400 becomes family "Segoe UI,Sans" at weight 600.
PangoFontDescription* DescribeFont(const LOGFONTW& logFont) {
  // The length is bounded because a face name that fills the array has no terminator.
  std::wstring face(logFont.lfFaceName, wcsnlen(logFont.lfFaceName, LF_FACESIZE));
  int weight = logFont.lfWeight == 0 ? FW_NORMAL : static_cast<int>(logFont.lfWeight);
  for (const WeightSuffix& s : kWeightSuffixes) {
    const std::wstring suffix = s.suffix;
    // The name must be longer than the suffix, so that cutting never leaves an empty family.
    if (face.size() > suffix.size() && face.ends_with(suffix)) {
      face.resize(face.size() - suffix.size());
      weight = std::max(weight, s.weight);
      break;
    }
  }
  std::string family = face.empty() ? "Sans" : ToUtf8(face);
  for (const FaceAlias& alias : kFaceAliases) {
    if (face == alias.face) family = alias.family;
  }
  PangoFontDescription* description = pango_font_description_new();
  // The generic family stands behind the named one when it is not installed.
  pango_font_description_set_family(description, (family + ",Sans").c_str());
  // Pango counts weights on the same scale as Windows (400 normal, 700 bold), so the number passes
  // through unchanged.
  pango_font_description_set_weight(description, static_cast<PangoWeight>(weight));
  pango_font_description_set_style(description,
                                   logFont.lfItalic != 0 ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  // A negative height is the character height; a positive one the cell
  // height, of which the character takes about seven eighths.
  double pixels = 12.0;
  // Height -11 gives 11 pixels, height 16 gives 16 * 0.875 = 14, and height 0 keeps the default of
  // 12.
  if (logFont.lfHeight < 0) pixels = -logFont.lfHeight;
  if (logFont.lfHeight > 0) pixels = logFont.lfHeight * 0.875;
  // An absolute size is in device units, so Pango does not scale it by the screen resolution
  // again; the logical height already holds pixels.
  pango_font_description_set_absolute_size(description, pixels * PANGO_SCALE);
  return description;
}

// The stock mark makes DeleteObject report success without freeing, since GetSysColorBrush hands
// the same brush to every caller.
HBRUSH__* StockBrush(COLORREF color) {
  auto* brush = new HBRUSH__;
  brush->header.stock = true;
  brush->color = color;
  return brush;
}

// The stand-in for the system's application icon: a plain window shape.
GdkPixbuf* GenericApplicationPixbuf() {
  res::AppIconPixels pixels{};
  for (int y = 4; y < 28; ++y) {
    for (int x = 2; x < 30; ++x) {
      // The frame is tested before the title, so row 4 is border grey and the title bar fills rows
      // 5 to 8 between the side borders.
      const bool frame = x == 2 || x == 29 || y == 4 || y == 27;
      const bool title = y < 9;
      pixels[static_cast<std::size_t>(y * 32 + x)] = frame   ? res::IconPixel{90, 90, 90, 255}
                                                     : title ? res::IconPixel{70, 120, 200, 255}
                                                             : res::IconPixel{245, 245, 245, 255};
    }
  }
  return PixbufFromPixels(pixels);
}

// The address of a static serves as a unique handle that is not null; it is only compared, never
// read through.
HINSTANCE ThisModule() {
  static int token;
  return reinterpret_cast<HINSTANCE>(&token);
}

}  // namespace

// The description is lent, not given: it belongs to the font or is the shared fallback, so callers
// must not free it. The fallback, 80 tenths of a point at a fixed 96 dpi, is built on the first
// call.
const PangoFontDescription* FontDescription(HFONT font) {
  static PangoFontDescription* fallback = [] {
    LOGFONTW logFont{};
    logFont.lfHeight = -PointsToPixelHeight(80, 96);
    return DescribeFont(logFont);
  }();
  return font != nullptr && font->description != nullptr ? font->description : fallback;
}

HFONT DialogTemplateFont(const res::DialogTemplate& dialog) {
  LOGFONTW logFont{};
  logFont.lfHeight = -PointsToPixelHeight(dialog.fontPoints * 10, ScreenDpi());
  logFont.lfWeight = dialog.fontWeight;
  logFont.lfItalic = dialog.fontItalic ? 1 : 0;
  logFont.lfCharSet = dialog.fontCharset;
  // One place less than the array, in a zeroed structure, keeps the name terminated however long
  // the template's is.
  std::wcsncpy(logFont.lfFaceName, dialog.fontFace, LF_FACESIZE - 1);
  return CreateFontIndirectW(&logFont);
}

// Hands on the width of all 52 letters together, not an average, with the font's ascent plus
// descent as height.
platform::DialogBaseUnits MeasureBaseUnits(HFONT font) {
  PangoContext* context = gdk_pango_context_get();
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, FontDescription(font));
  pango_layout_set_text(layout, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", -1);
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, FontDescription(font), nullptr);
  // Adding before rounding loses less: 10.4 and 2.4 pixels give 13, where rounding each first
  // would give 12.
  const int charHeight = PANGO_PIXELS(pango_font_metrics_get_ascent(metrics) +
                                      pango_font_metrics_get_descent(metrics));
  pango_font_metrics_unref(metrics);
  g_object_unref(layout);
  g_object_unref(context);
  return platform::BaseUnitsFromFont(width, charHeight);
}

int ScreenDpi() {
  GdkScreen* screen = gdk_screen_get_default();
  const double dpi = screen != nullptr ? gdk_screen_get_resolution(screen) : -1.0;
  // GDK reports -1 when no resolution is set; that and a missing screen both count as 96.
  return dpi > 0.0 ? static_cast<int>(std::lround(dpi)) : 96;
}

void SetCairoColour(cairo_t* cairo, COLORREF color) {
  cairo_set_source_rgb(cairo, GetRValue(color) / 255.0, GetGValue(color) / 255.0,
                       GetBValue(color) / 255.0);
}

std::string CssColour(COLORREF color) {
  return "rgb(" + std::to_string(GetRValue(color)) + "," + std::to_string(GetGValue(color)) + "," +
         std::to_string(GetBValue(color)) + ")";
}

// Writes a description as CSS declarations: "Tahoma,Sans" at 11 pixels gives the families
// "Tahoma", "Sans" and font-size 11px. The size is taken as pixels, which holds because
// DescribeFont sets absolute sizes.
std::string CssFont(HFONT font) {
  const PangoFontDescription* d = FontDescription(font);
  std::string families;
  const char* family = pango_font_description_get_family(d);
  gchar** names = g_strsplit(family != nullptr ? family : "Sans", ",", -1);
  for (gchar** name = names; *name != nullptr; ++name) {
    if (!families.empty()) families += ", ";
    families += std::string("\"") + *name + "\"";
  }
  g_strfreev(names);
  const double pixels = pango_font_description_get_size(d) / static_cast<double>(PANGO_SCALE);
  // Rounding to a whole number also keeps a locale's decimal comma out of the style sheet.
  return "font-family: " + families + "; font-size: " + std::to_string(std::lround(pixels)) +
         "px; font-weight: " +
         std::to_string(static_cast<int>(pango_font_description_get_weight(d))) + "; font-style: " +
         (pango_font_description_get_style(d) == PANGO_STYLE_ITALIC ? "italic" : "normal") + ";";
}

// Asks the parent for a control's colours. The parent's handler may set text colour and background
// mode in `dc`, so the caller reads them there after the call, besides using the returned brush.
HBRUSH SendControlColour(HWND control, UINT ctlColorMessage, HDC__& dc) {
  dc.window = control;
  return reinterpret_cast<HBRUSH>(SendMessageW(control->parent, ctlColorMessage,
                                               reinterpret_cast<WPARAM>(&dc),
                                               reinterpret_cast<LPARAM>(control)));
}

std::string ToUtf8(const std::wstring& text) {
  // The cast below reads wide characters as UCS-4, which needs a 32-bit wchar_t.
  static_assert(sizeof(wchar_t) == sizeof(gunichar));
  gchar* utf8 = g_ucs4_to_utf8(reinterpret_cast<const gunichar*>(text.c_str()),
                               static_cast<glong>(text.size()), nullptr, nullptr, nullptr);
  // One invalid character makes the conversion return null, and the whole text then comes out
  // empty.
  std::string out = utf8 != nullptr ? utf8 : "";
  g_free(utf8);
  return out;
}

// Null and malformed UTF-8 both give an empty string; there is no partial result.
std::wstring FromUtf8(const char* text) {
  if (text == nullptr) return {};
  glong count = 0;
  gunichar* ucs4 = g_utf8_to_ucs4(text, -1, nullptr, &count, nullptr);
  std::wstring out;
  if (ucs4 != nullptr)
    out.assign(reinterpret_cast<const wchar_t*>(ucs4), static_cast<std::size_t>(count));
  g_free(ucs4);
  return out;
}

}  // namespace platform::gtk

using platform::gtk::DescribeFont;

DWORD GetSysColor(int index) {
  switch (index) {
    case COLOR_WINDOW:
      return RGB(255, 255, 255);
    case COLOR_3DFACE:
      return RGB(240, 240, 240);
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
    default:
      return RGB(0, 0, 0);
  }
}

// The three brushes are made on the first call and shared from then on; an index without its own
// brush gets the black text brush, matching GetSysColor's default.
HBRUSH GetSysColorBrush(int index) {
  static HBRUSH window = platform::gtk::StockBrush(GetSysColor(COLOR_WINDOW));
  static HBRUSH face = platform::gtk::StockBrush(GetSysColor(COLOR_3DFACE));
  static HBRUSH text = platform::gtk::StockBrush(GetSysColor(COLOR_WINDOWTEXT));
  switch (index) {
    case COLOR_WINDOW:
      return window;
    case COLOR_3DFACE:
      return face;
    default:
      return text;
  }
}

HBRUSH CreateSolidBrush(COLORREF color) {
  auto* brush = new HBRUSH__;
  brush->color = color;
  return brush;
}

HFONT CreateFontIndirectW(const LOGFONTW* logFont) {
  if (logFont == nullptr) return nullptr;
  auto* font = new HFONT__;
  font->logFont = *logFont;
  font->description = DescribeFont(*logFont);
  return font;
}

BOOL DeleteObject(HGDIOBJ object) {
  if (object == nullptr) return FALSE;
  // Reading the header through an untyped pointer requires it to be the first member of each
  // object type that can arrive here.
  auto* header = static_cast<GdiObjectHeader*>(object);
  if (header->stock) return TRUE;
  switch (header->kind) {
    case GdiKind::kBrush:
      delete static_cast<HBRUSH__*>(object);
      return TRUE;
    case GdiKind::kFont:
      // Deleting through the real type runs the destructor that frees the Pango description.
      delete static_cast<HFONT__*>(object);
      return TRUE;
  }
  return FALSE;
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
  if (paint == nullptr || !platform::gtk::IsLive(window)) return nullptr;
  auto* dc = new HDC__;
  // Set by DrawClient around WM_PAINT and cleared afterwards. With a null context FillRect and
  // DrawIcon draw nothing but still report success.
  dc->cairo = window->paintCairo;
  dc->window = window;
  paint->hdc = dc;
  // DrawClient has sent the erase message before WM_PAINT, so nothing is left for the program to
  // erase.
  paint->fErase = FALSE;
  GetClientRect(window, &paint->rcPaint);
  return dc;
}

BOOL EndPaint(HWND /*window*/, const PAINTSTRUCT* paint) {
  if (paint == nullptr) return FALSE;
  // Frees the context BeginPaint allocated, so each successful BeginPaint needs exactly one
  // EndPaint with the same structure.
  delete paint->hdc;
  return TRUE;
}

// The setters only record state in the context and return the old value, so a caller can put it
// back; a null context reads as 0.
COLORREF SetTextColor(HDC dc, COLORREF color) {
  if (dc == nullptr) return 0;
  const COLORREF old = dc->textColor;
  dc->textColor = color;
  return old;
}
COLORREF GetTextColor(HDC dc) {
  return dc != nullptr ? dc->textColor : 0;
}
COLORREF SetBkColor(HDC dc, COLORREF color) {
  if (dc == nullptr) return 0;
  const COLORREF old = dc->bkColor;
  dc->bkColor = color;
  return old;
}
COLORREF GetBkColor(HDC dc) {
  return dc != nullptr ? dc->bkColor : 0;
}
int SetBkMode(HDC dc, int mode) {
  if (dc == nullptr) return 0;
  const int old = dc->bkMode;
  dc->bkMode = mode;
  return old;
}
int GetBkMode(HDC dc) {
  return dc != nullptr ? dc->bkMode : 0;
}

int FillRect(HDC dc, LPCRECT rect, HBRUSH brush) {
  if (dc == nullptr || rect == nullptr || brush == nullptr) return 0;
  if (dc->cairo != nullptr) {
    // Save and restore keep the brush colour from leaking into later drawing on the shared Cairo
    // context.
    cairo_save(dc->cairo);
    platform::gtk::SetCairoColour(dc->cairo, brush->color);
    // Right and bottom are exclusive: {2, 4, 30, 28} fills 28 by 24 pixels.
    cairo_rectangle(dc->cairo, rect->left, rect->top, rect->right - rect->left,
                    rect->bottom - rect->top);
    cairo_fill(dc->cairo);
    cairo_restore(dc->cairo);
  }
  return 1;
}

int GetDeviceCaps(HDC /*dc*/, int index) {
  if (index == LOGPIXELSX || index == LOGPIXELSY) return platform::gtk::ScreenDpi();
  return 0;
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXICON:
    case SM_CYICON:
      return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
      return 16;
    default:
      return 0;
  }
}

HINSTANCE GetModuleHandleW(LPCWSTR moduleName) {
  return moduleName == nullptr ? platform::gtk::ThisModule() : nullptr;
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
  // A null instance means the system's own icons, of which just the application icon exists here.
  if (instance == nullptr) {
    if (name != IDI_APPLICATION) return nullptr;
    static HICON__ generic{platform::gtk::GenericApplicationPixbuf()};
    return &generic;
  }
  if (instance != platform::gtk::ThisModule() || !IS_INTRESOURCE(name)) return nullptr;
  // A resource name made from a number carries the id in the pointer value itself, so it must not
  // be read as text.
  const int id = static_cast<int>(reinterpret_cast<std::uintptr_t>(name));
  const res::IconEntry* entry = res::FindIcon(id);
  if (entry == nullptr) return nullptr;
  // Drawn once per id; an icon lives for the whole process, as a shared
  // icon does on Windows.
  static std::map<int, HICON__> loaded;
  auto found = loaded.find(id);
  if (found == loaded.end())
    found = loaded.emplace(id, HICON__{platform::gtk::PixbufFromPixels(entry->draw())}).first;
  // Map nodes do not move when others are added, so handles given out earlier stay valid.
  return &found->second;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
  if (dc == nullptr || icon == nullptr) return FALSE;
  if (dc->cairo != nullptr) {
    cairo_save(dc->cairo);
    gdk_cairo_set_source_pixbuf(dc->cairo, icon->pixbuf, x, y);
    cairo_paint(dc->cairo);
    cairo_restore(dc->cairo);
  }
  return TRUE;
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int capacity) {
  if (instance != platform::gtk::ThisModule() || buffer == nullptr || capacity <= 0) return 0;
  const wchar_t* text = res::FindString(static_cast<int>(id));
  if (text == nullptr) return 0;
  // Capacity counts the terminator: with room for 5, "Restore" is cut to "Rest" and 4 is returned.
  const std::size_t n = std::min(std::wcslen(text), static_cast<std::size_t>(capacity - 1));
  std::wmemcpy(buffer, text, n);
  buffer[n] = L'\0';
  return static_cast<int>(n);
}
