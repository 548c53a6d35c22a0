// The room check program's core: its command line, the look-up of the two
// device names, and the test call itself: the test signal played on the
// loudspeaker while the microphone and the loudspeaker's loopback are
// captured through the program's own endpoint streams, as they came (their
// starts lined up, nothing cut or squeezed, so that a clock offset shows),
// and then cleaned by the program's echo canceller.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eval/room_check.h"
#include "tools/headless_session.h"

namespace tools {

struct CheckOptions {
  std::wstring micName;
  std::wstring speakerName;
  int seconds = 8;
  std::string backendName{};  // as HeadlessOptions::backendName
  bool json = false;
  std::string plotPath;  // empty: no plot
};

// The longest test call: a check is meant to take seconds.
inline constexpr int kCheckMaxSeconds = 60;

// Parses `--mic NAME --speaker NAME [--seconds N] [--backend pulse|pipewire]
// [--json] [--plot FILE.png]` (arguments after the program name, UTF-8).
// False with a one-line message in *error for a missing, repeated or
// unknown option or a bad value. Pure; allocates.
bool ParseCheckArgs(const std::vector<std::string>& args, CheckOptions* options,
                    std::string* error);

// The usage text. Pure.
std::string CheckUsage();

// What the program says before the call starts. Pure.
std::string CheckAnnouncement(const CheckOptions& options);

// Looks the microphone up among capture endpoints and the loudspeaker among
// render endpoints by exact friendly name. Nothing when both exist; else the
// exit status to end with: eval::kCheckNoServer when no list can be made,
// eval::kCheckNoDevice with the devices that exist listed in *error.
// Thread: any thread with COM initialised; waits for the audio platform.
std::optional<int> FindCheckDevices(const CheckOptions& options, std::string* error);

// What a test call brought back.
struct CheckRecording {
  eval::RoomCheckInput input;  // played, loopback, mic and cleaned at one rate
  bool stopped = false;        // keepRunning went false: the sound stopped at once
  bool deviceFailed = false;   // a device went away or refused its stream
  std::string error;           // one line when a device failed
};

// Plays the test call and records it. Returns as soon as keepRunning reads
// false (the loudspeaker's stream is closed at once). Thread: any thread
// with COM initialised; blocks for the call's length; allocates.
CheckRecording RecordTestCall(const CheckOptions& options, const std::atomic<bool>& keepRunning);

// The file --plot names, opened by the program itself before the test
// call, so that a path that cannot be written is refused at once. The
// plot's bytes go in only once they are complete (an existing file keeps
// what it held until then); a file created here for a plot that never came
// is removed again when this is destroyed. Thread: one at a time; blocks on
// file I/O.
class PlotFile {
 public:
  PlotFile() = default;
  PlotFile(const PlotFile&) = delete;
  PlotFile& operator=(const PlotFile&) = delete;
  ~PlotFile();

  // Creates the file, or opens an existing one without changing it. False
  // with a line in *error that names the path when it cannot be written.
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return fd_ >= 0; }
  // Replaces the file's contents with `bytes` and closes it.
  bool Write(std::string_view bytes, std::string* error);

 private:
  void Close();

  int fd_ = -1;
  std::string path_;
  bool created_ = false;
  bool written_ = false;
};

// What --plot needs on this machine: false with a line in *error when
// gnuplot is not installed. Reads PATH.
bool CanPlot(std::string* error);

// The gnuplot script that draws the echo level before and after the
// canceller over the call, with its data inline, as a PNG on gnuplot's
// standard output: no file name ever reaches gnuplot. Pure.
std::string EchoPlotScript(const eval::RoomCheckResult& result);

// Draws that plot through gnuplot, started without a shell, and writes it
// into `file`. False with a line in *error when there is nothing to draw or
// gnuplot fails; the file is then left as it was. Blocks; file I/O.
bool PlotEchoLevels(const eval::RoomCheckResult& result, PlotFile& file, std::string* error);

}  // namespace tools
