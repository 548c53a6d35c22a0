// The one header the window code includes for the framework: MFC itself on
// Windows; on Linux the project's own declarations of the parts the window
// code uses, implemented on GTK 3 by platform/gtk/.
#pragma once

#ifdef _WIN32
#include <afxwin.h>
#include <afxdialogex.h>
#include <afxbutton.h>
#include <afxcontrolbars.h>
#else
#include "platform/gtk/afx_app.h"
#include "platform/gtk/afx_controls.h"
#include "platform/gtk/afx_dialog.h"
#include "platform/gtk/afx_gdi.h"
#include "platform/gtk/afx_menu.h"
#include "platform/gtk/afx_shell.h"
#include "platform/gtk/afx_string.h"
#include "platform/gtk/afx_wnd.h"
#endif
