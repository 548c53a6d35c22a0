/*
 * Runs the real control window against simulated audio devices and a sped-up clock, and gives
 * tests the means to drive and inspect it. The fixture's constructor registers the devices and
 * points the configuration at an empty directory of its own before a test opens the window. Tests
 * then select list entries by message and pump the GTK loop until the expected text appears.
 * Message boxes are answered from a timer on that same loop, so a test is not stuck behind a modal
 * box. Teardown ends the window first and removes the directory afterwards.
 */
#include "tests/ui/control_window_fixture.h"

#include "platform/gtk/window_object.h"
#include "res/app_icon.h"
#include "ui/theme.h"

#include <unistd.h>

#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace uitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

FastClock::FastClock(int speedup) : speedup_(speedup), origin_(std::chrono::steady_clock::now()) {}

// Scales the real time elapsed since construction: with a speedup of 20, 50 ms of real time reads
// as one second after the origin.
platform::MonoTime FastClock::Now() {
  return origin_ + (std::chrono::steady_clock::now() - origin_) * speedup_;
}

// Takes a deadline in scaled time and divides the remainder back to real time, so at a speedup of
// 20 one second ahead sleeps 50 ms. The speedup must be above zero. A deadline already reached
// returns at once.
void FastClock::SleepUntil(platform::MonoTime deadline) {
  const platform::MonoTime now = Now();
  if (deadline > now) std::this_thread::sleep_for((deadline - now) / speedup_);
}

bool TestDlg::LaunchWorker(std::wstring mic, std::wstring speaker, std::wstring output) {
  // Refusing before the base class is called means no worker starts, while the window sees an
  // ordinary failed launch.
  if (refuseThread) return false;
  return CTidewellDlg::LaunchWorker(std::move(mic), std::move(speaker), std::move(output));
}

namespace {

// The picture in the box's row of picture and text, if there is one.
void RecordIcon(GtkWidget* box, SeenBox* seen) {
  GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
  GtkWidget* row = text != nullptr ? gtk_widget_get_parent(text) : nullptr;
  if (row == nullptr || !GTK_IS_CONTAINER(row)) return;
  // The list belongs to the caller but its widgets do not, so only the list is freed below.
  GList* children = gtk_container_get_children(GTK_CONTAINER(row));
  for (GList* c = children; c != nullptr; c = c->next) {
    GtkWidget* child = GTK_WIDGET(c->data);
    if (!GTK_IS_IMAGE(child)) continue;
    const gchar* name = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(child), &name, nullptr);
    seen->iconName = name != nullptr ? name : "";
    seen->iconVisible = gtk_widget_is_visible(child) != FALSE;
    seen->iconInTheme =
        name != nullptr && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name) != FALSE;
    AtkObject* accessible = gtk_widget_get_accessible(child);
    seen->iconRole = atk_object_get_role(accessible);
    const gchar* spoken = atk_object_get_name(accessible);
    seen->iconSpoken = spoken != nullptr ? spoken : "";
    // Only the first image counts. A box without one leaves the icon fields as they were.
    break;
  }
  g_list_free(children);
}

}  // namespace

// The timer holds a raw pointer to this object, so the destructor must remove it before the object
// goes away.
MessageBoxWatcher::MessageBoxWatcher(HWND dialog)
    : dialog_(dialog), source_(g_timeout_add(10, &MessageBoxWatcher::Poll, this)) {}

MessageBoxWatcher::~MessageBoxWatcher() {
  g_source_remove(source_);
}

gboolean MessageBoxWatcher::Poll(gpointer data) {
  auto* self = static_cast<MessageBoxWatcher*>(data);
  GList* tops = gtk_window_list_toplevels();
  for (GList* w = tops; w != nullptr; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
    // A box can still be on screen at the next tick, 10 ms later; the mark keeps it from being
    // recorded and answered twice.
    if (g_object_get_data(G_OBJECT(widget), "answered") != nullptr) continue;
    g_object_set_data(G_OBJECT(widget), "answered", widget);
    SeenBox box;
    const char* title = gtk_window_get_title(GTK_WINDOW(widget));
    box.title = title != nullptr ? title : "";
    gchar* text = nullptr;
    g_object_get(widget, "text", &text, "message-type", &box.type, nullptr);
    box.text = text != nullptr ? text : "";
    g_free(text);
    box.onlyOk = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), IDOK) != nullptr &&
                 gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), IDCANCEL) == nullptr &&
                 gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), IDNO) == nullptr;
    RecordIcon(widget, &box);
    // The window's texts are read before the response is sent, so they show its state while the
    // box was still up.
    box.enableText = TextOf(GetDlgItem(self->dialog_, IDC_ENABLE_BUTTON));
    box.statusText = TextOf(GetDlgItem(self->dialog_, IDC_STATUS_TEXT));
    box.micText = TextOf(GetDlgItem(self->dialog_, IDC_MIC_TEXT));
    self->seen.push_back(box);
    gtk_dialog_response(GTK_DIALOG(widget), IDOK);
  }
  g_list_free(tops);
  return G_SOURCE_CONTINUE;
}

// Draws the client area into an off-screen image and counts the icon pixels found at its centre.
// Returns -1 when there is no window or client area; otherwise the result is at most the number
// stored in candidates, which lets a caller judge it as a share.
int PaintedIconPixels(HWND dialog, int* candidates) {
  if (candidates != nullptr) *candidates = 0;
  if (!IsWindow(dialog) || dialog->dialog.client == nullptr) return -1;
  const int width = dialog->dialog.clientWidth;
  const int height = dialog->dialog.clientHeight;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cairo = cairo_create(surface);
  gtk_widget_draw(dialog->dialog.client, cairo);
  cairo_destroy(cairo);
  cairo_surface_flush(surface);

  // Only pixels the icon covers fully and that stand out from the window's
  // background: the panel inside the rim is the background's own colour.
  constexpr int kTolerance = 6;
  constexpr int kDistinctFromBackground = 60;
  const COLORREF background = ui::theme::kWindowBackground;
  const res::AppIconPixels icon = res::DrawAppIcon();
  // Centres the icon, rounding an odd remainder up: a width of 321 and an icon of 32 give 290 / 2
  // = 145.
  const int left = (width - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int top = (height - GetSystemMetrics(SM_CYICON) + 1) / 2;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  int found = 0;
  int wanted = 0;
  for (int y = 0; y < res::kAppIconSize; ++y) {
    for (int x = 0; x < res::kAppIconSize; ++x) {
      const res::IconPixel& p = icon[static_cast<std::size_t>(y * res::kAppIconSize + x)];
      const int distinct = std::abs(p.r - GetRValue(background)) +
                           std::abs(p.g - GetGValue(background)) +
                           std::abs(p.b - GetBValue(background));
      // The three channel differences are summed, so 20 + 20 + 20 is just enough to count and a
      // total of 59 is not.
      if (p.a != 255 || distinct < kDistinctFromBackground) continue;
      // Pixels that fall outside the client area are not counted as candidates either.
      if (left + x < 0 || top + y < 0 || left + x >= width || top + y >= height) continue;
      ++wanted;
      // Cairo's pixels are native-endian 32-bit words, red in bits 16 to 23.
      std::uint32_t word = 0;
      // The stride is in bytes and may exceed four times the width, so rows are stepped by it.
      std::memcpy(&word, data + (top + y) * stride + (left + x) * 4, sizeof word);
      const int r = static_cast<int>((word >> 16) & 0xFF);
      const int g = static_cast<int>((word >> 8) & 0xFF);
      const int b = static_cast<int>(word & 0xFF);
      // Each channel must match by itself: for an icon value of 100, a painted 106 passes and 107
      // fails.
      if (std::abs(r - p.r) <= kTolerance && std::abs(g - p.g) <= kTolerance &&
          std::abs(b - p.b) <= kTolerance) {
        ++found;
      }
    }
  }
  cairo_surface_destroy(surface);
  if (candidates != nullptr) *candidates = wanted;
  return found;
}

ControlWindowTest::ControlWindowTest(bool standardDevices)
    : backend_(std::make_shared<platform::sim::SimBackend>(clock_)),
      useBackend_(std::make_unique<platform::sim::ScopedAudioBackend>(backend_)) {
  using platform::sim::FormatSpec;
  using platform::sim::SampleType;
  // Without the standard devices both loops run over nothing, and a derived fixture adds its own
  // endpoints before opening the window.
  for (const std::wstring& name : standardDevices ? kCaptureNames : std::vector<std::wstring>{}) {
    platform::sim::EndpointConfig config;
    config.name = name;
    config.format = FormatSpec{SampleType::kFloat32, 48000, 2, true};
    captures_.push_back(backend_->AddCapture(config));
  }
  // The loudspeakers run at 44.1 kHz, so the two status lines differ.
  for (const std::wstring& name : standardDevices ? kRenderNames : std::vector<std::wstring>{}) {
    platform::sim::EndpointConfig config;
    config.name = name;
    config.format = FormatSpec{SampleType::kFloat32, 44100, 2, true};
    renders_.push_back(backend_->AddRender(config));
  }
  // The test info exists only while a test is running, so the fixture cannot be built outside one.
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    // Parameterised tests have slashes in their names; replacing them keeps the name a single
    // directory level.
    if (c == '/') c = '_';
  }
  // The process id and test name keep parallel runs apart. Leftovers at this path are deleted so
  // that the test starts without a saved selection.
  configDir_ =
      fs::temp_directory_path() / ("quietlark-ui-" + std::to_string(getpid())) / name / "config";
  fs::remove_all(configDir_);
  fs::create_directories(configDir_);
  setenv("XDG_CONFIG_HOME", configDir_.c_str(), 1);
}

ControlWindowTest::~ControlWindowTest() {
  // The window must end while the backend and directory still exist.
  Close();
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(configDir_.parent_path(), ignored);
}

fs::path ControlWindowTest::SelectionFile() const {
  return configDir_ / "Quietlark" / "default_selection.txt";
}

void ControlWindowTest::WriteSelectionFile(const std::string& bytes) const {
  fs::create_directories(SelectionFile().parent_path());
  std::ofstream out(SelectionFile(), std::ios::binary);
  out << bytes;
}

// A missing file and an empty one both give an empty string; a test that must tell them apart
// checks for existence.
std::string ControlWindowTest::ReadSelectionFileBytes() const {
  std::ifstream in(SelectionFile(), std::ios::binary);
  if (!in) return std::string();
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

int ControlWindowTest::Count(int id) const {
  return static_cast<int>(SendMessageW(Item(id), CB_GETCOUNT, 0, 0));
}

int ControlWindowTest::Selected(int id) const {
  return static_cast<int>(SendMessageW(Item(id), CB_GETCURSEL, 0, 0));
}

void ControlWindowTest::Select(int id, int index) const {
  SendMessageW(Item(id), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void ControlWindowTest::Choose(int mic, int speaker, int output) const {
  Select(IDC_MIC_LIST, mic);
  Select(IDC_SPEAKER_LIST, speaker);
  Select(IDC_OUTPUT_LIST, output);
}

TestDlg& ControlWindowTest::Open() {
  dlg_ = std::make_unique<TestDlg>();
  // A failed creation is reported but does not stop the test here, and the reference is returned
  // regardless. It stays valid until Close or the next Open.
  EXPECT_TRUE(dlg_->Create(IDD_TIDEWELL_DIALOG));
  return *dlg_;
}

// May be called repeatedly or with no window open. The window is destroyed while its object still
// lives, then the loop runs briefly to handle what the destruction left queued.
void ControlWindowTest::Close() {
  if (dlg_ && dlg_->GetSafeHwnd() != nullptr) dlg_->DestroyWindow();
  dlg_.reset();
  Pump(20ms);
}

bool ControlWindowTest::WaitForText(int id, const std::wstring& text,
                                    std::chrono::milliseconds timeout) const {
  return PumpUntil([&] { return Text(id) == text; }, timeout);
}

// While held, activating any microphone registered so far fails with E_FAIL; the render endpoints
// are untouched. Releasing clears just that fault.
void ControlWindowTest::HoldMicrophones(bool hold) {
  for (platform::sim::SimEndpoint& mic : captures_) {
    if (hold) {
      mic.FailCall(platform::sim::SimCall::kActivate, E_FAIL);
    } else {
      mic.ClearFault(platform::sim::SimCall::kActivate);
    }
  }
}

}  // namespace uitest
