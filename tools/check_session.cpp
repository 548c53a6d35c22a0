/*
 * Runs a test call through real devices and prepares what is needed to judge and draw the echo
 * removal. ParseCheckArgs turns the command line into CheckOptions, FindCheckDevices compares its
 * names with the devices that exist, and RecordTestCall plays and records in a single polling loop
 * before it lines up, resamples and cleans the records. For a plot, PlotEchoLevels feeds
 * EchoPlotScript's text to gnuplot and passes the PNG to a PlotFile that has to be open by then.
 * Options, recording and file are handed from step to step, and failures come back as text.
 */
#include "tools/check_session.h"

#include <fcntl.h>
#include <samplerate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

#include "audio/cycle_setup.h"
#include "audio/endpoint_stream.h"
#include "audio/stream_aligner.h"
#include "dsp/frame_block.h"
#include "dsp/sample_fifo.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/core_audio.h"
#include "platform/printable_text.h"
#include "platform/stop_request.h"
#include "platform/utf8_text.h"
#include "tools/backend_option.h"
#include "tools/device_names.h"

namespace tools {
namespace {

using namespace std::chrono_literals;

// Quiet before the test signal, for the microphone's own noise, and after
// it, for the longest echo path and the loopback's latency to come back.
constexpr double kLeadInS = 0.5;
constexpr double kTailS = 1.0;
// The worker's priming wait, in steps that look at the stop request.
constexpr auto kPrimingStep = 10ms;
constexpr auto kPassWait = 2ms;
// A capture stream that delivers nothing for this long has gone.
constexpr auto kSilentStreamLimit = 2s;

constexpr char kGnuplot[] = "gnuplot";
// A plot of a minute's call is tens of kilobytes.
constexpr std::size_t kMaxPlotBytes = 16 << 20;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

void AppendMono(std::span<const float> frames, std::size_t channels, std::vector<float>& out) {
  for (std::size_t at = 0; at + channels <= frames.size(); at += channels) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += frames[at + c];
    out.push_back(sum / float(channels));
  }
}

// To another rate, by the sample-rate converter the simulated devices use;
// a converter that cannot be set up leaves the signal as it was, which the
// figures then show as a drift.
std::vector<float> Resampled(const std::vector<float>& x, std::uint32_t fromHz,
                             std::uint32_t toHz) {
  if (fromHz == toHz || fromHz == 0 || x.empty()) return x;
  const double ratio = double(toHz) / double(fromHz);
  // One sample more than the truncated product leaves the converter room for rounding: 100 samples
  // from 16000 to 48000 Hz get 301 places. The resize below cuts the vector to what was really
  // produced, so no padding zeros stay at the end.
  std::vector<float> y(std::size_t(double(x.size()) * ratio) + 1);
  SRC_DATA data{};
  data.data_in = x.data();
  data.input_frames = long(x.size());
  data.data_out = y.data();
  data.output_frames = long(y.size());
  data.src_ratio = ratio;
  if (src_simple(&data, SRC_SINC_FASTEST, 1) != 0) return x;
  y.resize(std::size_t(data.output_frames_gen));
  return y;
}

CheckRecording Gone(CheckRecording rec, const std::string& what) {
  rec.deviceFailed = true;
  rec.error = what;
  return rec;
}

}  // namespace

std::string CheckUsage() {
  return "usage: quietlark-check --mic NAME --speaker NAME [--seconds N]\n"
         "                       " +
         BackendOptionUsage() +
         " [--json] [--plot FILE.png]\n"
         "  Plays a short test call on the loudspeaker NAME, records the microphone NAME\n"
         "  and the loudspeaker's loopback, removes the echo as Quietlark does and says\n"
         "  how well that worked in this room. --seconds sets the call's length (8),\n"
         "  --json prints the figures as one JSON object, --plot draws the echo level\n"
         "  before and after over the call.\n";
}

// Fills a local CheckOptions and moves it out at the end, so *options keeps its old value on every
// failure. The have flags record which options were seen, because a value alone cannot tell:
// --seconds 8 equals the default.
bool ParseCheckArgs(const std::vector<std::string>& args, CheckOptions* options,
                    std::string* error) {
  CheckOptions parsed;
  bool haveMic = false, haveSpeaker = false, haveSeconds = false, haveBackend = false,
       haveJson = false, havePlot = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--json") {
      if (haveJson) {
        *error = "--json given twice";
        return false;
      }
      haveJson = parsed.json = true;
      continue;
    }
    bool* seen = option == "--mic"       ? &haveMic
                 : option == "--speaker" ? &haveSpeaker
                 : option == "--seconds" ? &haveSeconds
                 : option == "--backend" ? &haveBackend
                 : option == "--plot"    ? &havePlot
                                         : nullptr;
    if (seen == nullptr) {
      *error = "unknown argument: " + platform::PrintableText(option);
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = option + " needs a value";
      return false;
    }
    if (*seen) {
      *error = option + " given twice";
      return false;
    }
    *seen = true;
    const std::string& value = args[++i];
    if (option == "--seconds") {
      int seconds = 0;
      // A number too large for int, or an empty value, sets ec. Checking end as well refuses
      // trailing text: for 8s, from_chars stores 8 but stops at the s.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size() || seconds < 1 ||
          seconds > kCheckMaxSeconds) {
        *error = "--seconds needs a whole number from 1 to " + std::to_string(kCheckMaxSeconds) +
                 ", not " + platform::QuotedText(value);
        return false;
      }
      parsed.seconds = seconds;
    } else if (option == "--backend") {
      if (!ParseBackendOption(value, &parsed.backendName, error)) return false;
    } else if (value.empty()) {
      *error = option + " needs a value, not an empty text";
      return false;
    } else if (option == "--plot") {
      parsed.plotPath = value;
    } else {
      (option == "--mic" ? parsed.micName : parsed.speakerName) = platform::WideFromUtf8(value);
    }
  }
  if (!haveMic || !haveSpeaker) {
    *error = "--mic and --speaker are both needed";
    return false;
  }
  *options = std::move(parsed);
  return true;
}

std::string CheckAnnouncement(const CheckOptions& options) {
  return "Playing a " + std::to_string(options.seconds) + " s test call on " +
         Quoted(options.speakerName) + " and listening with " + Quoted(options.micName) +
         ".\nStay quiet until it ends; Ctrl-C stops it.\n";
}

std::optional<int> FindCheckDevices(const CheckOptions& options, std::string* error) {
  DeviceNames names;
  if (!ListDeviceNames(&names, error)) return eval::kCheckNoServer;
  std::string problems;
  if (!Contains(names.capture, options.micName))
    problems += "no microphone (capture device) named " + Quoted(options.micName) + "\n";
  if (!Contains(names.render, options.speakerName))
    problems += "no loudspeaker (playback device) named " + Quoted(options.speakerName) + "\n";
  if (problems.empty()) return std::nullopt;
  *error = problems + DeviceListText(names);
  return eval::kCheckNoDevice;
}

CheckRecording RecordTestCall(const CheckOptions& options, const std::atomic<bool>& keepRunning) {
  const platform::ScopedStopFlag stopScope(keepRunning);
  CheckRecording rec;
  // The loudspeaker is both the loopback's source and where the call plays.
  audio::CycleEndpoints endpoints;
  if (!endpoints.Find(options.micName, options.speakerName, options.speakerName))
    return Gone(std::move(rec), "a device went away before the check could start");
  audio::EndpointStream loopback;
  audio::EndpointStream mic;
  audio::EndpointStream render;
  if (!audio::OpenLoopbackStream(endpoints.speaker(), loopback))
    return Gone(std::move(rec), "cannot record the loudspeaker " + Quoted(options.speakerName));
  if (!audio::OpenCaptureStream(endpoints.mic(), mic))
    return Gone(std::move(rec), "cannot record the microphone " + Quoted(options.micName));
  if (!audio::OpenRenderStream(endpoints.output(), render))
    return Gone(std::move(rec), "cannot play on the loudspeaker " + Quoted(options.speakerName));
  const audio::StreamAligner::Format micFormat = audio::FormatOf(mic);
  const audio::StreamAligner::Format loopFormat = audio::FormatOf(loopback);
  const audio::StreamAligner::Format renderFormat = audio::FormatOf(render);
  if (micFormat.BlockFrames() == 0 || loopFormat.BlockFrames() == 0 ||
      renderFormat.BlockFrames() == 0)
    return Gone(std::move(rec), "a device reports no usable format");

  // The call: quiet, the test signal, quiet.
  const std::vector<float> signal = eval::TestCallSignal(int(renderFormat.rate), options.seconds);
  std::vector<float> played(std::size_t(kLeadInS * renderFormat.rate), 0.0f);
  played.insert(played.end(), signal.begin(), signal.end());
  played.resize(played.size() + std::size_t(kTailS * renderFormat.rate), 0.0f);
  const std::size_t renderBlock = renderFormat.BlockFrames();
  // The remainder is not played: 456100 samples in blocks of 480 give 950 blocks, and the last 100
  // samples, part of the quiet tail, are dropped.
  const std::size_t totalBlocks = played.size() / renderBlock;

  mic.Start();
  loopback.Start();
  render.Start();
  for (auto waited = 0ms; waited < audio::kPrimingWait && keepRunning.load();
       waited += kPrimingStep)
    platform::SleepFor(kPrimingStep);

  dsp::SampleFifo micFifo, loopFifo;
  audio::PrimeCapture(mic, loopback, micFormat, loopFormat, micFifo, loopFifo);
  std::vector<float> micBlock(micFormat.BlockSamples(), 0.0f);
  std::vector<float> loopBlock(loopFormat.BlockSamples(), 0.0f);
  std::vector<float> outBlock(renderFormat.BlockSamples(), 0.0f);
  std::vector<float> micRec, loopRec;
  // One microphone block per playback block stands for the call's length only if blocks of both
  // formats last equally long, as 480 frames at 48 kHz and 160 at 16 kHz do.
  const std::size_t wantedMicFrames = totalBlocks * micFormat.BlockFrames();
  // The whole call's length up front, with a block to spare for what
  // arrives while the last one is played, so that the recording loop does
  // not stop to grow them.
  micRec.reserve(wantedMicFrames + micFormat.BlockFrames());
  loopRec.reserve((totalBlocks + 1) * loopFormat.BlockFrames());
  std::size_t blocksWritten = 0;
  auto lastMicData = std::chrono::steady_clock::now();
  // Each stream's frames delivered so far against the time since both
  // FIFOs were emptied, at its freshest: a server that delivers in bursts
  // holds a stream's frames back at times, never delivers them early. The
  // difference of the two is how far the records' starts stand apart.
  const auto recordStart = lastMicData;
  double micLeadS = -std::numeric_limits<double>::infinity();
  double loopLeadS = -std::numeric_limits<double>::infinity();
  while (blocksWritten < totalBlocks || micRec.size() < wantedMicFrames) {
    // The sound recorded so far is dropped and rec.input stays empty, so a caller has to look at
    // stopped before using it.
    if (!keepRunning.load()) {
      render.Close();
      rec.stopped = true;
      return rec;
    }
    const std::size_t micBefore = micFifo.Size();
    if (!mic.ReadAvailable(micFifo))
      return Gone(std::move(rec),
                  "the microphone " + Quoted(options.micName) + " went away during the check");
    if (!loopback.ReadAvailable(loopFifo))
      return Gone(std::move(rec),
                  "the loudspeaker " + Quoted(options.speakerName) + " went away during the check");
    const auto now = std::chrono::steady_clock::now();
    // Nothing is popped between the two size readings, so a difference means new frames. Frames of
    // pure silence count as well; only a stream that delivers none runs into the limit.
    if (micFifo.Size() != micBefore) lastMicData = now;
    const double elapsedS = std::chrono::duration<double>(now - recordStart).count();
    // Recorded and waiting frames both count, so moving a block from FIFO to record changes
    // nothing. The record is mono, while the FIFO counts every channel's samples, hence the
    // division. At 48 kHz, 2400 recorded frames and 960 waiting stereo samples make 2880 frames or
    // 0.060 s; with 0.055 s elapsed the lead is 0.005 s.
    micLeadS = std::max(micLeadS, double(micRec.size() + micFifo.Size() / micFormat.channels) /
                                          double(micFormat.rate) -
                                      elapsedS);
    loopLeadS = std::max(loopLeadS, double(loopRec.size() + loopFifo.Size() / loopFormat.channels) /
                                            double(loopFormat.rate) -
                                        elapsedS);
    if (now - lastMicData > kSilentStreamLimit)
      return Gone(std::move(rec), "the microphone " + Quoted(options.micName) +
                                      " stopped delivering sound during the check");
    // Each stream is recorded as it came, block by block: the worker's
    // aligner would cut and squeeze frames to keep them in step, which hides
    // the very clock offset the check measures.
    while (micFifo.Size() >= micFormat.BlockSamples()) {
      if (!dsp::PopFrames(micFifo, micBlock, micFormat.BlockFrames(), micFormat.BlockFrames(),
                          int(micFormat.channels)))
        break;
      AppendMono(micBlock, micFormat.channels, micRec);
    }
    while (loopFifo.Size() >= loopFormat.BlockSamples()) {
      if (!dsp::PopFrames(loopFifo, loopBlock, loopFormat.BlockFrames(), loopFormat.BlockFrames(),
                          int(loopFormat.channels)))
        break;
      AppendMono(loopBlock, loopFormat.channels, loopRec);
    }

    while (blocksWritten < totalBlocks) {
      audio::OutputQueue queue;
      if (!render.ReadOutputQueue(queue))
        return Gone(std::move(rec), "the loudspeaker " + Quoted(options.speakerName) +
                                        " went away during the check");
      // The queue is read afresh for each block, since a write changes its fill level. With blocks
      // of 480 and a limit of 1920, 1440 queued frames still admit a block, 1920 do not.
      if (queue.queuedFrames + queue.blockFrames > queue.limitFrames) break;
      for (std::size_t k = 0; k < renderBlock; ++k)
        for (std::size_t c = 0; c < renderFormat.channels; ++c)
          outBlock[k * renderFormat.channels + c] = played[blocksWritten * renderBlock + k];
      const audio::WriteOutcome outcome = render.WriteOutputFrame(queue, outBlock);
      if (outcome == audio::WriteOutcome::kHardError)
        return Gone(std::move(rec), "the loudspeaker " + Quoted(options.speakerName) +
                                        " went away during the check");
      // blocksWritten stays put, so the same block is offered again in the next pass and the call
      // loses nothing.
      if (outcome == audio::WriteOutcome::kDropped) break;
      ++blocksWritten;
    }
    platform::SleepFor(kPassWait);
  }
  render.Close();

  // Both records start at the same moment of capture.
  const double skewS = micLeadS - loopLeadS;
  // The stream with the larger lead holds extra sound from before the other's start, so that much
  // goes from its front. Leads of 0.125 s and 0 s at 48 kHz cut 6000 microphone frames.
  if (std::isfinite(skewS) && skewS > 0.0) {
    micRec.erase(micRec.begin(),
                 micRec.begin() + long(std::min(double(micRec.size()), skewS * micFormat.rate)));
  } else if (std::isfinite(skewS)) {
    // skewS is negative here, hence the sign. The loopback still has its own rate at this point,
    // so the cut uses that rate and has to come before resampling.
    loopRec.erase(loopRec.begin(), loopRec.begin() + long(std::min(double(loopRec.size()),
                                                                   -skewS * loopFormat.rate)));
  }
  // The microphone's rate is the common one, so its record is not resampled while the others are
  // converted to it. played is not trimmed by the skew: it starts at the call's first sample, not
  // at the records' start.
  rec.input.rateHz = int(micFormat.rate);
  rec.input.mic = std::move(micRec);
  rec.input.loopback = Resampled(loopRec, loopFormat.rate, micFormat.rate);
  rec.input.played = Resampled(played, renderFormat.rate, micFormat.rate);
  rec.input.cleaned = eval::CleanWithCanceller(rec.input.mic, rec.input.loopback, rec.input.rateHz);
  return rec;
}

PlotFile::~PlotFile() {
  Close();
}

// Removes the file if it was created here and not fully written; one that existed before stays.
// Does nothing when already closed, so the destructor may follow Write.
void PlotFile::Close() {
  if (fd_ < 0) return;
  struct stat opened {};
  // Taken while the descriptor is open: device and inode identify the file itself, whatever its
  // path names later. If this fails, the file is left in place.
  const bool known = ::fstat(fd_, &opened) == 0;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  // A failed close counts as a failed write: a file created here is then removed, and Write, which
  // looks at written_ afterwards, reports the failure.
  written_ = written_ && closed;
  if (!created_ || written_ || !known) return;
  // Only the file made here, should something have taken its name since.
  struct stat now {};
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == opened.st_dev &&
      now.st_ino == opened.st_ino)
    ::unlink(path_.c_str());
}

bool PlotFile::Open(const std::string& path, std::string* error) {
  Close();
  path_ = path;
  created_ = false;
  written_ = false;
  // O_NONBLOCK: a FIFO without a reader is an error here, not a wait.
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // O_EXCL makes this open succeed only if it creates the file, which is how created_ is known.
  // The second open has no O_TRUNC, so an existing file keeps its contents for now.
  fd_ = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd_ >= 0) {
    created_ = true;
  } else if (errno == EEXIST) {
    fd_ = ::open(path.c_str(), kFlags);
  }
  if (fd_ < 0) {
    *error =
        "cannot write the plot to " + platform::PrintableText(path) + ": " + std::strerror(errno);
    return false;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  return true;
}

bool PlotFile::Write(std::string_view bytes, std::string* error) {
  const std::string shown = platform::PrintableText(path_);
  if (fd_ < 0) {
    *error = "the plot file " + shown + " is not open";
    return false;
  }
  struct stat st {};
  // Truncation is for regular files only, as ftruncate fails on a pipe or terminal. Once it has
  // succeeded, the old contents are gone, even if a write fails later.
  bool ok = ::fstat(fd_, &st) == 0 && (!S_ISREG(st.st_mode) || ::ftruncate(fd_, 0) == 0);
  while (ok && !bytes.empty()) {
    // write may take only a part: if 4096 of 10000 bytes go out, 5904 remain for the next round.
    // Taking none counts as a failure, which ends the loop.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) bytes.remove_prefix(std::size_t(n));
  }
  written_ = ok;
  // Saved before Close, whose system calls can change errno. 0 means the bytes went out, so a
  // failure reported below came from closing.
  const int writeErrno = ok ? 0 : errno;
  Close();  // a file made here for a plot that was not written goes again
  if (written_) return true;
  *error = "cannot write the plot to " + shown + ": " +
           std::strerror(writeErrno != 0 ? writeErrno : errno);
  return false;
}

bool CanPlot(std::string* error) {
  if (platform::ProgramOnPath(kGnuplot)) return true;
  *error = std::string("--plot needs ") + kGnuplot + ", which is not installed";
  return false;
}

std::string EchoPlotScript(const eval::RoomCheckResult& result) {
  // `set output` without a name: the PNG goes to gnuplot's standard output.
  std::string script =
      "set terminal pngcairo size 900,450\nset output\n"
      "set xlabel \"time (s)\"\nset ylabel \"level (dBFS)\"\n"
      "set title \"Echo at the microphone, before and after Quietlark\"\n"
      "set grid\nplot '-' with lines title \"before\", '-' with lines title \"after\"\n";
  char line[64];
  // gnuplot reads one inline block for each '-' in the plot command, in order, so the windows are
  // walked twice. A window at 1.5 s with -40.25 and -62.5 dB becomes 1.500 -40.25 in the first
  // block and 1.500 -62.50 in the second.
  for (int pass = 0; pass < 2; ++pass) {
    for (const eval::EchoWindow& w : result.windows) {
      std::snprintf(line, sizeof(line), "%.3f %.2f\n", w.startS,
                    pass == 0 ? w.beforeDb : w.afterDb);
      script += line;
    }
    script += "e\n";
  }
  return script;
}

// Every check comes before file.Write, so the file is untouched until gnuplot's output has passed
// them; if it was created for this plot and is never written, PlotFile removes it.
bool PlotEchoLevels(const eval::RoomCheckResult& result, PlotFile& file, std::string* error) {
  if (result.windows.empty()) {
    *error = "no echo to plot";
    return false;
  }
  const platform::ProgramRun run =
      platform::RunProgram({kGnuplot}, EchoPlotScript(result), kMaxPlotBytes);
  if (!run.Succeeded()) {
    *error = platform::PrintableText(run.error);
    return false;
  }
  // Catches a run that ended well without a picture. Output shorter than the signature, even
  // empty, compares unequal.
  if (run.output.compare(0, kPngSignature.size(), kPngSignature) != 0) {
    *error = std::string(kGnuplot) + " drew no PNG";
    return false;
  }
  return file.Write(run.output, error);
}

}  // namespace tools
