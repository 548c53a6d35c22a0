// The control widgets: static texts and colour-styled buttons are painted
// here the way Windows paints them (the parent's control-colour answer fills
// the background; the text follows the DC's colours); drop-down lists are
// the toolkit's own, dressed through the style sheet in the colours their
// parent answers.
#include "platform/gtk/window_object.h"
#include "platform/printable_text.h"

namespace platform::gtk {
namespace {

COLORREF Mix(COLORREF a, COLORREF b, double t) {
  auto channel = [t](int x, int y) {
    return static_cast<int>(static_cast<double>(x) + (static_cast<double>(y) - x) * t + 0.5);
  };
  return RGB(channel(GetRValue(a), GetRValue(b)), channel(GetGValue(a), GetGValue(b)),
             channel(GetBValue(a), GetBValue(b)));
}

// Supplies the starting colours for a control-colour request. The caller keeps the DC on its stack
// and reads the colours back after the request, so whatever the parent changed takes effect.
// `cairo` may be null when only the colours are wanted, as in UpdateComboStyle.
HDC__ FreshDc(cairo_t* cairo, COLORREF background) {
  HDC__ dc;
  dc.cairo = cairo;
  dc.textColor = GetSysColor(COLOR_WINDOWTEXT);
  dc.bkColor = background;
  dc.bkMode = OPAQUE;
  return dc;
}

// The caller owns the returned layout and must release it with g_object_unref.
PangoLayout* TextLayout(GtkWidget* widget, HWND control) {
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, ToUtf8(control->text).c_str());
  pango_layout_set_font_description(layout, FontDescription(control->font));
  return layout;
}

gboolean DrawStatic(GtkWidget* widget, cairo_t* cairo, gpointer data) {
  const HWND control = static_cast<HWND>(data);
  HDC__ dc = FreshDc(cairo, GetSysColor(COLOR_3DFACE));
  // This must come before any painting: the parent may change the text colour, background colour
  // and mode in `dc`, and the code below reads them from there.
  const HBRUSH brush = SendControlColour(control, WM_CTLCOLORSTATIC, dc);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  if (brush != nullptr) {
    SetCairoColour(cairo, brush->color);
    cairo_rectangle(cairo, 0, 0, width, height);
    cairo_fill(cairo);
  }
  PangoLayout* layout = TextLayout(widget, control);
  // Pango measures in units of 1/1024 pixel, so a width of 120 becomes 122880. Without a set
  // width, the wrap mode and the alignment below would have nothing to work against.
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  switch (control->style & SS_TYPEMASK) {
    case SS_CENTER:
      pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
      break;
    case SS_RIGHT:
      pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
      break;
    default:
      pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
      break;
  }
  // Opaque mode fills only the box behind the text, in the DC's background colour, which may
  // differ from the brush. `logical.x` includes the offset from centring or right alignment, so
  // the box follows the text. It has to be filled before the text is drawn.
  if (dc.bkMode == OPAQUE && !control->text.empty()) {
    PangoRectangle ink{};
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    SetCairoColour(cairo, dc.bkColor);
    cairo_rectangle(cairo, logical.x, logical.y, logical.width, logical.height);
    cairo_fill(cairo);
  }
  SetCairoColour(cairo, dc.textColor);
  cairo_move_to(cairo, 0, 0);
  pango_cairo_show_layout(cairo, layout);
  g_object_unref(layout);
  // TRUE ends the "draw" emission, so the toolkit's own drawing does not paint over this.
  return TRUE;
}

// The button fills in `look` through the pointer while the message is being handled. If nothing
// answers, the defaults of ButtonLook remain.
ButtonLook QueryButtonLook(HWND button) {
  ButtonLook look;
  SendMessageW(button, kWmQueryButtonLook, 0, reinterpret_cast<LPARAM>(&look));
  return look;
}

gboolean DrawButton(GtkWidget* widget, cairo_t* cairo, gpointer data) {
  const HWND button = static_cast<HWND>(data);
  const ButtonLook look = QueryButtonLook(button);
  if (!look.custom) return FALSE;  // the toolkit draws a plain button
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  SetCairoColour(cairo, look.face);
  cairo_rectangle(cairo, 0, 0, width, height);
  cairo_fill(cairo);
  if (!look.flat) {
    SetCairoColour(cairo, Mix(look.face, RGB(0, 0, 0), 0.35));
    cairo_set_line_width(cairo, 1.0);
    // Cairo centres a stroke on its path, so the half-pixel inset makes the one-pixel line cover
    // whole pixels. At width 80 the path runs from 0.5 to 79.5 and paints columns 0 and 79.
    cairo_rectangle(cairo, 0.5, 0.5, width - 1.0, height - 1.0);
    cairo_stroke(cairo);
  }
  const bool pressed = (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_ACTIVE) != 0;
  PangoLayout* layout = TextLayout(widget, button);
  int textWidth = 0;
  int textHeight = 0;
  pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
  const int shift = pressed ? 1 : 0;
  SetCairoColour(cairo, look.text);
  // Centres the text, moved one pixel right and down while pressed. With width 80 and text width
  // 51, x is 29 / 2 = 14, or 15 when pressed. Text wider than the button gets a negative offset
  // and loses both ends evenly.
  cairo_move_to(cairo, (width - textWidth) / 2 + shift, (height - textHeight) / 2 + shift);
  pango_cairo_show_layout(cairo, layout);
  g_object_unref(layout);
  // The dotted focus frame uses the text colour still set on the context. The dash is set only
  // here, after the border, which therefore stays solid.
  if (gtk_widget_has_visible_focus(widget)) {
    const double dash[] = {1.0, 1.0};
    cairo_set_dash(cairo, dash, 2, 0);
    cairo_set_line_width(cairo, 1.0);
    cairo_rectangle(cairo, 3.5, 3.5, width - 7.0, height - 7.0);
    cairo_stroke(cairo);
  }
  return TRUE;
}

gboolean EnterButton(GtkWidget* widget, GdkEvent*, gpointer data) {
  if (QueryButtonLook(static_cast<HWND>(data)).handCursor) {
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkCursor* hand = gdk_cursor_new_from_name(gdk_window_get_display(window), "pointer");
    gdk_window_set_cursor(window, hand);
    // The window holds its own reference to the cursor, so this one is dropped. The cursor is null
    // when the theme has none of that name.
    if (hand != nullptr) g_object_unref(hand);
  }
  return FALSE;
}

gboolean LeaveButton(GtkWidget* widget, GdkEvent*, gpointer) {
  // A GTK button draws in its parent's window, so EnterButton set the hand there. Without this
  // reset it would stay after the pointer left the button.
  gdk_window_set_cursor(gtk_widget_get_window(widget), nullptr);
  return FALSE;
}

void ButtonClicked(GtkButton*, gpointer data) {
  const HWND button = static_cast<HWND>(data);
  SendMessageW(button->parent, WM_COMMAND,
               MAKEWPARAM(static_cast<WORD>(button->id), static_cast<WORD>(BN_CLICKED)),
               reinterpret_cast<LPARAM>(button));
}

// The popup lives in a toplevel of its own, not below the combo, so it is reached through its
// accessible object. It gets the names that the selectors in UpdateComboStyle match. A successful
// lookup is remembered; a failed one is tried again at the next style update.
void NameComboPopup(HWND combo) {
  if (combo->combo.popup != nullptr) return;
  AtkObject* accessible = gtk_combo_box_get_popup_accessible(GTK_COMBO_BOX(combo->widget));
  if (accessible == nullptr || !GTK_IS_ACCESSIBLE(accessible)) return;
  GtkWidget* popup = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
  if (popup == nullptr) return;
  combo->combo.popup = popup;
  gtk_widget_set_name(popup, (combo->cssName + "-popup").c_str());
  GtkWidget* top = gtk_widget_get_toplevel(popup);
  if (top != popup && GTK_IS_WINDOW(top)) {
    gtk_widget_set_name(top, (combo->cssName + "-popupwin").c_str());
  }
}

// Drop-down lists ask for their colours as list boxes do.
void UpdateComboStyle(HWND combo) {
  NameComboPopup(combo);
  HDC__ dc = FreshDc(nullptr, GetSysColor(COLOR_WINDOW));
  const HBRUSH brush = SendControlColour(combo, WM_CTLCOLORLISTBOX, dc);
  // Without a brush, the background colour the parent may have set in the DC is used.
  const COLORREF background = brush != nullptr ? brush->color : dc.bkColor;
  const std::string bg = CssColour(background);
  const std::string fg = CssColour(dc.textColor);
  // The border lies 30% of the way from background to text: 240 against 0 gives 168.
  const std::string border = CssColour(Mix(background, dc.textColor, 0.3));
  const std::string font = CssFont(combo->font);
  const std::string id = "#" + combo->cssName;
  const std::string popup = id + "-popup";
  std::string rules;
  rules += id + " button, " + id + " button:hover, " + id + " button:active, " + id +
           " button:checked { background-color: " + bg + "; background-image: none; color: " + fg +
           "; border-color: " + border +
           "; box-shadow: none; text-shadow: none; min-height: 0; padding-top: 1px;"
           " padding-bottom: 1px; border-radius: 2px; }\n";
  rules += id + " button cellview, " + id + " arrow { color: " + fg + "; " + font + " }\n";
  rules += "menu" + popup + ", " + popup + "win { background-color: " + bg + "; }\n";
  rules += "menu" + popup + " menuitem { color: " + fg + "; " + font + " }\n";
  rules += "menu" + popup + " menuitem cellview { color: inherit; }\n";
  SetStyleRules(combo->cssName, std::move(rules));
}

gboolean DrawCombo(GtkWidget*, cairo_t*, gpointer data) {
  UpdateComboStyle(static_cast<HWND>(data));
  return FALSE;
}

void ComboChanged(GtkComboBox* widget, gpointer data) {
  const HWND combo = static_cast<HWND>(data);
  // GTK emits "changed" for changes made by code too. Without this check, ComboSetItems and
  // ComboSetSelection would notify the parent as if the user had chosen.
  if (combo->combo.selectingFromCode) return;
  // Stored before the parent is notified, so that a handler looking at the selection finds the new
  // one.
  combo->combo.selected = gtk_combo_box_get_active(widget);
  ComboShowWholeChoice(combo);
  SendMessageW(combo->parent, WM_COMMAND,
               MAKEWPARAM(static_cast<WORD>(combo->id), static_cast<WORD>(CBN_SELCHANGE)),
               reinterpret_cast<LPARAM>(combo));
}

// Only push buttons take the default while they have the focus; the
// button a drop-down list is opened with is not one.
void KeepDefaultOnFocus(GtkWidget* child, gpointer) {
  if (GTK_IS_BUTTON(child)) gtk_widget_set_receives_default(child, FALSE);
  if (GTK_IS_CONTAINER(child)) {
    // gtk_container_forall also visits internal children, such as the combo's own button, which
    // gtk_container_foreach would skip.
    gtk_container_forall(GTK_CONTAINER(child), KeepDefaultOnFocus, nullptr);
  }
}

// The property changes both on opening and on closing, so its value decides between CBN_DROPDOWN
// and CBN_CLOSEUP. Colours are refreshed on opening, before the parent hears of it.
void ComboPopupShown(GObject* widget, GParamSpec*, gpointer data) {
  const HWND combo = static_cast<HWND>(data);
  gboolean shown = FALSE;
  g_object_get(widget, "popup-shown", &shown, nullptr);
  if (shown) UpdateComboStyle(combo);
  SendMessageW(combo->parent, WM_COMMAND,
               MAKEWPARAM(static_cast<WORD>(combo->id),
                          static_cast<WORD>(shown ? CBN_DROPDOWN : CBN_CLOSEUP)),
               reinterpret_cast<LPARAM>(combo));
}

// A list shows each name on one line: a name holding a line break or
// another control character (from a sound server or a remote device) is
// shown with those escaped, while the item's own text stays the name.
std::string OneLineText(const std::wstring& item) {
  for (wchar_t c : item) {
    // Covers the C0 controls, DEL with the C1 controls, and the Unicode line and paragraph
    // separators. A single match sends the whole name through PrintableText.
    const bool control = c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029;
    if (control) return platform::PrintableText(item);
  }
  return ToUtf8(item);
}

}  // namespace

// The handlers receive `control` as a raw pointer, so it must stay valid as long as they are
// connected. A dialog gets no widget here, and its `widget` field is left untouched.
GtkWidget* CreateControlWidget(HWND control) {
  GtkWidget* widget = nullptr;
  switch (control->kind) {
    case WindowKind::kStatic:
      widget = NewStaticTextWidget();
      g_signal_connect(widget, "draw", G_CALLBACK(DrawStatic), control);
      break;
    case WindowKind::kButton:
      widget = gtk_button_new_with_label(ToUtf8(control->text).c_str());
      g_signal_connect(widget, "draw", G_CALLBACK(DrawButton), control);
      g_signal_connect(widget, "enter-notify-event", G_CALLBACK(EnterButton), control);
      g_signal_connect(widget, "leave-notify-event", G_CALLBACK(LeaveButton), control);
      g_signal_connect(widget, "clicked", G_CALLBACK(ButtonClicked), control);
      break;
    case WindowKind::kComboBox: {
      widget = gtk_combo_box_text_new();
      // Long names are cut short instead of widening the list.
      GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(widget));
      for (GList* cell = cells; cell != nullptr; cell = cell->next) {
        if (GTK_IS_CELL_RENDERER_TEXT(cell->data)) {
          g_object_set(cell->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
        }
      }
      // Frees only the list; the renderers still belong to the combo.
      g_list_free(cells);
      gtk_container_forall(GTK_CONTAINER(widget), KeepDefaultOnFocus, nullptr);
      g_signal_connect(widget, "changed", G_CALLBACK(ComboChanged), control);
      g_signal_connect(widget, "draw", G_CALLBACK(DrawCombo), control);
      g_signal_connect(widget, "notify::popup-shown", G_CALLBACK(ComboPopupShown), control);
      break;
    }
    case WindowKind::kDialog:
      return nullptr;
  }
  gtk_widget_set_name(widget, control->cssName.c_str());
  control->widget = widget;
  return widget;
}

// Only drop-down lists carry the font in their style rules. Static texts and custom buttons read
// it at each draw.
void ApplyControlFont(HWND control) {
  if (control->kind == WindowKind::kComboBox && control->widget != nullptr) {
    UpdateComboStyle(control);
  }
}

void RefreshControlColours(HWND dialog) {
  for (HWND child : dialog->children) {
    if (child->kind == WindowKind::kComboBox) UpdateComboStyle(child);
  }
  ApplyStyleRulesNow();
}

void ComboSetItems(HWND combo) {
  auto* widget = GTK_COMBO_BOX_TEXT(combo->widget);
  // Clearing the list also emits "changed". Without the flag, ComboChanged would overwrite
  // `selected` with -1 before it is restored below.
  combo->combo.selectingFromCode = true;
  gtk_combo_box_text_remove_all(widget);
  for (const std::wstring& item : combo->combo.items) {
    gtk_combo_box_text_append_text(widget, OneLineText(item).c_str());
  }
  gtk_combo_box_set_active(GTK_COMBO_BOX(widget), combo->combo.selected);
  combo->combo.selectingFromCode = false;
  ComboShowWholeChoice(combo);
}

void ComboSetSelection(HWND combo, int index) {
  // Set directly, because ComboChanged returns early while the flag is up. The parent gets no
  // CBN_SELCHANGE, as with a selection set by code on Windows.
  combo->combo.selected = index;
  combo->combo.selectingFromCode = true;
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo->widget), index);
  combo->combo.selectingFromCode = false;
  ComboShowWholeChoice(combo);
}

}  // namespace platform::gtk
