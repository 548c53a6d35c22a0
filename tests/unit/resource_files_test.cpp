// The resource table is the one source of truth: the checked-in Windows
// resource script and icon must be exactly what it renders. Run with
// QUIETLARK_WRITE_RES=1 to rewrite them after changing the table or the icon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/dialog_units.h"
#include "res/app_icon.h"
#include "res/resource_script.h"
#include "res/resources.h"

namespace {

// The base folder is fixed at compile time through a macro, so the tests name the checked-in files
// through it and not through a path passed in at run time.
const std::string kResDir = std::string(QUIETLARK_SOURCE_DIR) + "/res/";

// Binary mode keeps line endings exactly as stored, which the byte-for-byte comparison needs. A
// file that can't be opened yields an empty string, so a missing file shows up as a failed
// comparison in the caller and not as an error here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// In write mode the file is rewritten first and then read back through the same check, so a failed
// write still fails the test. The temporary stream is destroyed at the end of its statement, which
// flushes and closes the file before ReadFile opens it. The comparison is made inside EXPECT_TRUE
// so that a mismatch prints the path and hint, not the contents of both files.
void CheckOrWrite(const std::string& path, const std::string& expected) {
  const char* write = std::getenv("QUIETLARK_WRITE_RES");
  // The null check must come first, because building a std::string from a null pointer is
  // undefined. Any value other than exactly 1 leaves the files alone.
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream(path, std::ios::binary) << expected;
  }
  EXPECT_TRUE(ReadFile(path) == expected)
      << path << " differs from what the resource table renders; rerun with QUIETLARK_WRITE_RES=1";
}

TEST(ResourceFiles, MatchTheTable) {
  CheckOrWrite(kResDir + "quietlark.rc", res::RenderResourceScript());
  CheckOrWrite(kResDir + "quietlark.ico", res::EncodeIcoFile(res::DrawAppIcon()));
}

TEST(ResourceFiles, ScriptNamesEveryResource) {
  const std::string rc = res::RenderResourceScript();
  for (const char* line : {
           "128 ICON \"quietlark.ico\"",
           "102 DIALOGEX 0, 0, 320, 245",
           "STYLE DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_VISIBLE | WS_CAPTION | "
           "WS_SYSMENU",
           "EXSTYLE WS_EX_APPWINDOW",
           "CAPTION \"Quietlark Control\"",
           "FONT 8, \"MS Shell Dlg\", 400, 0, 0x1",
           "    CONTROL \"Output (VB Cable):\",-1,\"Static\",SS_LEFT | WS_CHILD | WS_VISIBLE | "
           "WS_GROUP,8,83,120,10",
           "    CONTROL \"\",1000,\"ComboBox\",CBS_DROPDOWNLIST | WS_CHILD | WS_VISIBLE | "
           "WS_TABSTOP | WS_VSCROLL,7,19,306,200",
           "    CONTROL \"Enable\",1003,\"Button\",BS_DEFPUSHBUTTON | WS_CHILD | WS_VISIBLE | "
           "WS_TABSTOP,260,215,50,23",
           "129 MENU",
           "    POPUP \"TrayMenu\"",
           "        MENUITEM \"Settings...\", 32772",
           "        MENUITEM SEPARATOR",
           "        MENUITEM \"Exit\", 32771",
           "    128 \"Quietlark\"",
           "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"quietlark.manifest\"",
       }) {
    // The added newline ties each match to the end of a line, so "129 MENU" is not satisfied by a
    // longer line that merely begins that way. The start is not tied.
    EXPECT_NE(rc.find(std::string(line) + "\n"), std::string::npos) << line;
  }
}

TEST(ResourceFiles, ManifestAsksForInvokerRightsAndDpiAwareness) {
  const std::string manifest = ReadFile(kResDir + "quietlark.manifest");
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
  EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos);
  // This check expects absence, so it would also pass on an empty string. The three checks above
  // are what fail when the manifest can't be read.
  EXPECT_EQ(manifest.find("Common-Controls"), std::string::npos);
}

TEST(ResourceFiles, IconIsOpaqueInsideAndClearAtTheCorners) {
  const res::AppIconPixels icon = res::DrawAppIcon();
  // Pixels are stored row by row, 32 to a row: (16, 2) is index 2 * 32 + 16 = 80.
  auto at = [&](int x, int y) { return icon[static_cast<std::size_t>(y * 32 + x)]; };
  EXPECT_EQ(at(0, 0).a, 0);
  EXPECT_EQ(at(31, 31).a, 0);
  EXPECT_EQ(at(16, 2).a, 255);
  const std::string ico = res::EncodeIcoFile(icon);
  // File header, one directory entry, bitmap header, 32-bit pixels and a one-bit mask of 4 bytes
  // per row add up to 4286 bytes.
  EXPECT_EQ(ico.size(), 6u + 16u + 40u + 32u * 32u * 4u + 32u * 4u);
}

TEST(DialogUnits, ConvertLikeTheDialogManager) {
  // A font whose letters average 6 pixels and that is 13 pixels high, as the
  // usual 8-point dialog font at 96 dots per inch.
  const platform::DialogBaseUnits base = platform::BaseUnitsFromFont(312, 13);
  // 312 is the summed width of 52 letters of 6 pixels each.
  EXPECT_EQ(base.cx, 6);
  EXPECT_EQ(base.cy, 13);
  // A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
  // height: 320 * 6 / 4 = 480 and 245 * 13 / 8 = 398.125.
  EXPECT_EQ(platform::DialogUnitsToPixelsX(320, base), 480);
  EXPECT_EQ(platform::DialogUnitsToPixelsY(245, base), 398);  // 398.125
  EXPECT_EQ(platform::DialogUnitsToPixelsY(7, base), 11);     // 11.375
  EXPECT_EQ(platform::DialogUnitsToPixelsX(7, base), 11);     // 10.5 rounds up
  // Halves round away from zero on both sides: -42 / 4 = -10.5 becomes -11. A zero divisor gives
  // -1 instead of a division fault.
  EXPECT_EQ(platform::MulDiv(-7, 6, 4), -11);
  EXPECT_EQ(platform::MulDiv(1, 1, 0), -1);
  // Sizes are in tenths of a point, 720 to the inch: 80 * 96 / 720 = 10.67 rounds to 11, and 90 *
  // 96 / 720 is exactly 12.
  EXPECT_EQ(platform::PointsToPixelHeight(80, 96), 11);
  EXPECT_EQ(platform::PointsToPixelHeight(90, 96), 12);
}

}  // namespace
