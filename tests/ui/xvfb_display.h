// A private virtual X display for one test program, started before the first
// test and stopped after the last, so test programs can run side by side.
// Also the small helpers the window tests share: running the toolkit's loop,
// clicking with the X server's own pointer, and taking screenshots.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/win_user.h"

namespace uitest {

// Runs the toolkit's main loop for `duration`.
void Pump(std::chrono::milliseconds duration);
// Runs the loop until `done` holds or `timeout` passes; returns `done()`.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs a shell command; returns its exit status.
int Run(const std::string& command);
// Moves the X pointer to the middle of the window and clicks the left button
// there; the events arrive when the loop runs next.
void Click(HWND window);
// The window's text.
std::wstring TextOf(HWND window);
// Screenshot of the whole virtual screen as PNG.
bool Screenshot(const std::string& path);

// Moves the X pointer to x, y (screen pixels) and runs xdotool's `clicks`
// there (for example "click 3" or "click --repeat 2 --delay 80 1").
int ClickAt(int x, int y, const std::string& clicks);

// Starts a notification area (trayer, along the bottom edge at the right) on
// the display, once per test program; true when it runs.
bool StartTrayHost();
// Stops the notification area StartTrayHost started, if it runs.
void StopTrayHost();
// The middle of the notification area and the number of icons in it (from
// its width); false when it cannot be found.
bool TrayArea(int* centreX, int* centreY, int* icons);
// Set to "1" in the environment of a test program that a test starts on a
// Wayland compositor of its own: the program then opens that display and
// starts no X server.
inline constexpr char kOnWaylandVariable[] = "QUIETLARK_UI_ON_WAYLAND";
// Whether this test program runs on such a compositor.
bool OnWayland();

// The test program's private runtime folder ($XDG_RUNTIME_DIR), made for it
// at start.
std::string RuntimeFolder();

}  // namespace uitest
