// One style sheet for the whole screen, made of one block of rules per
// widget name. Controls that the toolkit draws itself (the drop-down lists)
// take their colours and fonts from here; the sheet is reloaded only when a
// block really changes, so asking for colours at every paint cannot loop.
#include <map>

#include "platform/gtk/window_object.h"

namespace platform::gtk {
namespace {

struct StyleSheet {
  GtkCssProvider* provider = nullptr;
  std::map<std::string, std::string> blocks;
  std::string loaded;
  guint pendingSource = 0;
};

StyleSheet& Sheet() {
  static StyleSheet sheet;
  return sheet;
}

gboolean ApplyLater(gpointer) {
  Sheet().pendingSource = 0;
  ApplyStyleRulesNow();
  return G_SOURCE_REMOVE;
}

}  // namespace

void SetStyleRules(const std::string& widgetName, std::string rules) {
  StyleSheet& sheet = Sheet();
  std::string& block = sheet.blocks[widgetName];
  if (block == rules) return;
  block = std::move(rules);
  // Restyling in the middle of a paint is left to the next turn of the loop.
  if (sheet.pendingSource == 0) sheet.pendingSource = g_idle_add(ApplyLater, nullptr);
}

void ApplyStyleRulesNow() {
  StyleSheet& sheet = Sheet();
  if (sheet.pendingSource != 0) {
    g_source_remove(sheet.pendingSource);
    sheet.pendingSource = 0;
  }
  std::string text;
  for (const auto& [name, block] : sheet.blocks) text += block;
  if (text == sheet.loaded) return;
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  if (sheet.provider == nullptr) {
    sheet.provider = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(sheet.provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(sheet.provider, text.c_str(), -1, &error)) {
    g_warning("window layer style sheet rejected: %s", error != nullptr ? error->message : "?");
    g_clear_error(&error);
  }
  sheet.loaded = std::move(text);
}

}  // namespace platform::gtk
