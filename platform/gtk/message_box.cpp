// Message boxes: a modal toolkit dialog with the caption, text, icon and
// buttons the type asks for.
#include <algorithm>
#include <vector>

#include "platform/gtk/toolkit.h"
#include "platform/gtk/window_object.h"

namespace {

// The boxes waiting for an answer, innermost last.
std::vector<GtkWidget*> g_openBoxes;

GtkMessageType IconType(UINT type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR:
      return GTK_MESSAGE_ERROR;
    case MB_ICONWARNING:
      return GTK_MESSAGE_WARNING;
    case MB_ICONINFORMATION:
      return GTK_MESSAGE_INFO;
    case MB_ICONQUESTION:
      return GTK_MESSAGE_QUESTION;
    default:
      return GTK_MESSAGE_OTHER;
  }
}

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  GtkWindow* parent = nullptr;
  if (platform::gtk::IsLive(owner)) {
    HWND top = owner;
    while (top->parent != nullptr) top = top->parent;
    if (top->kind == WindowKind::kDialog) parent = GTK_WINDOW(top->widget);
  }
  const UINT buttons = type & MB_TYPEMASK;
  GtkWidget* box = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      IconType(type), GTK_BUTTONS_NONE, "%s",
      platform::gtk::ToUtf8(text != nullptr ? text : L"").c_str());
  gtk_window_set_title(GTK_WINDOW(box),
                       platform::gtk::ToUtf8(caption != nullptr ? caption : L"Error").c_str());
  switch (buttons) {
    case MB_OKCANCEL:
      gtk_dialog_add_buttons(GTK_DIALOG(box), "OK", IDOK, "Cancel", IDCANCEL, nullptr);
      break;
    case MB_YESNO:
      gtk_dialog_add_buttons(GTK_DIALOG(box), "Yes", IDYES, "No", IDNO, nullptr);
      break;
    default:
      gtk_dialog_add_button(GTK_DIALOG(box), "OK", IDOK);
      break;
  }
  g_openBoxes.push_back(box);
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  std::erase(g_openBoxes, box);
  gtk_widget_destroy(box);
  if (response > 0) return response;
  // Closed without a button: OK for a box that has only OK, else Cancel/No.
  if (buttons == MB_OK) return IDOK;
  return buttons == MB_YESNO ? IDNO : IDCANCEL;
}

void platform::gtk::DismissMessageBoxes() {
  // Answering a box returns from the innermost gtk_dialog_run first, and
  // that removes it from the list, so the list is copied.
  const std::vector<GtkWidget*> open = g_openBoxes;
  for (GtkWidget* box : open) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_DELETE_EVENT);
}
