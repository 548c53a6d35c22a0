// The program's resources as data: dialog template 102, menu 129, string 128
// and the identity of icon 128. This table is the one source of truth: the
// Linux window layer builds its windows from it, and the Windows resource
// script res/quietlark.rc is rendered from it (res/resource_script.h).
//
// Thread: read-only data, any thread.
#pragma once

#include <span>

#include "platform/win_user.h"
#include "res/app_icon.h"
#include "res/resource.h"

namespace res {

enum class ControlClass { kStatic, kComboBox, kButton };

// One control of a dialog template. Positions and sizes are in dialog units;
// a combo box's height is the height of its dropped-down list.
struct ControlTemplate {
  ControlClass controlClass;
  int id;
  const wchar_t* text;
  int x;
  int y;
  int cx;
  int cy;
  DWORD style;  // complete, WS_CHILD and WS_VISIBLE included
};

struct DialogTemplate {
  int id;
  int x;
  int y;
  int cx;  // client area, dialog units
  int cy;
  DWORD style;
  DWORD exStyle;
  const wchar_t* caption;
  int fontPoints;
  const wchar_t* fontFace;
  int fontWeight;
  bool fontItalic;
  BYTE fontCharset;
  std::span<const ControlTemplate> controls;  // template order: z-order and tab order
};

struct MenuItemTemplate {
  const wchar_t* text;  // null for a separator
  int id;
};

// A menu resource with one popup, as the tray menu has.
struct MenuTemplate {
  int id;
  const wchar_t* popupText;
  std::span<const MenuItemTemplate> items;
};

struct StringEntry {
  int id;
  const wchar_t* text;
};

// An icon resource: its id and the drawing of its pixels.
struct IconEntry {
  int id;
  AppIconPixels (*draw)();
};

// Null when there is no such resource.
const DialogTemplate* FindDialog(int id);
const MenuTemplate* FindMenu(int id);
const wchar_t* FindString(int id);
const IconEntry* FindIcon(int id);

std::span<const DialogTemplate> AllDialogs();
std::span<const MenuTemplate> AllMenus();
std::span<const StringEntry> AllStrings();

}  // namespace res
