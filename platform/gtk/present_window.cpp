// What the top-level windows need of the X11 display in particular: being
// brought forward for the user, and whether a minimize is reported. Kept
// apart because the X11 headers define names (KeyPress and the like) that
// clash with the window layer's own.
#include <gdk/gdkx.h>

#include "platform/gtk/window_object.h"

namespace platform::gtk {

void PresentNow(GtkWindow* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  // On X11 the request carries the server's time: the user's click reached
  // this program through the tray host or another instance, not as an event
  // of its own, and a window manager that prevents focus stealing refuses a
  // request older than the focused window's last use.
  if (gdkWindow != nullptr && GDK_IS_X11_WINDOW(gdkWindow)) {
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gdkWindow));
  } else {
    gtk_window_present(window);
  }
}

bool WindowManagerReportsMinimize(GtkWidget* widget) {
  return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget));
}

}  // namespace platform::gtk
