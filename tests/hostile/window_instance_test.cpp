// The single-instance rule of the real program, run as an ordinary user
// without a session runtime folder, when another local user made the
// fallback folder in the temporary folder first: never two control windows,
// and nothing written into the other user's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "tests/hostile/hostile_util.h"

namespace hostile {
namespace {

constexpr char kControlWindowCaption[] = "Quietlark Control";

int VisibleControlWindows() {
  const RunResult found = RunProgram({"xdotool", "search", "--onlyvisible", "--name",
                                      std::string("^") + kControlWindowCaption + "$"});
  return static_cast<int>(Lines(found.out).size());
}

TEST(RuntimeFolderSquatted, NeverTwoControlWindows) {
  std::string error;
  const auto user = ThrowawayUser(&error);
  ASSERT_TRUE(user) << error;
  const fs::path squat = "/tmp/quietlark-runtime-" + std::to_string(user->uid);
  std::error_code ignored;
  fs::remove_all(squat, ignored);
  ASSERT_TRUE(fs::create_directory(squat));
  ::chmod(squat.c_str(), 0777);
  TempFolder home;
  ASSERT_TRUE(GiveTo(home.path(), *user));

  RunOptions options;
  options.user = user->name;
  options.cwd = home.path();
  options.env = {"HOME=" + home.path().string(), "PULSE_SERVER=unix:/nonexistent/native",
                 "PIPEWIRE_RUNTIME_DIR=/nonexistent",
                 "DISPLAY=" + std::string(std::getenv("DISPLAY"))};
  options.unset = {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",    "DBUS_SESSION_BUS_ADDRESS",
                   "WAYLAND_DISPLAY", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
                   "PULSE_CONFIG"};
  // Each instance runs for a bounded time; the second starts while the
  // first shows its window.
  RunOptions first = options;
  first.timeout = 10s;
  RunOptions second = options;
  second.timeout = 6s;
  RunResult firstRun;
  RunResult secondRun;
  std::thread a([&] { firstRun = RunProgram({QUIETLARK_PROGRAM}, first); });
  std::this_thread::sleep_for(3s);
  const int windowsOfOne = VisibleControlWindows();
  std::thread b([&] { secondRun = RunProgram({QUIETLARK_PROGRAM}, second); });
  std::this_thread::sleep_for(3s);
  const int windows = VisibleControlWindows();
  b.join();
  a.join();
  EXPECT_LE(windowsOfOne, 1);
  EXPECT_LE(windows, 1) << "two instances run\n"
                        << firstRun.Describe() << "\n"
                        << secondRun.Describe();
  EXPECT_TRUE(fs::is_empty(squat)) << "something was written into the other user's folder";
  fs::remove_all(squat, ignored);
}

}  // namespace
}  // namespace hostile
