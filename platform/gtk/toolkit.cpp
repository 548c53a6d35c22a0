#include "platform/gtk/toolkit.h"

#include <gtk/gtk.h>

#include <clocale>

#include "res/resources.h"
#include "platform/gtk/activation_token.h"
#include "platform/gtk/window_object.h"

namespace platform::gtk {

bool InitToolkit(int* argc, char*** argv) {
  static bool ready = false;
  if (ready) return true;
  // The toolkit takes the launcher's startup id out of the environment as
  // it starts; a second launch still needs it for the running instance.
  KeepLaunchActivationToken();
  if (!gtk_init_check(argc, argv)) return false;
  std::setlocale(LC_NUMERIC, "C");
  const wchar_t* title = res::FindString(IDS_APP_TITLE);
  if (title != nullptr) g_set_application_name(ToUtf8(title).c_str());
  ready = true;
  return true;
}

}  // namespace platform::gtk
