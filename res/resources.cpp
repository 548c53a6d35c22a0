#include "res/resources.h"

#include <array>

namespace res {
namespace {

constexpr DWORD kLabelStyle = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;
constexpr DWORD kCentredLabelStyle = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER;
// CBS_DROPDOWNLIST lets the user pick an entry but not type one.
constexpr DWORD kDeviceListStyle =
    WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP;
constexpr DWORD kDefaultButtonStyle = WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON | WS_TABSTOP;

using enum ControlClass;

// The order matters: Windows tabs through controls as they are listed, here the three lists, then
// Restart, then Enable. The height of 200 on each list includes its opened drop-down, which is why
// it overlaps the rows below. Lists start at 7 and are 306 wide, leaving a margin of 7 in the
// 320-unit dialog.
constexpr std::array kControlDialogControls = {
    ControlTemplate{kStatic, IDC_STATIC, L"Microphone (Input):", 7, 7, 120, 10, kLabelStyle},
    ControlTemplate{kComboBox, IDC_MIC_LIST, L"", 7, 19, 306, 200, kDeviceListStyle},
    ControlTemplate{kStatic, IDC_STATIC, L"Speaker (Loopback Source):", 7, 45, 150, 10,
                    kLabelStyle},
    ControlTemplate{kComboBox, IDC_SPEAKER_LIST, L"", 7, 57, 306, 200, kDeviceListStyle},
    // The third label sits one unit further right than the others.
    ControlTemplate{kStatic, IDC_STATIC, L"Output (VB Cable):", 8, 83, 120, 10, kLabelStyle},
    ControlTemplate{kComboBox, IDC_OUTPUT_LIST, L"", 7, 95, 306, 200, kDeviceListStyle},
    ControlTemplate{kStatic, IDC_MIC_TEXT, L"Mic: Info Pending...", 7, 118, 306, 10, kLabelStyle},
    ControlTemplate{kStatic, IDC_SPEAKER_TEXT, L"Spk: Info Pending...", 7, 130, 306, 10,
                    kLabelStyle},
    ControlTemplate{kStatic, IDC_STATIC, L"Close window to send to tray.", 7, 145, 306, 10,
                    kCentredLabelStyle},
    ControlTemplate{kStatic, IDC_STATUS_TEXT, L"Status: Stopped", 7, 186, 306, 12, kLabelStyle},
    ControlTemplate{kButton, IDC_RESTART_BUTTON, L"Restart", 205, 215, 50, 23, kButtonStyle},
    ControlTemplate{kButton, IDC_ENABLE_BUTTON, L"Enable", 260, 215, 50, 23, kDefaultButtonStyle},
};

constexpr std::array kDialogs = {
    DialogTemplate{
        .id = IDD_TIDEWELL_DIALOG,
        .x = 0,
        .y = 0,
        .cx = 320,
        .cy = 245,
        .style = DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_VISIBLE | WS_CAPTION |
                 WS_SYSMENU,
        .exStyle = WS_EX_APPWINDOW,
        .caption = L"Quietlark Control",
        .fontPoints = 8,
        .fontFace = L"MS Shell Dlg",
        .fontWeight = FW_NORMAL,
        .fontItalic = false,
        .fontCharset = DEFAULT_CHARSET,
        .controls = kControlDialogControls,
    },
};

constexpr std::array kTrayMenuItems = {
    MenuItemTemplate{L"Settings...", ID_TRAY_SETTINGS},
    MenuItemTemplate{nullptr, 0},
    MenuItemTemplate{L"Exit", ID_TRAY_EXIT},
};

constexpr std::array kMenus = {
    MenuTemplate{IDR_TRAY_MENU, L"TrayMenu", kTrayMenuItems},
};

constexpr std::array kStrings = {
    StringEntry{IDS_APP_TITLE, L"Quietlark"},
};

constexpr std::array kIcons = {
    IconEntry{IDR_MAINFRAME, &DrawAppIcon},
};

}  // namespace

std::span<const DialogTemplate> AllDialogs() {
  return kDialogs;
}
std::span<const MenuTemplate> AllMenus() {
  return kMenus;
}
std::span<const StringEntry> AllStrings() {
  return kStrings;
}

// The lookups scan their own table and return null for an unknown id. Keeping one table per kind
// matters because ids repeat across kinds: 128 is both the icon and the title string.
const DialogTemplate* FindDialog(int id) {
  for (const DialogTemplate& dialog : kDialogs) {
    if (dialog.id == id) return &dialog;
  }
  return nullptr;
}

const MenuTemplate* FindMenu(int id) {
  for (const MenuTemplate& menu : kMenus) {
    if (menu.id == id) return &menu;
  }
  return nullptr;
}

const wchar_t* FindString(int id) {
  for (const StringEntry& entry : kStrings) {
    if (entry.id == id) return entry.text;
  }
  return nullptr;
}

const IconEntry* FindIcon(int id) {
  for (const IconEntry& entry : kIcons) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace res
