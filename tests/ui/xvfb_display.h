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

}  // namespace uitest
