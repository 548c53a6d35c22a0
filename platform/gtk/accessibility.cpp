// What a screen reader reads of a dialog, as the system's dialog manager
// gives it: static texts are the layer's own drawing, so the toolkit knows
// nothing of their text; here each one gets an accessible of its own that
// is a label holding the text and announcing its changes. A control without
// a text of its own (a list) is named by the static text before it in the
// template, with the two related as label and labelled. A drop-down list
// that shows its choice cut short carries the whole of it as its tooltip,
// which is also its accessible description.
//
// Thread: user-interface thread; everything here may allocate.
#include <gtk/gtk-a11y.h>

#include <cstring>

#include "platform/gtk/window_object.h"

namespace platform::gtk {
namespace {

// The accessible of a static text: a label whose text interface reads the
// text the layer draws.
struct StaticTextAccessible {
  GtkWidgetAccessible parent;
  gchar* text;  // owned, UTF-8, never null once initialised
};

struct StaticTextAccessibleClass {
  GtkWidgetAccessibleClass parent;
};

StaticTextAccessible* AsStaticText(AtkText* text) {
  return reinterpret_cast<StaticTextAccessible*>(text);
}

gchar* GetText(AtkText* text, gint start, gint end) {
  const gchar* utf8 = AsStaticText(text)->text;
  const glong count = g_utf8_strlen(utf8, -1);
  const glong first = CLAMP(start, 0, count);
  const glong last = end < 0 ? count : CLAMP(end, first, count);
  const gchar* from = g_utf8_offset_to_pointer(utf8, first);
  const gchar* to = g_utf8_offset_to_pointer(utf8, last);
  return g_strndup(from, static_cast<gsize>(to - from));
}

gint GetCharacterCount(AtkText* text) {
  return static_cast<gint>(g_utf8_strlen(AsStaticText(text)->text, -1));
}

gunichar GetCharacterAtOffset(AtkText* text, gint offset) {
  const gchar* utf8 = AsStaticText(text)->text;
  if (offset < 0 || offset >= g_utf8_strlen(utf8, -1)) return 0;
  return g_utf8_get_char(g_utf8_offset_to_pointer(utf8, offset));
}

// A static text has no caret; the reader starts at its beginning.
gint GetCaretOffset(AtkText*) {
  return 0;
}

void InitTextInterface(gpointer iface, gpointer) {
  auto* text = static_cast<AtkTextIface*>(iface);
  text->get_text = GetText;
  text->get_character_count = GetCharacterCount;
  text->get_character_at_offset = GetCharacterAtOffset;
  text->get_caret_offset = GetCaretOffset;
}

GObjectClass* accessibleParentClass = nullptr;

void FinalizeAccessible(GObject* object) {
  g_free(reinterpret_cast<StaticTextAccessible*>(object)->text);
  accessibleParentClass->finalize(object);
}

void InitAccessible(GTypeInstance* instance, gpointer) {
  reinterpret_cast<StaticTextAccessible*>(instance)->text = g_strdup("");
}

void InitAccessibleClass(gpointer klass, gpointer) {
  accessibleParentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = FinalizeAccessible;
}

GType StaticTextAccessibleType() {
  static const GType type = [] {
    const GType t = g_type_register_static_simple(
        GTK_TYPE_WIDGET_ACCESSIBLE, "QuietlarkStaticTextAccessible",
        sizeof(StaticTextAccessibleClass), InitAccessibleClass, sizeof(StaticTextAccessible),
        InitAccessible, static_cast<GTypeFlags>(0));
    const GInterfaceInfo text{InitTextInterface, nullptr, nullptr};
    g_type_add_interface_static(t, ATK_TYPE_TEXT, &text);
    return t;
  }();
  return type;
}

// The widget a static text is drawn in: a drawing area with that accessible.
struct StaticTextWidget {
  GtkDrawingArea parent;
};

struct StaticTextWidgetClass {
  GtkDrawingAreaClass parent;
};

void InitWidgetClass(gpointer klass, gpointer) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), StaticTextAccessibleType());
  gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), ATK_ROLE_LABEL);
}

// The id templates give the static texts that the program never addresses.
constexpr int kUnaddressedId = -1;

// A static text with an id of its own is one the program writes while it
// runs; it reads as the window's status, which a screen reader presents on
// request. The others are labels.
AtkRole StaticTextRole(HWND control) {
  return control->id != kUnaddressedId ? ATK_ROLE_STATUSBAR : ATK_ROLE_LABEL;
}

GType StaticTextWidgetType() {
  static const GType type = g_type_register_static_simple(
      GTK_TYPE_DRAWING_AREA, "QuietlarkStaticText", sizeof(StaticTextWidgetClass), InitWidgetClass,
      sizeof(StaticTextWidget), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// The text the dialog manager reads for a label: a single '&' marks the
// mnemonic and is dropped, "&&" stands for '&'.
std::wstring WithoutMnemonic(HWND label) {
  if ((label->style & SS_NOPREFIX) != 0) return label->text;
  std::wstring out;
  const std::wstring& text = label->text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'&') {
      if (i + 1 >= text.size()) break;
      ++i;
    }
    out += text[i];
  }
  return out;
}

// Controls the dialog manager names by a label: those with no text of
// their own to be read by.
bool NamedByLabel(HWND control) {
  return control->kind == WindowKind::kComboBox;
}

void NameByLabel(HWND control, HWND label) {
  AtkObject* accessible = gtk_widget_get_accessible(control->widget);
  atk_object_set_name(accessible, ToUtf8(WithoutMnemonic(label)).c_str());
}

}  // namespace

GtkWidget* NewStaticTextWidget() {
  return GTK_WIDGET(g_object_new(StaticTextWidgetType(), nullptr));
}

void StaticTextChanged(HWND control) {
  if (control->kind != WindowKind::kStatic || control->widget == nullptr) return;
  AtkObject* accessible = gtk_widget_get_accessible(control->widget);
  if (!G_TYPE_CHECK_INSTANCE_TYPE(accessible, StaticTextAccessibleType())) return;
  auto* self = reinterpret_cast<StaticTextAccessible*>(accessible);
  if (atk_object_get_role(accessible) != StaticTextRole(control)) {
    atk_object_set_role(accessible, StaticTextRole(control));
  }
  const std::string text = ToUtf8(control->text);
  // The status lines are written again at every refresh: only a real change
  // is announced.
  if (std::strcmp(self->text, text.c_str()) == 0 &&
      g_strcmp0(atk_object_get_name(accessible), text.c_str()) == 0) {
    return;
  }
  // As the toolkit's own labels announce a new text: the old one removed
  // while it is still there to be read, then the new one inserted, with the
  // name already changed to it.
  const gint removed = static_cast<gint>(g_utf8_strlen(self->text, -1));
  if (removed > 0) g_signal_emit_by_name(accessible, "text-changed::delete", 0, removed);
  g_free(self->text);
  self->text = g_strdup(text.c_str());
  atk_object_set_name(accessible, text.c_str());
  const gint inserted = static_cast<gint>(g_utf8_strlen(self->text, -1));
  if (inserted > 0) g_signal_emit_by_name(accessible, "text-changed::insert", 0, inserted);
  HWND parent = control->parent;
  if (parent == nullptr) return;
  for (HWND sibling : parent->children) {
    if (sibling->label == control) NameByLabel(sibling, control);
  }
}

void NameControlsByLabels(HWND dialog) {
  HWND label = nullptr;
  for (HWND child : dialog->children) {
    if (child->kind == WindowKind::kStatic) {
      label = child;
      continue;
    }
    if (!NamedByLabel(child) || label == nullptr || child->widget == nullptr) continue;
    child->label = label;
    NameByLabel(child, label);
    AtkObject* named = gtk_widget_get_accessible(child->widget);
    AtkObject* naming = gtk_widget_get_accessible(label->widget);
    atk_object_add_relationship(named, ATK_RELATION_LABELLED_BY, naming);
    atk_object_add_relationship(naming, ATK_RELATION_LABEL_FOR, named);
  }
}

void ComboShowWholeChoice(HWND combo) {
  const ComboState& state = combo->combo;
  const bool chosen = state.selected >= 0 && state.selected < static_cast<int>(state.items.size());
  // Plain text: a device name is never read as markup.
  gtk_widget_set_tooltip_text(
      combo->widget,
      chosen ? ToUtf8(state.items[static_cast<std::size_t>(state.selected)]).c_str() : nullptr);
}

}  // namespace platform::gtk
