// What the control window paints, read back from a screenshot of the X
// server: the dark background, the two button faces, near-white text on the
// background and in the lists.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <map>
#include <string>
#include <tuple>

#include "tests/ui/control_window_fixture.h"
#include "ui/theme.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;

// The ordering makes a colour usable as a map key in Dominant, and the equality serves the
// expectations.
struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  friend bool operator<(const Rgb& a, const Rgb& c) {
    return std::tie(a.r, a.g, a.b) < std::tie(c.r, c.g, c.b);
  }
  friend bool operator==(const Rgb& a, const Rgb& c) = default;
};

// Lets a failed expectation print the colour's three channels instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "RGB(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// A COLORREF keeps red in its lowest byte, so the channels are taken out with the macros rather
// than by position.
Rgb FromColorref(COLORREF c) {
  return {GetRValue(c), GetGValue(c), GetBValue(c)};
}

// Near-white as text is drawn: the brightest pixels of anti-aliased glyphs.
bool IsNearWhite(const Rgb& c) {
  // The Restart button's face, 226, 232, 240, also passes this threshold, so the check says
  // something about text only in rectangles without such a face.
  constexpr int kMin = 225;
  return c.r >= kMin && c.g >= kMin && c.b >= kMin;
}

// Owns one reference to the loaded image. Copying is deleted because two owners would both release
// it.
class Screenshot {
 public:
  // A file that cannot be loaded leaves a null pointer and no message, so Valid has to be checked
  // before any pixel is read.
  explicit Screenshot(const std::string& path)
      : pixbuf_(gdk_pixbuf_new_from_file(path.c_str(), nullptr)) {}
  ~Screenshot() {
    if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
  }
  Screenshot(const Screenshot&) = delete;
  Screenshot& operator=(const Screenshot&) = delete;

  bool Valid() const { return pixbuf_ != nullptr; }
  // Rows may be padded, so the offset uses the row stride rather than the width: with three
  // channels, x = 10 lies 30 bytes into its row. Coordinates are not range-checked and must lie
  // inside the image.
  Rgb At(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                      x * gdk_pixbuf_get_n_channels(pixbuf_);
    return {p[0], p[1], p[2]};
  }
  // The most frequent colour inside the rectangle.
  Rgb Dominant(const RECT& r) const {
    std::map<Rgb, int> counts;
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) ++counts[At(x, y)];
    }
    // An empty rectangle returns this default, black. On a tie the colour that sorts first wins,
    // because a later one must have a strictly higher count.
    Rgb best;
    int most = 0;
    for (const auto& [colour, count] : counts) {
      if (count > most) {
        most = count;
        best = colour;
      }
    }
    return best;
  }
  bool HasNearWhite(const RECT& r) const {
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        if (IsNearWhite(At(x, y))) return true;
      }
    }
    return false;
  }

 private:
  GdkPixbuf* pixbuf_;
};

// Gives screen coordinates, which index straight into a screenshot of the whole display.
RECT ScreenRect(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}

class ControlWindowLook : public ControlWindowTest {};

TEST_F(ControlWindowLook, PaintsTheDarkThemeColours) {
  TestDlg& dlg = Open();
  Choose(1, 1, 2);
  Click(Item(IDC_ENABLE_BUTTON));
  ASSERT_TRUE(WaitForText(IDC_ENABLE_BUTTON, L"Disable"));
  // Waits for the formats so that the microphone line has real text in it when the picture is
  // taken.
  ASSERT_TRUE(
      PumpUntil([&] { return Text(IDC_MIC_TEXT).find(L" Hz,") != std::wstring::npos; }, 20s));
  // Leave the pointer off the buttons, then let everything repaint.
  uitest::Run("xdotool mousemove 0 0");
  Pump(300ms);

  const std::string path = (SelectionFile().parent_path().parent_path() / "window.png").string();
  // The qualified name is the function that writes the file; the unqualified one below is the
  // class that reads it back.
  ASSERT_TRUE(uitest::Screenshot(path));
  const Screenshot shot(path);
  ASSERT_TRUE(shot.Valid());

  const Rgb background = FromColorref(ui::theme::kWindowBackground);
  const RECT window = ScreenRect(dlg.GetSafeHwnd());
  EXPECT_EQ(shot.Dominant(window), background);
  // A single point near the lower left corner. The bottom edge is exclusive, so minus 3 is the
  // third row from the bottom.
  EXPECT_EQ(shot.At(window.left + 2, window.bottom - 3), background);

  // The caption covers fewer pixels than the face around it, so the most frequent colour is the
  // face.
  EXPECT_EQ(shot.Dominant(ScreenRect(Item(IDC_ENABLE_BUTTON))), (Rgb{96, 165, 250}));
  EXPECT_EQ(shot.Dominant(ScreenRect(Item(IDC_RESTART_BUTTON))), (Rgb{226, 232, 240}));

  // Status lines, labels and the hint: near-white text, no box of their own.
  for (int id : {IDC_STATUS_TEXT, IDC_MIC_TEXT, IDC_SPEAKER_TEXT}) {
    const RECT line = ScreenRect(Item(id));
    // If the control filled its own rectangle with another colour, that colour would dominate here
    // instead of the window's.
    EXPECT_EQ(shot.Dominant(line), background) << id;
    EXPECT_TRUE(shot.HasNearWhite(line)) << id;
  }
  // The labels share the id IDC_STATIC, and a lookup by id would return just one of them, so the
  // children are walked in sibling order.
  for (CWnd* child = dlg.GetWindow(GW_CHILD); child != nullptr;
       child = child->GetWindow(GW_HWNDNEXT)) {
    if (child->GetDlgCtrlID() != IDC_STATIC) continue;
    const RECT label = ScreenRect(child->GetSafeHwnd());
    EXPECT_EQ(shot.Dominant(label), background);
    EXPECT_TRUE(shot.HasNearWhite(label));
  }

  // The lists: near-white item text on their own dark blue.
  for (int id : {IDC_MIC_LIST, IDC_SPEAKER_LIST, IDC_OUTPUT_LIST}) {
    const RECT list = ScreenRect(Item(id));
    EXPECT_EQ(shot.Dominant(list), FromColorref(ui::theme::kListBackground)) << id;
    EXPECT_TRUE(shot.HasNearWhite(list)) << id;
  }

  // For the documentation: the window alone.
  if (const char* out = std::getenv("QUIETLARK_SCREENSHOT_OUT")) {
    // Builds a geometry of width x height + left + top, such as 400x300+10+20 for a window 400
    // wide and 300 high at 10, 20.
    const std::string crop = std::to_string(window.right - window.left) + "x" +
                             std::to_string(window.bottom - window.top) + "+" +
                             std::to_string(window.left) + "+" + std::to_string(window.top);
    EXPECT_EQ(uitest::Run("convert " + path + " -crop " + crop + " +repage " + out), 0);
  }
}

TEST_F(ControlWindowLook, DroppedDownListIsNearWhiteOnDarkBlue) {
  Open();
  // The first item is selected so that the other two of the three lie below it, in the area
  // sampled later.
  Select(IDC_SPEAKER_LIST, 0);
  const RECT combo = ScreenRect(Item(IDC_SPEAKER_LIST));
  SendMessageW(Item(IDC_SPEAKER_LIST), CB_SHOWDROPDOWN, TRUE, 0);
  ASSERT_TRUE(PumpUntil(
      [&] { return SendMessageW(Item(IDC_SPEAKER_LIST), CB_GETDROPPEDSTATE, 0, 0) != 0; }));
  Pump(300ms);
  const std::string path = (SelectionFile().parent_path().parent_path() / "dropped.png").string();
  ASSERT_TRUE(uitest::Screenshot(path));
  // The list is closed only after the screenshot, since its items have to be on screen when the
  // picture is taken.
  SendMessageW(Item(IDC_SPEAKER_LIST), CB_SHOWDROPDOWN, FALSE, 0);
  const Screenshot shot(path);
  ASSERT_TRUE(shot.Valid());
  // The items below the selected one, which opens over the list itself.
  const int height = combo.bottom - combo.top;
  // For a combo spanning rows 100 to 124 the height is 24, so this samples rows 126 up to 172. The
  // small insets keep the borders out of the count.
  const RECT items{combo.left + 4, combo.bottom + 2, combo.right - 4, combo.bottom + 2 * height};
  EXPECT_EQ(shot.Dominant(items), FromColorref(ui::theme::kListBackground));
  EXPECT_TRUE(shot.HasNearWhite(items));
}

}  // namespace
}  // namespace uitest
