// Dialog windows built from the resource table: the top-level window, its
// controls at their dialog-unit positions, the events that become messages
// (paint, close box, minimize, keys), the modal loop, and window state.
#include "platform/gtk/afx_wnd.h"
#include "platform/gtk/menu_capture.h"
#include "platform/gtk/window_channel.h"
#include "platform/gtk/window_object.h"
#include "res/resources.h"

namespace platform::gtk {
namespace {

// How often one restore undoes a minimize before it gives in.
constexpr int kMaxIconifiesUndone = 3;

// A value outside the listed classes also ends at the last return and becomes a static control.
WindowKind KindOf(res::ControlClass controlClass) {
  switch (controlClass) {
    case res::ControlClass::kComboBox:
      return WindowKind::kComboBox;
    case res::ControlClass::kButton:
      return WindowKind::kButton;
    case res::ControlClass::kStatic:
      break;
  }
  return WindowKind::kStatic;
}

// Position and size are converted separately and then added, so two controls with equal template
// sizes get equal pixel sizes wherever they stand.
RECT DialogUnitRect(int x, int y, int cx, int cy, platform::DialogBaseUnits base) {
  const int left = DialogUnitsToPixelsX(x, base);
  const int top = DialogUnitsToPixelsY(y, base);
  return {left, top, left + DialogUnitsToPixelsX(cx, base), top + DialogUnitsToPixelsY(cy, base)};
}

// The client area paints as Windows paints it: erase, then paint; the
// controls draw themselves afterwards.
gboolean DrawClient(GtkWidget*, cairo_t* cairo, gpointer data) {
  const HWND dialog = static_cast<HWND>(data);
  // This device context lives on the stack and is valid only while the erase message is handled; a
  // handler must not keep the pointer.
  HDC__ dc;
  dc.cairo = cairo;
  dc.window = dialog;
  SendMessageW(dialog, dialog->dialog.iconic ? WM_ICONERASEBKGND : WM_ERASEBKGND,
               reinterpret_cast<WPARAM>(&dc), 0);
  // The erase handler may have destroyed the dialog. TRUE then ends the drawing, and the dead
  // handle is not touched again.
  if (!IsLive(dialog)) return TRUE;
  // The cairo context is lent to the dialog for the length of WM_PAINT only, since GTK owns it and
  // it ends with this signal.
  dialog->paintCairo = cairo;
  SendMessageW(dialog, WM_PAINT, 0, 0);
  if (IsLive(dialog)) dialog->paintCairo = nullptr;
  // FALSE lets the container's own handler run next, which draws the child widgets over what was
  // painted here.
  return FALSE;
}

// The close box is the system menu's Close command.
gboolean DeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  SendMessageW(static_cast<HWND>(data), WM_SYSCOMMAND, SC_CLOSE, 0);
  return TRUE;  // the program decides; the toolkit never destroys the window itself
}

gboolean WindowStateEvent(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  const HWND dialog = static_cast<HWND>(data);
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
  const bool iconic = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  dialog->dialog.iconic = iconic;
  const bool requested = dialog->dialog.iconifyingOnRequest;
  dialog->dialog.iconifyingOnRequest = false;
  if (!iconic || requested) return FALSE;
  // While a restore is on its way the window manager may still act on the
  // state the window had before it was hidden; that minimize is undone, not
  // taken for the user's. A window manager that minimizes it again and again
  // keeps it minimized, where its taskbar can still bring it back.
  if (dialog->dialog.restoring && dialog->dialog.iconifiesUndone < kMaxIconifiesUndone) {
    ++dialog->dialog.iconifiesUndone;
    gtk_window_deiconify(GTK_WINDOW(widget));
    PresentNow(GTK_WINDOW(widget));
    return FALSE;
  }
  // A minimize from the window manager reaches the program as the system
  // command it is on Windows.
  SendMessageW(dialog, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  return FALSE;
}

// The restored window is on screen: from now on a minimize is the user's.
gboolean MapEvent(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<HWND>(data)->dialog.restoring = false;
  return FALSE;
}

// The client area: a fixed container that asks for the template's size and
// no more, so that no control's wish (a list holding a very long name) ever
// widens the window; the controls get their own template sizes inside it.
struct DialogClient {
  GtkFixed parent;
};

struct DialogClientClass {
  GtkFixedClass parent;
};

// The template's size travels with the widget itself, which may outlive
// the window record by a moment while the toolkit tears it down.
constexpr char kTemplateWidthKey[] = "quietlark-template-width";
constexpr char kTemplateHeightKey[] = "quietlark-template-height";

void ClientPreferredWidth(GtkWidget* client, gint* minimum, gint* natural) {
  *minimum = *natural = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(client), kTemplateWidthKey));
}

void ClientPreferredHeight(GtkWidget* client, gint* minimum, gint* natural) {
  *minimum = *natural = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(client), kTemplateHeightKey));
}

void InitClientClass(gpointer klass, gpointer) {
  GTK_WIDGET_CLASS(klass)->get_preferred_width = ClientPreferredWidth;
  GTK_WIDGET_CLASS(klass)->get_preferred_height = ClientPreferredHeight;
}

GType DialogClientType() {
  static const GType type = g_type_register_static_simple(
      GTK_TYPE_FIXED, "QuietlarkDialogClient", sizeof(DialogClientClass), InitClientClass,
      sizeof(DialogClient), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

HWND DefaultButton(HWND dialog) {
  for (HWND child : dialog->children) {
    // Button types are numbers under a mask, not single bits: an automatic check box is 3 and a
    // default push button 1, so testing the bit alone would take the check box for the default
    // button.
    if (child->kind == WindowKind::kButton && (child->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
      return child;
    }
  }
  return nullptr;
}

bool CanTakeFocus(HWND control) {
  return (control->style & WS_TABSTOP) != 0 && gtk_widget_get_visible(control->widget) &&
         gtk_widget_get_sensitive(control->widget);
}

// The control holding the keyboard focus, or null.
HWND FocusedControl(HWND dialog) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog->widget));
  if (focus == nullptr) return nullptr;
  for (HWND child : dialog->children) {
    if (child->widget == focus || gtk_widget_is_ancestor(focus, child->widget)) return child;
  }
  return nullptr;
}

// Tab and Shift+Tab go through the tab stops in template order, round and
// round, as the dialog manager moves them; where the controls stand on
// screen plays no part.
void MoveFocus(HWND dialog, bool forward) {
  const std::vector<HWND>& children = dialog->children;
  const auto count = static_cast<std::ptrdiff_t>(children.size());
  if (count == 0) return;
  const HWND focused = FocusedControl(dialog);
  std::ptrdiff_t at = forward ? -1 : count;
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    if (children[static_cast<std::size_t>(i)] == focused) at = i;
  }
  for (std::ptrdiff_t step = 1; step <= count; ++step) {
    const std::ptrdiff_t i = ((at + (forward ? step : -step)) % count + count) % count;
    const HWND next = children[static_cast<std::size_t>(i)];
    if (CanTakeFocus(next)) {
      gtk_widget_grab_focus(next->widget);
      return;
    }
  }
}

// F4, Alt+Down and Alt+Up open the focused drop-down list.
bool OpensList(const GdkEventKey* event) {
  const bool alt = (event->state & GDK_MOD1_MASK) != 0;
  if (event->keyval == GDK_KEY_F4) return !alt;
  const bool arrow = event->keyval == GDK_KEY_Down || event->keyval == GDK_KEY_Up ||
                     event->keyval == GDK_KEY_KP_Down || event->keyval == GDK_KEY_KP_Up;
  return arrow && alt;
}

// The dialog manager's keys: Escape cancels, Enter presses the default
// button unless a button has the focus (it then presses itself), Tab moves
// the focus, F4 or Alt+Down opens a list; and the system's Alt+F4.
gboolean KeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  const HWND dialog = static_cast<HWND>(data);
  const bool ctrlOrAlt = (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0;
  if ((event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_KP_Tab ||
       event->keyval == GDK_KEY_ISO_Left_Tab) &&
      !ctrlOrAlt) {
    const bool backward =
        event->keyval == GDK_KEY_ISO_Left_Tab || (event->state & GDK_SHIFT_MASK) != 0;
    MoveFocus(dialog, !backward);
    return TRUE;
  }
  if (OpensList(event)) {
    const HWND focused = FocusedControl(dialog);
    if (focused != nullptr && focused->kind == WindowKind::kComboBox) {
      gtk_combo_box_popup(GTK_COMBO_BOX(focused->widget));
      return TRUE;
    }
  }
  // Alt+F4 is the system menu's Close, as the system's default processing
  // makes it; a window manager that takes the key itself sends the close
  // request instead, which arrives the same way.
  if (event->keyval == GDK_KEY_F4 && (event->state & GDK_MOD1_MASK) != 0) {
    SendMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Escape) {
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(IDCANCEL), BN_CLICKED), 0);
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
    // A drop-down list's own button is not a push button of the dialog: in
    // a closed list Enter presses the default button, as everywhere else.
    const HWND focused = FocusedControl(dialog);
    if (focused != nullptr && focused->kind == WindowKind::kButton) return FALSE;
    const HWND button = DefaultButton(dialog);
    const int id = button != nullptr ? button->id : IDOK;
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
    return TRUE;
  }
  return FALSE;
}

// No minimize or maximize box unless the style asks for them; a modal frame
// does not resize.
void Realized(GtkWidget* widget, gpointer data) {
  const HWND dialog = static_cast<HWND>(data);
  int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  if ((dialog->style & WS_MINIMIZEBOX) != 0 && (dialog->style & WS_CAPTION) != 0) {
    functions |= GDK_FUNC_MINIMIZE;
  }
  // The window functions belong to the GDK window, which does not exist before the widget is
  // realized; that is why this waits for the signal.
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

void BuildControls(HWND dialog, const res::DialogTemplate& tmpl) {
  const platform::DialogBaseUnits base = dialog->dialog.baseUnits;
  for (const res::ControlTemplate& c : tmpl.controls) {
    HWND control = NewWindow(KindOf(c.controlClass));
    control->parent = dialog;
    control->id = c.id;
    control->style = c.style;
    control->text = c.text != nullptr ? c.text : L"";
    control->rect = DialogUnitRect(c.x, c.y, c.cx, c.cy, base);
    dialog->children.push_back(control);
    GtkWidget* widget = CreateControlWidget(control);
    const int width = control->rect.right - control->rect.left;
    const int height = control->rect.bottom - control->rect.top;
    // A combo box's height is its dropped-down list's; the closed box takes
    // the height its font needs.
    gtk_widget_set_size_request(widget, width,
                                control->kind == WindowKind::kComboBox ? -1 : height);
    gtk_fixed_put(GTK_FIXED(dialog->dialog.client), widget, control->rect.left, control->rect.top);
    StaticTextChanged(control);
    if ((c.style & WS_DISABLED) != 0) gtk_widget_set_sensitive(widget, FALSE);
    if ((c.style & WS_VISIBLE) != 0) gtk_widget_show(widget);
  }
}

HWND FirstTabStop(HWND dialog) {
  for (HWND child : dialog->children) {
    if (CanTakeFocus(child)) return child;
  }
  return nullptr;
}

}  // namespace

HWND CreateDialogFromTemplate(int templateId, HWND parent, CWnd* owner) {
  const res::DialogTemplate* tmpl = res::FindDialog(templateId);
  if (tmpl == nullptr) return nullptr;

  // Other processes of the user may look for this window by its caption.
  ServeWindowRequests();
  HWND dialog = NewWindow(WindowKind::kDialog);
  dialog->parent = nullptr;  // a top-level window; `parent` only owns it
  dialog->style = tmpl->style;
  dialog->exStyle = tmpl->exStyle;
  dialog->text = tmpl->caption != nullptr ? tmpl->caption : L"";
  dialog->font = DialogTemplateFont(*tmpl);
  dialog->dialog.baseUnits = MeasureBaseUnits(dialog->font);
  const RECT frame = DialogUnitRect(tmpl->x, tmpl->y, tmpl->cx, tmpl->cy, dialog->dialog.baseUnits);
  dialog->rect = frame;
  dialog->dialog.clientWidth = frame.right - frame.left;
  dialog->dialog.clientHeight = frame.bottom - frame.top;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  dialog->widget = window;
  gtk_widget_set_name(window, dialog->cssName.c_str());
  gtk_window_set_title(GTK_WINDOW(window), ToUtf8(dialog->text).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), (tmpl->style & WS_THICKFRAME) != 0);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), FALSE);
  if (parent != nullptr && IsLive(parent) && parent->kind == WindowKind::kDialog) {
    gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(parent->widget));
  }
  gtk_window_move(GTK_WINDOW(window), frame.left, frame.top);

  GtkWidget* client = GTK_WIDGET(g_object_new(DialogClientType(), nullptr));
  g_object_set_data(G_OBJECT(client), kTemplateWidthKey,
                    GINT_TO_POINTER(dialog->dialog.clientWidth));
  g_object_set_data(G_OBJECT(client), kTemplateHeightKey,
                    GINT_TO_POINTER(dialog->dialog.clientHeight));
  dialog->dialog.client = client;
  gtk_widget_set_size_request(client, dialog->dialog.clientWidth, dialog->dialog.clientHeight);
  gtk_container_add(GTK_CONTAINER(window), client);
  gtk_widget_show(client);

  g_signal_connect(client, "draw", G_CALLBACK(DrawClient), dialog);
  g_signal_connect(window, "delete-event", G_CALLBACK(DeleteEvent), dialog);
  g_signal_connect(window, "window-state-event", G_CALLBACK(WindowStateEvent), dialog);
  g_signal_connect(window, "map-event", G_CALLBACK(MapEvent), dialog);
  g_signal_connect(window, "key-press-event", G_CALLBACK(KeyPress), dialog);
  g_signal_connect(window, "realize", G_CALLBACK(Realized), dialog);

  BuildControls(dialog, *tmpl);
  NameControlsByLabels(dialog);
  // The default button is the window's default: a screen reader reads it as
  // the default, and Enter presses it (KeyPress).
  if (const HWND button = DefaultButton(dialog); button != nullptr) {
    gtk_widget_set_can_default(button->widget, TRUE);
    gtk_window_set_default(GTK_WINDOW(window), button->widget);
  }
  if (owner != nullptr) owner->Attach(dialog);
  for (HWND child : dialog->children) {
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(dialog->font), 0);
  }
  const HWND focus = FirstTabStop(dialog);
  const LRESULT setFocus = SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), 0);
  if (!IsLive(dialog)) return nullptr;
  RefreshControlColours(dialog);
  if (setFocus != 0 && focus != nullptr) gtk_widget_grab_focus(focus->widget);
  if ((tmpl->style & WS_VISIBLE) != 0 && !dialog->dialog.ended) gtk_widget_show(window);
  return dialog;
}

// Runs a nested main loop until EndDialogWindow quits it. Gives -1 for a handle that is dead at
// the start, and IDCANCEL when the dialog was destroyed meanwhile, since its stored result is gone
// with it.
int RunModalLoop(HWND dialog) {
  if (!IsLive(dialog)) return -1;
  if (!dialog->dialog.ended) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    dialog->dialog.modalLoop = loop;
    g_main_loop_run(loop);
    // The pointer is cleared before the loop is released, so a later EndDialogWindow cannot quit a
    // freed loop.
    if (IsLive(dialog)) dialog->dialog.modalLoop = nullptr;
    g_main_loop_unref(loop);
  }
  return IsLive(dialog) ? dialog->dialog.result : IDCANCEL;
}

void Minimize(HWND dialog) {
  DialogState& state = dialog->dialog;
  const bool wasIconic = state.iconic || state.minimizeUnanswered;
  if (WindowManagerReportsMinimize(dialog->widget)) {
    state.iconifyingOnRequest = !wasIconic;
  } else {
    state.minimizeUnanswered = true;
  }
  gtk_window_iconify(GTK_WINDOW(dialog->widget));
}

void ShowRestored(HWND dialog) {
  GtkWindow* window = GTK_WINDOW(dialog->widget);
  // On X11 a window keeps the minimized state the window manager gave it
  // through a hide, and the toolkit maps it again in that state: the window
  // manager would then show it minimized. Cleared while the window is still
  // hidden, the map is a normal one.
  const bool onScreen = gtk_widget_get_visible(dialog->widget) && !dialog->dialog.iconic;
  if (!gtk_widget_get_visible(dialog->widget)) gtk_window_deiconify(window);
  // A window already on screen gets no new map: nothing to wait for.
  dialog->dialog.restoring = !onScreen;
  dialog->dialog.iconifiesUndone = 0;
  dialog->dialog.minimizeUnanswered = false;
  gtk_widget_show(dialog->widget);
  gtk_window_deiconify(window);
  PresentNow(window);
}

// Hides the dialog but does not destroy it, because RunModalLoop still has to read the result. The
// result is stored before the loop is told to quit.
void EndDialogWindow(HWND dialog, int result) {
  if (!IsLive(dialog) || dialog->kind != WindowKind::kDialog) return;
  dialog->dialog.ended = true;
  dialog->dialog.result = result;
  gtk_widget_hide(dialog->widget);
  if (dialog->dialog.modalLoop != nullptr) g_main_loop_quit(dialog->dialog.modalLoop);
}

}  // namespace platform::gtk

using platform::gtk::IsLive;

BOOL ShowWindow(HWND window, int command) {
  if (platform::gtk::IsOtherProcessWindow(window)) {
    return platform::gtk::ShowOtherProcessWindow(window, command);
  }
  if (!IsLive(window) || window->widget == nullptr) return FALSE;
  GtkWidget* widget = window->widget;
  const BOOL wasVisible = gtk_widget_get_visible(widget) ? TRUE : FALSE;
  const bool topLevel = window->kind == WindowKind::kDialog;
  switch (command) {
    case SW_HIDE:
      if (topLevel) window->dialog.restoring = false;
      gtk_widget_hide(widget);
      break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
      if (topLevel) {
        gtk_widget_show(widget);
        platform::gtk::Minimize(window);
      }
      break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
      if (topLevel) {
        platform::gtk::ShowRestored(window);
      } else {
        gtk_widget_show(widget);
      }
      break;
    default:
      gtk_widget_show(widget);
      if (topLevel && command != SW_SHOWNA && command != SW_SHOWNOACTIVATE) {
        gtk_window_present(GTK_WINDOW(widget));
      }
      break;
  }
  return wasVisible;
}

// Climbs from the window to its dialog, and each step must be visible: a shown control in a hidden
// dialog gives FALSE.
BOOL IsWindowVisible(HWND window) {
  for (HWND w = window; IsLive(w); w = w->parent) {
    if (w->widget == nullptr || !gtk_widget_get_visible(w->widget)) return FALSE;
    if (w->parent == nullptr) return TRUE;
  }
  return FALSE;
}

BOOL IsIconic(HWND window) {
  if (!IsLive(window) || window->kind != WindowKind::kDialog) return FALSE;
  // The display's word alone: a window painted as minimised while the
  // compositor still shows it would show the icon in place of its controls.
  return window->dialog.iconic ? TRUE : FALSE;
}

BOOL GetWindowPlacement(HWND window, WINDOWPLACEMENT* placement) {
  if (!IsLive(window) || placement == nullptr || placement->length != sizeof *placement) {
    return FALSE;
  }
  RECT rect{};
  GetWindowRect(window, &rect);
  const bool minimized = window->kind == WindowKind::kDialog &&
                         (window->dialog.iconic || window->dialog.minimizeUnanswered);
  placement->flags = 0;
  placement->showCmd = static_cast<UINT>(minimized ? SW_SHOWMINIMIZED : SW_SHOWNORMAL);
  placement->ptMinPosition = {-1, -1};
  placement->ptMaxPosition = {-1, -1};
  placement->rcNormalPosition = rect;
  return TRUE;
}

BOOL SetForegroundWindow(HWND window) {
  // A window handing its menu to a status notifier host stays where it is.
  if (platform::gtk::MenuCaptureActive()) return IsWindow(window);
  if (platform::gtk::IsOtherProcessWindow(window)) {
    return platform::gtk::ForegroundOtherProcessWindow(window);
  }
  if (!IsLive(window) || window->kind != WindowKind::kDialog) return FALSE;
  // A hidden window stays hidden: bringing it forward is not showing it.
  if (gtk_widget_get_visible(window->widget)) {
    platform::gtk::PresentNow(GTK_WINDOW(window->widget));
  }
  return TRUE;
}

// The return value is the earlier state turned round: TRUE when the window was disabled before the
// call, FALSE when it was enabled.
BOOL EnableWindow(HWND window, BOOL enable) {
  if (!IsLive(window) || window->widget == nullptr) return FALSE;
  const BOOL wasDisabled = gtk_widget_get_sensitive(window->widget) ? FALSE : TRUE;
  gtk_widget_set_sensitive(window->widget, enable != 0);
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
  return IsLive(window) && window->widget != nullptr && gtk_widget_get_sensitive(window->widget)
             ? TRUE
             : FALSE;
}

HWND GetFocus() {
  for (HWND top : platform::gtk::TopLevelWindows()) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top->widget));
    // A GTK window remembers its focus widget while inactive, so only the active one counts. With
    // none active the result is null.
    if (focus == nullptr || !gtk_window_is_active(GTK_WINDOW(top->widget))) continue;
    for (HWND child : top->children) {
      // The focus can sit on a widget inside the control, as with the button within a combo box,
      // so ancestors are checked too.
      if (child->widget == focus || gtk_widget_is_ancestor(focus, child->widget)) return child;
    }
    return top;
  }
  return nullptr;
}

HWND SetFocus(HWND window) {
  HWND previous = GetFocus();
  if (IsLive(window) && window->widget != nullptr) gtk_widget_grab_focus(window->widget);
  return previous;
}

BOOL GetClientRect(HWND window, LPRECT rect) {
  if (!IsLive(window) || rect == nullptr) return FALSE;
  if (window->kind == WindowKind::kDialog) {
    *rect = {0, 0, window->dialog.clientWidth, window->dialog.clientHeight};
  } else {
    int width = window->rect.right - window->rect.left;
    int height = window->rect.bottom - window->rect.top;
    // Before it is realized a control reports its template size, afterwards the size GTK gave it.
    // For a combo box they differ: the template height includes the dropped-down list.
    if (window->widget != nullptr && gtk_widget_get_realized(window->widget)) {
      width = gtk_widget_get_allocated_width(window->widget);
      height = gtk_widget_get_allocated_height(window->widget);
    }
    *rect = {0, 0, width, height};
  }
  return TRUE;
}

BOOL GetWindowRect(HWND window, LPRECT rect) {
  if (!IsLive(window) || rect == nullptr) return FALSE;
  if (window->kind == WindowKind::kDialog) {
    int x = window->rect.left;
    int y = window->rect.top;
    int width = window->dialog.clientWidth;
    int height = window->dialog.clientHeight;
    GdkWindow* gdkWindow = gtk_widget_get_window(window->widget);
    // Once the GDK window exists the frame extents replace the template's values and include the
    // window manager's borders and title bar.
    if (gdkWindow != nullptr) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdkWindow, &frame);
      x = frame.x;
      y = frame.y;
      width = frame.width;
      height = frame.height;
    }
    *rect = {x, y, x + width, y + height};
    return TRUE;
  }
  GtkWidget* top = gtk_widget_get_toplevel(window->widget);
  int x = 0;
  int y = 0;
  GdkWindow* gdkTop = top != nullptr ? gtk_widget_get_window(top) : nullptr;
  // Takes the control's corner to the top-level window and then to the screen. A control at (12,
  // 30) in a window whose origin is (200, 100) gets (212, 130).
  if (gdkTop != nullptr && gtk_widget_translate_coordinates(window->widget, top, 0, 0, &x, &y)) {
    int originX = 0;
    int originY = 0;
    gdk_window_get_origin(gdkTop, &originX, &originY);
    x += originX;
    y += originY;
  }
  RECT client{};
  GetClientRect(window, &client);
  *rect = {x, y, x + client.right, y + client.bottom};
  return TRUE;
}

// The rectangle is ignored and the whole widget is queued; requests made before the next frame end
// in one paint.
BOOL InvalidateRect(HWND window, LPCRECT /*rect*/, BOOL /*erase*/) {
  if (!IsLive(window) || window->widget == nullptr) return FALSE;
  gtk_widget_queue_draw(window->widget);
  return TRUE;
}

// Only queues a draw, so the painting has not happened yet when this returns; it comes once the
// main loop runs.
BOOL UpdateWindow(HWND window) {
  if (!IsLive(window) || window->widget == nullptr) return FALSE;
  gtk_widget_queue_draw(window->widget);
  return TRUE;
}
