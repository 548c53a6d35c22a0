// The records behind the window handles, and the layer's internal calls.
// Only platform/gtk/ includes this header; the window code sees opaque
// handles.
//
// Thread: everything here belongs to the user-interface thread, except the
// posted-message queue (window_messages.cpp), which any thread may feed.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dialog_units.h"
#include "platform/linux/win_user.h"

class CWnd;

namespace res {
struct DialogTemplate;
}

enum class WindowKind { kDialog, kStatic, kComboBox, kButton };

enum class GdiKind { kBrush, kFont };

struct GdiObjectHeader {
  GdiKind kind;
  bool stock = false;  // system objects are never deleted
};

struct HBRUSH__ {
  GdiObjectHeader header{GdiKind::kBrush};
  COLORREF color = 0;
};

struct HFONT__ {
  GdiObjectHeader header{GdiKind::kFont};
  LOGFONTW logFont{};
  PangoFontDescription* description = nullptr;  // owned
  ~HFONT__();
};

struct HICON__ {
  GdkPixbuf* pixbuf = nullptr;  // owned; icons live for the whole process
};

struct HDC__ {
  cairo_t* cairo = nullptr;  // null outside a paint: drawing does nothing
  HWND window = nullptr;
  COLORREF textColor = 0;
  COLORREF bkColor = 0xFFFFFF;
  int bkMode = OPAQUE;
};

struct ComboState {
  std::vector<std::wstring> items;
  int selected = -1;
  bool selectingFromCode = false;  // changes made by messages send no notification
  GtkWidget* popup = nullptr;      // the dropped-down list, named once found
};

struct DialogState {
  platform::DialogBaseUnits baseUnits{};
  GtkWidget* client = nullptr;  // the fixed container holding the controls
  int clientWidth = 0;
  int clientHeight = 0;
  GMainLoop* modalLoop = nullptr;
  bool ended = false;
  int result = 0;
  bool iconic = false;               // as the window manager reports it
  bool iconifyingOnRequest = false;  // a minimize the program asked for itself
  // Where the display never reports a minimize (Wayland), the program's own
  // request stays unanswered until the program restores the window: the
  // compositor may have minimized it or, like sway, ignored the request, and
  // neither tells the program. The focus tells nothing either: it comes and
  // goes with the pointer on some compositors. Such a window is not iconic
  // (it may well be on screen), but its placement keeps the request, so that
  // a notification area that starts later still takes it in.
  bool minimizeUnanswered = false;
  // Set when the program shows the window restored, until the window is seen
  // on screen: a minimize the window manager reports meanwhile is the echo of
  // an earlier state, not the user's, and is undone rather than obeyed.
  bool restoring = false;
  int iconifiesUndone = 0;  // since the last restore, to give up on a window manager that insists
};

struct HWND__ {
  WindowKind kind = WindowKind::kStatic;
  std::uint64_t serial = 0;     // tells a reused address from the window posted to
  GtkWidget* widget = nullptr;  // the top-level window for dialogs
  HWND parent = nullptr;
  std::vector<HWND> children;  // z-order, which is template order
  int id = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::wstring text;
  HFONT font = nullptr;  // not owned
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;
  RECT rect{};                       // in the parent's client area, pixels
  std::string cssName;               // the widget name the style rules address
  HWND label = nullptr;              // the static text that names this control, if any
  CWnd* permanent = nullptr;         // the object that receives this window's messages
  std::unique_ptr<CWnd> temporary;   // handed out by CWnd::FromHandle otherwise
  std::map<UINT_PTR, guint> timers;  // id -> GLib source
  bool destroyed = false;
  cairo_t* paintCairo = nullptr;  // set while the window paints
  ComboState combo;
  DialogState dialog;

  HWND__();
  ~HWND__();
};

namespace platform::gtk {

// Messages the layer sends to its own objects; in the system range, which
// the program never uses.
inline constexpr UINT kWmQueryButtonLook = 0x03F0;  // lParam: ButtonLook*

// What an owner-drawn button (CMFCButton) wants drawn.
struct ButtonLook {
  bool custom = false;  // false: the toolkit draws the button
  COLORREF face = 0;
  COLORREF text = 0;
  bool flat = false;
  bool handCursor = false;
};

// Window registry (window_registry.cpp).
HWND NewWindow(WindowKind kind);
bool IsLive(HWND window);
bool IsLive(HWND window, std::uint64_t serial);
// Any thread: the window's serial, 0 when it does not exist.
std::uint64_t SerialOf(HWND window);
std::vector<HWND> TopLevelWindows();

// Builds the dialog and its controls from the template, attaches `owner`,
// sends WM_SETFONT to the controls and WM_INITDIALOG to the dialog, and shows
// it when the template says so. Null when there is no such template.
HWND CreateDialogFromTemplate(int templateId, HWND parent, CWnd* owner);
// Runs a nested main loop until EndDialogWindow or the window's destruction.
int RunModalLoop(HWND dialog);
void EndDialogWindow(HWND dialog, int result);
// Shows a top-level window restored, neither hidden nor minimized, and
// brings it forward, whatever state the window manager last had it in.
void ShowRestored(HWND dialog);
// Minimizes a top-level window at the program's own request, so that the
// minimize is never taken for the user's.
void Minimize(HWND dialog);
// Whether the window manager of the widget's display reports a minimize as
// a change of the window's state (X11 does, Wayland does not).
bool WindowManagerReportsMinimize(GtkWidget* widget);
// Brings a shown top-level window forward and gives it the focus, as a
// response to the user. Does not block beyond one round trip to the display.
void PresentNow(GtkWindow* window);

// Default processing per kind (window_defaults.cpp).
LRESULT DefaultDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DefaultControlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Control widgets (controls.cpp).
GtkWidget* CreateControlWidget(HWND control);
void ApplyControlFont(HWND control);
// Asks the parent for every control's colours now, so the first frame is
// already drawn in them.
void RefreshControlColours(HWND dialog);
void ComboSetItems(HWND combo);
void ComboSetSelection(HWND combo, int index);

// Accessibility (accessibility.cpp): what a screen reader reads.
// The widget a static text is drawn in; its accessible is a label reading
// the control's text.
GtkWidget* NewStaticTextWidget();
// Gives a static text's accessible the control's current text, announcing
// a change, and renames the controls it names.
void StaticTextChanged(HWND control);
// Names each list by the static text before it in template order and
// relates the two as label and labelled.
void NameControlsByLabels(HWND dialog);
// Puts the whole of a list's chosen item in its tooltip (and so its
// accessible description), however short the list shows it.
void ComboShowWholeChoice(HWND combo);

// Notification-area icons (notify_icon.cpp): a window's icons go with it.
void DropNotifyIconsOf(HWND window);

// Style rules, one block per widget name (css_rules.cpp).
void SetStyleRules(const std::string& widgetName, std::string rules);
void ApplyStyleRulesNow();

// Fonts and drawing (gdi.cpp).
const PangoFontDescription* FontDescription(HFONT font);
HFONT DialogTemplateFont(const res::DialogTemplate& dialog);
platform::DialogBaseUnits MeasureBaseUnits(HFONT font);
int ScreenDpi();
void SetCairoColour(cairo_t* cairo, COLORREF color);
std::string CssColour(COLORREF color);
std::string CssFont(HFONT font);
HBRUSH SendControlColour(HWND control, UINT ctlColorMessage, HDC__& dc);

// Text conversions between the window code's wide strings and the toolkit's
// UTF-8.
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const char* text);

}  // namespace platform::gtk
