// Default processing: what a window does with a message that no handler of
// the program took, for the dialog and for each kind of control.
#include <algorithm>
#include <cwchar>

#include "platform/gtk/window_object.h"
#include "platform/list_match.h"

namespace platform::gtk {
namespace {

// Copies at most `capacity` - 1 characters and always ends them with a null, so `capacity` counts
// the terminator. "Hello" with a capacity of 4 leaves "Hel" in the buffer and returns 3. A null
// buffer or a capacity of 0 writes nothing and returns 0.
LRESULT CopyText(const std::wstring& text, WPARAM capacity, LPARAM buffer) {
  auto* out = reinterpret_cast<wchar_t*>(buffer);
  if (out == nullptr || capacity == 0) return 0;
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity) - 1);
  std::wmemcpy(out, text.data(), n);
  out[n] = L'\0';
  return static_cast<LRESULT>(n);
}

// Text messages every window answers the same way; true when handled.
bool DefaultTextMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_SETTEXT: {
      const auto* text = reinterpret_cast<const wchar_t*>(lParam);
      // A null text counts as empty. The stored text is what WM_GETTEXT reads back, so it is
      // replaced for every kind of window, while the branches below bring only the kinds that show
      // it through GTK or their own layout up to date.
      window->text = text != nullptr ? text : L"";
      if (window->kind == WindowKind::kDialog) {
        gtk_window_set_title(GTK_WINDOW(window->widget), ToUtf8(window->text).c_str());
      } else if (window->kind == WindowKind::kButton) {
        gtk_button_set_label(GTK_BUTTON(window->widget), ToUtf8(window->text).c_str());
      } else if (window->kind == WindowKind::kStatic) {
        StaticTextChanged(window);
      }
      if (window->widget != nullptr) gtk_widget_queue_draw(window->widget);
      *result = TRUE;
      return true;
    }
    case WM_GETTEXT:
      *result = CopyText(window->text, wParam, lParam);
      return true;
    // The length leaves out the terminator, so a caller needs room for one character more to get
    // the whole text with WM_GETTEXT.
    case WM_GETTEXTLENGTH:
      *result = static_cast<LRESULT>(window->text.size());
      return true;
    case WM_SETFONT:
      window->font = reinterpret_cast<HFONT>(wParam);
      if (window->kind != WindowKind::kDialog) ApplyControlFont(window);
      // The low word of lParam is the sender's redraw flag; with 0 the new font is set without a
      // redraw being queued here.
      if (LOWORD(static_cast<std::uintptr_t>(lParam)) != 0 && window->widget != nullptr) {
        gtk_widget_queue_draw(window->widget);
      }
      *result = 0;
      return true;
    case WM_GETFONT:
      *result = reinterpret_cast<LRESULT>(window->font);
      return true;
    default:
      return false;
  }
}

// Edit fields and list boxes get the window colour, every other kind the dialog face colour. The
// brush covers the area, while the colours set on `dc` apply to the text drawn with it, so both
// have to name the same background.
LRESULT DefaultControlColour(UINT message, HDC dc) {
  const bool field = message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX;
  const int background = field ? COLOR_WINDOW : COLOR_3DFACE;
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  SetBkColor(dc, GetSysColor(background));
  return reinterpret_cast<LRESULT>(GetSysColorBrush(background));
}

LRESULT DefaultSysCommand(HWND dialog, WPARAM command) {
  GtkWindow* gtkWindow = GTK_WINDOW(dialog->widget);
  // The low four bits of a system command are not part of its identity and are masked off before
  // the comparison: 0xF063 becomes 0xF060, which is SC_CLOSE.
  switch (static_cast<UINT>(command) & 0xFFF0) {
    case SC_CLOSE:
      // Sent as a message rather than handled here, so that the program's own WM_CLOSE handler
      // comes first; without one it ends in DefaultDialogProc as an IDCANCEL command.
      SendMessageW(dialog, WM_CLOSE, 0, 0);
      break;
    case SC_MINIMIZE:
      if (!IsIconic(dialog)) Minimize(dialog);
      break;
    case SC_RESTORE:
      gtk_window_deiconify(gtkWindow);
      gtk_window_present(gtkWindow);
      break;
    default:
      break;
  }
  return 0;
}

// Answers the messages a combo box treats in its own way. `*handled` starts as true and only the
// default branch clears it, which tells DefaultControlProc to go on to the general text messages.
LRESULT ComboMessage(HWND combo, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
  ComboState& state = combo->combo;
  const int count = static_cast<int>(state.items.size());
  // The signed cast keeps a wParam of -1 as -1, which the range checks below rely on. Messages
  // that carry something else in wParam don't use `index`.
  const auto index = static_cast<int>(static_cast<INT_PTR>(wParam));
  *handled = true;
  switch (message) {
    case CB_ADDSTRING: {
      const auto* text = reinterpret_cast<const wchar_t*>(lParam);
      state.items.emplace_back(text != nullptr ? text : L"");
      ComboSetItems(combo);
      // `count` was taken before the item was added, so it is the new item's index: the fourth
      // item returns 3.
      return count;
    }
    case CB_DELETESTRING:
      if (index < 0 || index >= count) return CB_ERR;
      state.items.erase(state.items.begin() + index);
      // Keeps the selection on the same item. With item 4 selected, deleting item 2 makes it 3,
      // deleting item 4 leaves none (-1), and deleting item 5 changes nothing.
      if (state.selected == index) {
        state.selected = -1;
      } else if (state.selected > index) {
        --state.selected;
      }
      ComboSetItems(combo);
      return count - 1;
    case CB_RESETCONTENT:
      state.items.clear();
      state.selected = -1;
      ComboSetItems(combo);
      return 0;
    case CB_GETCOUNT:
      return count;
    case CB_GETCURSEL:
      return state.selected;
    case CB_SETCURSEL:
      // An index outside the list clears the selection and reports CB_ERR.
      ComboSetSelection(combo, (index >= 0 && index < count) ? index : -1);
      return (index >= 0 && index < count) ? index : CB_ERR;
    case CB_FINDSTRING:
    case CB_SELECTSTRING: {
      const auto* text = reinterpret_cast<const wchar_t*>(lParam);
      const int found =
          platform::FindItemByPrefix(state.items, index, text != nullptr ? text : L"");
      if (found < 0) return CB_ERR;
      // Both messages search alike, but only CB_SELECTSTRING moves the selection, and a failed
      // search has returned before this point and leaves it as it was.
      if (message == CB_SELECTSTRING) ComboSetSelection(combo, found);
      return found;
    }
    case CB_FINDSTRINGEXACT: {
      const auto* text = reinterpret_cast<const wchar_t*>(lParam);
      const int found = platform::FindItemExact(state.items, index, text != nullptr ? text : L"");
      return found < 0 ? CB_ERR : found;
    }
    case CB_GETLBTEXT:
      if (index < 0 || index >= count) return CB_ERR;
      // The message carries no buffer size, so the item is copied whole; the caller must provide
      // CB_GETLBTEXTLEN + 1 characters.
      return CopyText(state.items[static_cast<std::size_t>(index)],
                      state.items[static_cast<std::size_t>(index)].size() + 1, lParam);
    case CB_GETLBTEXTLEN:
      if (index < 0 || index >= count) return CB_ERR;
      return static_cast<LRESULT>(state.items[static_cast<std::size_t>(index)].size());
    case CB_SHOWDROPDOWN:
      if (wParam != 0) {
        gtk_combo_box_popup(GTK_COMBO_BOX(combo->widget));
      } else {
        gtk_combo_box_popdown(GTK_COMBO_BOX(combo->widget));
      }
      return TRUE;
    case CB_GETDROPPEDSTATE: {
      // Has to be a gboolean, not a bool: g_object_get writes a value of that size through the
      // pointer.
      gboolean shown = FALSE;
      g_object_get(combo->widget, "popup-shown", &shown, nullptr);
      return shown ? TRUE : FALSE;
    }
    case WM_GETTEXT:
      // A combo box's text is its selected item, not `window->text`; without a selection it is
      // empty.
      return CopyText(state.selected >= 0 ? state.items[static_cast<std::size_t>(state.selected)]
                                          : std::wstring(),
                      wParam, lParam);
    case WM_GETTEXTLENGTH:
      return state.selected >= 0 ? static_cast<LRESULT>(
                                       state.items[static_cast<std::size_t>(state.selected)].size())
                                 : 0;
    case WM_SETTEXT:
      return CB_ERR;  // a pick-only list has no free text
    default:
      *handled = false;
      return 0;
  }
}

}  // namespace

LRESULT DefaultDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (DefaultTextMessage(window, message, wParam, lParam, &result)) return result;
  switch (message) {
    case WM_SETICON: {
      auto* icon = reinterpret_cast<HICON>(lParam);
      // Any wParam other than ICON_BIG means the small icon. The slot is a reference, so the
      // assignment below changes the window itself.
      HICON& slot = wParam == static_cast<WPARAM>(ICON_BIG) ? window->bigIcon : window->smallIcon;
      HICON previous = slot;
      slot = icon;
      // The window shows one icon, the big one when there is one. Setting a small icon beside a
      // big one is therefore stored but not seen until the big one is cleared.
      HICON shown = window->bigIcon != nullptr ? window->bigIcon : window->smallIcon;
      gtk_window_set_icon(GTK_WINDOW(window->widget), shown != nullptr ? shown->pixbuf : nullptr);
      return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON:
      return reinterpret_cast<LRESULT>(wParam == static_cast<WPARAM>(ICON_BIG) ? window->bigIcon
                                                                               : window->smallIcon);
    case WM_ERASEBKGND:
    case WM_ICONERASEBKGND: {
      // The dialog's background is the brush its control-colour answer gives.
      auto* dc = reinterpret_cast<HDC>(wParam);
      auto* brush = reinterpret_cast<HBRUSH>(
          SendMessageW(window, WM_CTLCOLORDLG, wParam, reinterpret_cast<LPARAM>(window)));
      RECT client{};
      GetClientRect(window, &client);
      // Without a brush nothing is painted, yet the message still reports the background as
      // erased.
      if (brush != nullptr) FillRect(dc, &client, brush);
      return 1;
    }
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      return DefaultControlColour(message, reinterpret_cast<HDC>(wParam));
    case WM_CLOSE:
      // A dialog closes as if cancelled.
      SendMessageW(window, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(IDCANCEL), BN_CLICKED), 0);
      // Nothing is destroyed here: the dialog stays open unless the program's handling of IDCANCEL
      // ends it.
      return 0;
    case WM_SYSCOMMAND:
      return DefaultSysCommand(window, wParam);
    case WM_INITDIALOG:
      return TRUE;
    default:
      return 0;
  }
}

LRESULT DefaultControlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The combo box comes first because its text messages differ from the general ones; those it
  // doesn't take, such as WM_SETFONT, go on to DefaultTextMessage.
  if (window->kind == WindowKind::kComboBox) {
    bool handled = false;
    const LRESULT result = ComboMessage(window, message, wParam, lParam, &handled);
    if (handled) return result;
  }
  LRESULT result = 0;
  if (DefaultTextMessage(window, message, wParam, lParam, &result)) return result;
  switch (message) {
    case BM_CLICK:
      // Emits the button's "clicked" signal, so the handlers connected to it run as for a click by
      // the user.
      if (window->kind == WindowKind::kButton) gtk_button_clicked(GTK_BUTTON(window->widget));
      return 0;
    case BM_SETSTYLE:
      if (window->kind == WindowKind::kButton) {
        // Only the type bits are replaced: 0x50010000 with a wParam of 1 becomes 0x50010001, and
        // the other style bits stay.
        window->style = (window->style & ~BS_TYPEMASK) | (static_cast<DWORD>(wParam) & BS_TYPEMASK);
        if (lParam != 0) gtk_widget_queue_draw(window->widget);
      }
      return 0;
    case WM_ERASEBKGND:
      return 1;
    default:
      return 0;
  }
}

}  // namespace platform::gtk
