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

// The theme's picture for each kind of box, and the word a screen reader
// says for it. GTK 3 no longer draws the picture itself.
struct BoxIcon {
  const char* iconName;
  const char* spoken;
};

BoxIcon IconFor(GtkMessageType type) {
  switch (type) {
    case GTK_MESSAGE_ERROR:
      return {"dialog-error", "Error"};
    case GTK_MESSAGE_WARNING:
      return {"dialog-warning", "Warning"};
    case GTK_MESSAGE_INFO:
      return {"dialog-information", "Information"};
    case GTK_MESSAGE_QUESTION:
      return {"dialog-question", "Question"};
    default:
      return {nullptr, nullptr};
  }
}

// Puts the kind's picture before the text, where the box kept its own
// picture in earlier versions of the toolkit.
void AddIcon(GtkWidget* box, GtkMessageType type) {
  const BoxIcon icon = IconFor(type);
  if (icon.iconName == nullptr) return;
  GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
  GtkWidget* row = text != nullptr ? gtk_widget_get_parent(text) : nullptr;
  if (row == nullptr || !GTK_IS_BOX(row)) return;
  GtkWidget* image = gtk_image_new_from_icon_name(icon.iconName, GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(image, GTK_ALIGN_START);
  atk_object_set_name(gtk_widget_get_accessible(image), icon.spoken);
  gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(row), image, 0);
  gtk_widget_show(image);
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
  AddIcon(box, IconType(type));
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
