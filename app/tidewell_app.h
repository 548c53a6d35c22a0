// The application object: keeps to one instance per session, prepares the
// user-interface thread and runs the control window modally. The life of
// that window is the life of the program.
//
// Thread: user-interface thread.
#pragma once

#include "platform/mfc.h"

// The class name keeps the program's working name, Tidewell, while the
// product is called Quietlark: the window caption and the resources carry
// the product name.
class CTidewellApp : public CWinApp {
 public:
  // The name that only one instance per login session holds, and the caption
  // by which a second instance finds the first one's window (the caption of
  // dialog 102; the two must stay identical).
  static constexpr const wchar_t* kInstanceMutexName = L"Local\\Vendrel_Tidewell_Instance";
  static constexpr const wchar_t* kControlWindowCaption = L"Quietlark Control";
  // Shown when no private folder for the instance lock can be had, and the
  // program ends rather than risk a second instance.
  static constexpr const wchar_t* kNoPrivateFolderText =
      L"Quietlark cannot make sure that it runs only once: there is no private runtime folder for "
      L"this user. Set XDG_RUNTIME_DIR to a folder that only you can use, and start it again.";

  CTidewellApp();

  // Always FALSE: the program ends when the control window has ended (or at
  // once in a second instance), without a message loop of the framework's.
  BOOL InitInstance() override;

 private:
  // True when another instance already runs in this session (that
  // instance's window has then been brought to the front), or when that
  // cannot be told (the user has been told why).
  bool HandOverToRunningInstance();
  // Runs the control window until it ends.
  void RunControlWindow();
};
