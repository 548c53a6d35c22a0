// The control window under the private X display, with simulated devices
// behind it, a private configuration folder for the saved selection, and a
// watcher that answers message boxes and writes down what they showed.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/virtual_clock.h"
#include "res/resource.h"
#include "tests/ui/xvfb_display.h"
#include "ui/tidewell_dlg.h"

namespace uitest {

// Real time, sped up: the worker's start delay and its passes run this many
// times faster than on the wall clock, so a test sees the worker publish its
// formats within a second or two while everything still runs in real
// threads against the real window.
class FastClock final : public platform::Clock {
 public:
  explicit FastClock(int speedup);
  platform::MonoTime Now() override;
  void SleepUntil(platform::MonoTime deadline) override;

 private:
  int speedup_;
  platform::MonoTime origin_;
};

// The control window with a look at its worker block, and a switch that
// makes the system refuse the worker thread.
class TestDlg : public CTidewellDlg {
 public:
  bool refuseThread = false;
  bool Running() const { return m_shared.running.load(); }
  bool HasThread() const { return m_shared.thread.joinable(); }

 protected:
  bool LaunchWorker(std::wstring mic, std::wstring speaker, std::wstring output) override;
};

// What one message box showed, and the window's state at that moment.
struct SeenBox {
  std::string title;
  std::string text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  bool onlyOk = false;
  std::string iconName;      // the picture beside the text; empty when none
  bool iconVisible = false;  // shown with the box
  bool iconInTheme = false;  // the icon theme has the picture
  AtkRole iconRole = ATK_ROLE_INVALID;
  std::string iconSpoken;  // the picture's accessible name
  std::wstring enableText;
  std::wstring statusText;
  std::wstring micText;
};

// Answers every message box with OK as soon as it is shown.
class MessageBoxWatcher {
 public:
  explicit MessageBoxWatcher(HWND dialog);
  ~MessageBoxWatcher();
  MessageBoxWatcher(const MessageBoxWatcher&) = delete;
  MessageBoxWatcher& operator=(const MessageBoxWatcher&) = delete;

  std::vector<SeenBox> seen;

 private:
  static gboolean Poll(gpointer self);
  HWND dialog_;
  guint source_;
};

// Draws the dialog's client area, its controls included, as it paints now
// into a picture of its own, and counts the pixels of the application icon
// found at the place a minimised window paints it (centred): its rim and
// waves, which nothing else in the window has in those colours there.
// `candidates` (may be null) receives how many such pixels the icon has.
int PaintedIconPixels(HWND dialog, int* candidates);

// The simulated devices every control window test sees.
inline const std::vector<std::wstring> kCaptureNames = {L"Headset Microphone",
                                                        L"Microphone (USB Audio)"};
inline const std::vector<std::wstring> kRenderNames = {L"Speakers (Realtek)", L"Speakers (HDMI)",
                                                       L"CABLE Input (Virtual Cable)"};

class ControlWindowTest : public testing::Test {
 protected:
  static constexpr int kSpeedup = 4;

  ControlWindowTest() : ControlWindowTest(true) {}
  // Without the standard devices when `standardDevices` is false.
  explicit ControlWindowTest(bool standardDevices);
  ~ControlWindowTest() override;

  std::filesystem::path SelectionFile() const;
  void WriteSelectionFile(const std::string& bytes) const;
  std::string ReadSelectionFileBytes() const;

  // The dialog's control `id`.
  HWND Item(int id) const { return GetDlgItem(dlg_->GetSafeHwnd(), id); }
  std::wstring Text(int id) const { return TextOf(Item(id)); }
  int Count(int id) const;
  int Selected(int id) const;
  void Select(int id, int index) const;
  // Selects an item in each of the three lists (-1: none).
  void Choose(int mic, int speaker, int output) const;
  // Opens the control window, modeless.
  TestDlg& Open();
  void Close();
  bool WaitForText(int id, const std::wstring& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // While held, the microphones cannot be opened, so a worker keeps
  // retrying and publishes no formats.
  void HoldMicrophones(bool hold);

  FastClock clock_{kSpeedup};
  platform::sim::ScopedCurrentClock useClock_{clock_};
  std::shared_ptr<platform::sim::SimBackend> backend_;
  std::unique_ptr<platform::sim::ScopedAudioBackend> useBackend_;
  std::vector<platform::sim::SimEndpoint> captures_;
  std::vector<platform::sim::SimEndpoint> renders_;
  std::filesystem::path configDir_;
  std::unique_ptr<TestDlg> dlg_;
};

}  // namespace uitest
