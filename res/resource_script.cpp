/*
 * Builds the script as one string by walking the dialog, menu and string tables in their stored
 * order, so the same tables give the same text each time. Numeric styles are turned back into
 * symbolic names by StyleText, which takes its names from a vocabulary chosen for dialogs or for
 * the control's class. Captions, labels and menu texts pass through Quoted. The icon and manifest
 * entries are fixed text that does not come from those tables.
 */
#include "res/resource_script.h"

#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "res/resources.h"

namespace res {
namespace {

struct StyleName {
  DWORD value;
  const char* name;
};

// Type fields come first and are matched whole; flags follow.
struct StyleVocabulary {
  // Bits that together hold one enumerated value, not independent flags. Zero means the vocabulary
  // has no such field, and StyleText then goes straight to the flags.
  DWORD typeMask;
  std::vector<StyleName> types;
  std::vector<StyleName> flags;
};

// Dialogs need their own names because Windows reuses style bits: 0x20000 is WS_MINIMIZEBOX on a
// top-level window but WS_GROUP on a control, and 0x10000 is WS_MAXIMIZEBOX or WS_TABSTOP. Merging
// the two lists would print the wrong name for one of them.
const StyleVocabulary& DialogVocabulary() {
  static const StyleVocabulary v{0,
                                 {},
                                 {{DS_SETFONT, "DS_SETFONT"},
                                  {DS_MODALFRAME, "DS_MODALFRAME"},
                                  {DS_FIXEDSYS, "DS_FIXEDSYS"},
                                  {DS_CENTER, "DS_CENTER"},
                                  {WS_POPUP, "WS_POPUP"},
                                  {WS_VISIBLE, "WS_VISIBLE"},
                                  {WS_CAPTION, "WS_CAPTION"},
                                  {WS_SYSMENU, "WS_SYSMENU"},
                                  {WS_THICKFRAME, "WS_THICKFRAME"},
                                  {WS_MINIMIZEBOX, "WS_MINIMIZEBOX"},
                                  {WS_MAXIMIZEBOX, "WS_MAXIMIZEBOX"}}};
  return v;
}

std::vector<StyleName> ChildFlags(std::vector<StyleName> classFlags) {
  std::vector<StyleName> flags = {{WS_CHILD, "WS_CHILD"},       {WS_VISIBLE, "WS_VISIBLE"},
                                  {WS_DISABLED, "WS_DISABLED"}, {WS_GROUP, "WS_GROUP"},
                                  {WS_TABSTOP, "WS_TABSTOP"},   {WS_VSCROLL, "WS_VSCROLL"},
                                  {WS_HSCROLL, "WS_HSCROLL"},   {WS_BORDER, "WS_BORDER"}};
  // Class-specific names go in front, so they are printed before the general window styles.
  flags.insert(flags.begin(), classFlags.begin(), classFlags.end());
  return flags;
}

const StyleVocabulary& ControlVocabulary(ControlClass controlClass) {
  static const StyleVocabulary kStaticWords{
      SS_TYPEMASK,
      {{SS_LEFT, "SS_LEFT"}, {SS_CENTER, "SS_CENTER"}, {SS_RIGHT, "SS_RIGHT"}},
      ChildFlags({})};
  // The low two bits are a number from 1 to 3. CBS_DROPDOWNLIST is 3, which flag-by-flag matching
  // would print as CBS_SIMPLE | CBS_DROPDOWN.
  static const StyleVocabulary kComboWords{0x3,
                                           {{CBS_SIMPLE, "CBS_SIMPLE"},
                                            {CBS_DROPDOWN, "CBS_DROPDOWN"},
                                            {CBS_DROPDOWNLIST, "CBS_DROPDOWNLIST"}},
                                           ChildFlags({{CBS_SORT, "CBS_SORT"}})};
  static const StyleVocabulary kButtonWords{
      BS_TYPEMASK,
      {{BS_PUSHBUTTON, "BS_PUSHBUTTON"}, {BS_DEFPUSHBUTTON, "BS_DEFPUSHBUTTON"}},
      ChildFlags({})};
  switch (controlClass) {
    case ControlClass::kStatic:
      return kStaticWords;
    case ControlClass::kComboBox:
      return kComboWords;
    case ControlClass::kButton:
      return kButtonWords;
  }
  // Reached only for a value outside the enumerators; ClassName falls back to the same class.
  return kStaticWords;
}

const char* ClassName(ControlClass controlClass) {
  switch (controlClass) {
    case ControlClass::kStatic:
      return "Static";
    case ControlClass::kComboBox:
      return "ComboBox";
    case ControlClass::kButton:
      return "Button";
  }
  return "Static";
}

// Names the type field first, then the flags in vocabulary order, and removes from rest what has
// been named. The device list style comes out as CBS_DROPDOWNLIST | WS_CHILD | WS_VISIBLE |
// WS_TABSTOP | WS_VSCROLL, whatever order the table combined it in.
std::string StyleText(DWORD style, const StyleVocabulary& words) {
  std::string text;
  auto add = [&text](std::string_view name) {
    if (!text.empty()) text += " | ";
    text += name;
  };
  DWORD rest = style;
  if (words.typeMask != 0) {
    const DWORD type = style & words.typeMask;
    for (const StyleName& t : words.types) {
      // Comparing the whole field lets a type whose value is 0 be named, as SS_LEFT and
      // BS_PUSHBUTTON are. An unlisted type stays in rest and is printed in hex.
      if (t.value == type) {
        add(t.name);
        rest &= ~words.typeMask;
        break;
      }
    }
  }
  for (const StyleName& f : words.flags) {
    // A flag may span several bits, as WS_CAPTION does (0xC00000), so all of them must be present.
    // A zero value would match any style and is skipped.
    if (f.value != 0 && (rest & f.value) == f.value) {
      add(f.name);
      rest &= ~f.value;
    }
  }
  // Bits without a name are kept as a number, so the script still carries the full style. The
  // buffer fits 0x, eight digits and the terminator.
  if (rest != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(rest));
    add(hex);
  }
  // The script needs an operand even when no bit is set.
  return text.empty() ? "0" : text;
}

// A quoted resource-script string: UTF-8, inner quotes doubled.
std::string Quoted(const wchar_t* text) {
  // A null text gives an empty pair of quotes, the same as an empty string.
  std::string out = "\"";
  for (const wchar_t* p = text; p != nullptr && *p != L'\0'; ++p) {
    const auto c = static_cast<std::uint32_t>(*p);
    if (c == '"') {
      out += "\"\"";
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out + "\"";
}

// Numbers joined by `separator`, as the script writes coordinates.
std::string Numbers(std::initializer_list<int> values, const char* separator) {
  std::string out;
  for (int v : values) {
    // Every number adds at least one character, so an empty out means the first value.
    if (!out.empty()) out += separator;
    out += std::to_string(v);
  }
  return out;
}

}  // namespace

std::string RenderResourceScript() {
  std::string rc;
  rc += "// Rendered from res/resources.cpp by res/resource_script.cpp; edit the table, not\n";
  rc += "// this file (the unit test ResourceFiles.MatchTheTable rewrites it on request).\n";
  // Tells the resource compiler to read the strings as UTF-8, which is what Quoted writes, so it
  // has to come before them.
  rc += "#pragma code_page(65001)\n";
  rc += "#include <windows.h>\n";
  rc += "#include \"resource.h\"\n\n";
  rc += "LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US\n\n";

  rc += std::to_string(IDR_MAINFRAME) + " ICON \"quietlark.ico\"\n";
  rc += "\n";

  for (const DialogTemplate& d : AllDialogs()) {
    rc += std::to_string(d.id) + " DIALOGEX " + Numbers({d.x, d.y, d.cx, d.cy}, ", ") + "\n";
    rc += "STYLE " + StyleText(d.style, DialogVocabulary()) + "\n";
    if (d.exStyle == WS_EX_APPWINDOW) rc += "EXSTYLE WS_EX_APPWINDOW\n";
    rc += "CAPTION " + Quoted(d.caption) + "\n";
    char charset[8];
    std::snprintf(charset, sizeof charset, "0x%X", static_cast<unsigned>(d.fontCharset));
    // Weight, italic and character set belong to the extended FONT statement, which is why the
    // dialog is written as DIALOGEX.
    rc += "FONT " + std::to_string(d.fontPoints) + ", " + Quoted(d.fontFace) + ", " +
          Numbers({d.fontWeight, d.fontItalic ? 1 : 0}, ", ") + ", " + charset + "\n";
    rc += "BEGIN\n";
    for (const ControlTemplate& c : d.controls) {
      rc += "    CONTROL " + Quoted(c.text) + "," + std::to_string(c.id) + ",\"" +
            ClassName(c.controlClass) + "\"," +
            StyleText(c.style, ControlVocabulary(c.controlClass)) + "," +
            Numbers({c.x, c.y, c.cx, c.cy}, ",") + "\n";
    }
    rc += "END\n\n";
  }

  for (const MenuTemplate& m : AllMenus()) {
    rc += std::to_string(m.id) + " MENU\n";
    rc += "BEGIN\n";
    rc += "    POPUP " + Quoted(m.popupText) + "\n";
    rc += "    BEGIN\n";
    for (const MenuItemTemplate& item : m.items) {
      // A null text marks a separator, and the item's id is then not written.
      if (item.text == nullptr) {
        rc += "        MENUITEM SEPARATOR\n";
      } else {
        rc += "        MENUITEM " + Quoted(item.text) + ", " + std::to_string(item.id) + "\n";
      }
    }
    rc += "    END\n";
    rc += "END\n\n";
  }

  rc += "STRINGTABLE\nBEGIN\n";
  for (const StringEntry& s : AllStrings()) {
    rc += "    " + std::to_string(s.id) + " " + Quoted(s.text) + "\n";
  }
  rc += "END\n\n";

  rc += "// Invoker's rights, DPI-aware.\n";
  rc += "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"quietlark.manifest\"\n";
  return rc;
}

}  // namespace res
