/*
 * Runs the audio worker on simulated endpoints in virtual time and turns what it played into a WAV
 * file and a per-second report. RunEvaluation checks the files and the output path, installs the
 * virtual clock and the simulated backend, and only then starts the worker with an observer
 * attached. The observer hands the file sources to the endpoints when the streams first start,
 * logs each processing pass, and clears the shared running flag when the microphone source ends.
 * After the join, the recorded output is matched to those passes by time stamp and laid on the
 * microphone file's timeline.
 */
#include "eval/worker_eval.h"

#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/worker_observer.h"
#include "audio/worker_shared.h"
#include "dsp/frame_block.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/virtual_clock.h"
#include "eval/wav_file.h"
#include "platform/printable_text.h"

namespace eval {

using platform::MonoDuration;
using platform::MonoTime;
using platform::sim::EndpointConfig;
using platform::sim::Recording;
using platform::sim::ReleaseRecord;
using platform::sim::SampleSource;
using platform::sim::SampleType;
using platform::sim::ScopedAudioBackend;
using platform::sim::ScopedCurrentClock;
using platform::sim::SimBackend;
using platform::sim::SimEndpoint;
using platform::sim::VirtualClock;

namespace {

using namespace std::chrono_literals;

// Each name is used twice, for the simulated endpoint and in the call to shared.Start, and the two
// must agree for the worker to find its devices.
const wchar_t kMicName[] = L"Evaluation Microphone";
const wchar_t kSpeakerName[] = L"Evaluation Speakers";
const wchar_t kOutputName[] = L"Evaluation Output";

// The worker leaves the devices alone this long after it starts.
constexpr MonoDuration kWorkerStartDelay = 5s;
// A set-up that has not succeeded by then never will: the canceller or a
// stream refuses the formats, and the worker would retry for ever.
constexpr MonoDuration kSetUpDeadline = kWorkerStartDelay + 3s;

// The facts of one input file, or a one-line reason why it is unusable.
struct InputFile {
  std::uint32_t rateHz = 0;
  std::uint16_t channels = 0;
  std::uint64_t frames = 0;
};

// Goes from the plainest fault to the finest, so that the message names the most specific reason.
// `error` must not be null here; `option` is the command-line option shown beside the path. *file
// is filled only on success.
bool InspectInput(const std::string& path, const char* option, InputFile* file,
                  std::string* error) {
  const std::string shown = platform::PrintableText(path) + " (" + option + ")";
  std::error_code ec;
  // The overloads that take `ec` return false on failure instead of throwing.
  if (!std::filesystem::exists(path, ec)) {
    *error = shown + ": no such file";
    return false;
  }
  if (std::filesystem::is_directory(path, ec)) {
    *error = shown + ": is a directory";
    return false;
  }
  SoundFileFacts facts;
  std::string why;
  if (!InspectSoundFile(path, &facts, &why)) {
    *error = shown + ": cannot be read as a WAV file (" + why + ")";
    return false;
  }
  const int container = facts.format & SF_FORMAT_TYPEMASK;
  // libsndfile opens many other containers, so the container is checked here. WAVEX and RF64 are
  // the extensible and the 64-bit forms of WAV.
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64) {
    *error = shown + ": not a WAV file";
    return false;
  }
  if (facts.channels < 1 || facts.channels > kMaxChannels) {
    *error = shown + ": " + std::to_string(facts.channels) + " channels; 1 to " +
             std::to_string(kMaxChannels) + " are supported";
    return false;
  }
  if (facts.rateHz < kMinRateHz || facts.rateHz > kMaxRateHz) {
    *error = shown + ": sample rate " + std::to_string(facts.rateHz) + " Hz; " +
             std::to_string(kMinRateHz) + " to " + std::to_string(kMaxRateHz) + " Hz are supported";
    return false;
  }
  // Catches a negative frame count in the header as well, which the inspection reports as 0.
  if (facts.frames == 0) {
    *error = shown + ": holds no audio";
    return false;
  }
  // Compared in frames, so that no part of a second is rounded away: at 48000 Hz, 345600000 frames
  // pass and one more is refused.
  if (facts.frames > std::uint64_t{kMaxInputSeconds} * facts.rateHz) {
    *error = shown + ": " + std::to_string(facts.frames / facts.rateHz) + " s long; at most " +
             std::to_string(kMaxInputSeconds) + " s are supported";
    return false;
  }
  file->rateHz = facts.rateHz;
  file->channels = facts.channels;
  file->frames = facts.frames;
  return true;
}

// Compares the files themselves, not the spelling of the paths, so links and relative paths to one
// file are recognised. An output that does not exist yet cannot be an input, and gives false.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

double Db(double sumSquares, std::uint64_t samples) {
  if (samples == 0 || sumSquares <= 0.0) return kSilenceDb;
  const double db = 10.0 * std::log10(sumSquares / static_cast<double>(samples));
  return db < kSilenceDb ? kSilenceDb : db;
}

// Levels of a file, one per second from its start, for `seconds` seconds.
std::vector<double> FileLevelsDb(const std::string& path, std::size_t seconds) {
  std::vector<double> levels(seconds, kSilenceDb);
  std::unique_ptr<WavFileSource> source = WavFileSource::Open(path, nullptr);
  if (!source) return levels;
  std::vector<float> second(std::size_t{source->RateHz()} * source->Channels());
  for (std::size_t k = 0; k < seconds; ++k) {
    const std::size_t frames = source->Read(second.data(), source->RateHz());
    double sum = 0.0;
    for (std::size_t j = 0; j < frames * source->Channels(); ++j) {
      const double v = second[j];
      sum += v * v;
    }
    // A last, partial second is averaged over the samples it really has, so a short tail is not
    // made quieter by padding.
    levels[k] = Db(sum, frames * source->Channels());
    if (frames < source->RateHz()) break;
  }
  return levels;
}

// One pass that processed frames: where they end in the microphone file.
struct ProcessedPass {
  MonoTime time;
  std::uint64_t micEndFrame = 0;  // one past the last microphone frame processed
  std::uint32_t frames = 0;
  std::uint32_t dropped = 0;  // the pass's last frames, which the output refused
};

// Room for a pass record per block of the microphone file, and then some
// for passes that process less than a block's worth of file.
constexpr std::size_t kPassRecordsPerSecond = 2 * dsp::kBlocksPerSecond;

// Starts the files with the streams, ends the run with the microphone file,
// and keeps the worker's counts. Runs on the worker thread (its callbacks
// and the events it schedules); read by the caller after the join.
class EvalObserver final : public audio::WorkerObserver {
 public:
  EvalObserver(VirtualClock& clock, std::atomic<bool>& running, SimEndpoint mic,
               SimEndpoint speaker, std::unique_ptr<SampleSource> micSource,
               std::unique_ptr<SampleSource> speakerSource, std::size_t seconds)
      : clock_(clock),
        running_(running),
        mic_(std::move(mic)),
        speaker_(std::move(speaker)),
        micSource_(std::move(micSource)),
        speakerSource_(std::move(speakerSource)) {
    // OnPass stops adding at capacity instead of growing the vectors, so these reservations set
    // how much of the run is kept and spare the worker thread any reallocation.
    delays.reserve(seconds);
    passes.reserve((seconds + 1) * kPassRecordsPerSecond);
  }

  void OnStreamsStarted(const audio::WorkerStreamsInfo& info) override {
    if (started) return;  // the files play once, from the first streams on
    started = clock_.Now();
    micBlockFrames = info.mic.BlockFrames();
    nextSecond_ = *started + 1s;
    // If the microphone endpoint refuses its source, the loudspeaker's is not tried and
    // sourceError keeps the first reason. Both sources are moved away here, which is why the
    // method may act only once.
    const bool ok = mic_.SetSource(std::move(micSource_), &sourceError) &&
                    speaker_.SetSource(std::move(speakerSource_), &sourceError);
    // Asked after SetSource because the end depends on the source. Without an end nothing would
    // stop the run, as the set-up deadline no longer acts once `started` is set; so the run is
    // ended at once.
    const std::optional<MonoTime> end = mic_.SourceEndTime();
    if (!ok || !end) {
      running_.store(false);
      return;
    }
    // The event holds `this`, so the observer must be alive whenever the clock fires it.
    clock_.ScheduleAt(*end, [this] { running_.store(false); });
  }

  void OnPass(const audio::WorkerPassInfo& info) override {
    blocksProcessed += info.blocksProcessed;
    blocksRefused += info.blocksRefused;
    // Replaced, not added: the aligner's counters are taken as running totals of the current
    // cycle, and OnStreamsClosed adds the last of them to the sum.
    cycleCounts_ = info.aligner;
    // A pass may come after several second marks, and each of them then gets the current delay:
    // with passes at 0.9 s and 3.2 s, the second one fills in the marks at 1, 2 and 3 s.
    while (clock_.Now() >= nextSecond_ && delays.size() < delays.capacity()) {
      delays.push_back(info.currentDelayMs);
      nextSecond_ += 1s;
    }
    lastDelayMs = info.currentDelayMs;
    // The last test keeps the unsigned subtraction below from wrapping. Frames read but still
    // waiting in the FIFO are not processed yet: 4800 read with 320 waiting puts the end at frame
    // 4480.
    if (info.blocksProcessed > 0 && passes.size() < passes.capacity() &&
        info.micFramesRead >= info.micFifoFrames) {
      passes.push_back({clock_.Now(), info.micFramesRead - info.micFifoFrames, info.blocksProcessed,
                        info.blocksRefused});
    }
  }

  // Folds the closed cycle into the run's totals. Clearing cycleCounts_ keeps a later close from
  // adding the same counts again.
  void OnStreamsClosed() override {
    aligner.paddedBlocks += cycleCounts_.paddedBlocks;
    aligner.overflowCuts += cycleCounts_.overflowCuts;
    aligner.micCutFrames += cycleCounts_.micCutFrames;
    aligner.loopbackCutFrames += cycleCounts_.loopbackCutFrames;
    aligner.micSkippedFrames += cycleCounts_.micSkippedFrames;
    aligner.loopbackSkippedFrames += cycleCounts_.loopbackSkippedFrames;
    cycleCounts_ = {};
  }

  // Both the flag that the files are playing and the zero point from which the report's seconds
  // are counted.
  std::optional<MonoTime> started;
  std::size_t micBlockFrames = 0;
  std::vector<ProcessedPass> passes;  // reserved for the whole run
  std::string sourceError;
  std::vector<std::int32_t> delays;
  // Stands in for the seconds whose end the run did not reach.
  std::int32_t lastDelayMs = 0;
  std::uint64_t blocksProcessed = 0;
  std::uint64_t blocksRefused = 0;
  audio::StreamAligner::Counters aligner;  // of closed cycles

 private:
  VirtualClock& clock_;
  std::atomic<bool>& running_;
  SimEndpoint mic_;
  SimEndpoint speaker_;
  std::unique_ptr<SampleSource> micSource_;
  std::unique_ptr<SampleSource> speakerSource_;
  // At its maximum until the streams start, so that no pass before then records a delay.
  MonoTime nextSecond_ = MonoTime::max();
  audio::StreamAligner::Counters cycleCounts_;
};

// All endpoints use float samples, the type the file sources deliver and WriteWavFile takes; only
// the name, rate and channel count vary.
EndpointConfig EndpointFor(const wchar_t* name, std::uint32_t rateHz, std::uint16_t channels) {
  EndpointConfig config;
  config.name = name;
  config.format = {SampleType::kFloat32, rateHz, channels, true};
  return config;
}

// Puts what the output played on the microphone file's timeline: each frame
// the worker played goes where the microphone frame it was cleaned from lies
// in the file, so that input and output line up sample by sample. What was
// not processed (the start, while the worker primes, and any frame the
// output refused) stays silent. Returns the frames placed.
std::uint64_t PlaceOnMicTimeline(const Recording& played, const std::vector<ProcessedPass>& passes,
                                 std::size_t micBlockFrames, std::uint32_t micRateHz,
                                 std::vector<float>* timeline) {
  const std::size_t channels = played.channels;
  if (channels == 0 || micRateHz == 0) return 0;
  const std::size_t timelineFrames = timeline->size() / channels;
  std::uint64_t placed = 0;
  std::size_t at = 0;  // sample index into played.samples
  std::size_t pass = 0;
  std::uint32_t frameInPass = 0;
  for (const ReleaseRecord& release : played.releases) {
    const std::size_t count = std::size_t{release.frames} * channels;
    // Stops where the recording holds fewer samples than its releases claim, before anything is
    // copied from past its end.
    if (at + count > played.samples.size()) break;
    while (pass < passes.size() && passes[pass].time < release.time) {
      ++pass;
      frameInPass = 0;
    }
    // A release that matches no pass, such as one made before any processing, is not placed, yet
    // `at` still moves past its samples.
    if (pass < passes.size() && passes[pass].time == release.time) {
      const ProcessedPass& p = passes[pass];
      // Counts back from the end of the pass. With 3 blocks of 160 frames ending at microphone
      // frame 4800, the blocks begin at 4320, 4480 and 4640.
      const std::uint64_t back = std::uint64_t{p.frames - frameInPass} * micBlockFrames;
      // The refused blocks are the last of the pass, so only the first p.frames - p.dropped
      // releases count. The first test also rejects releases beyond the pass's block count, for
      // which the subtraction above wraps; the second keeps micFrame from going below zero.
      if (frameInPass < p.frames - p.dropped && p.micEndFrame >= back) {
        const std::uint64_t micFrame = p.micEndFrame - back;
        // From 16000 Hz to 48000 Hz, microphone frame 4320 lands on output frame 12960. Fractions
        // round down.
        const auto outFrame = static_cast<std::size_t>(micFrame * played.rateHz / micRateHz);
        // A block that crosses the end of the timeline is cut there, and one that starts beyond it
        // copies nothing.
        const std::size_t frames =
            outFrame < timelineFrames
                ? std::min<std::size_t>(release.frames, timelineFrames - outFrame)
                : 0;
        std::copy_n(played.samples.begin() + static_cast<std::ptrdiff_t>(at), frames * channels,
                    timeline->begin() + static_cast<std::ptrdiff_t>(outFrame * channels));
        placed += frames;
      }
      ++frameInPass;
    }
    at += count;
  }
  return placed;
}

}  // namespace

// `report` and `error` must not be null. *report is assigned only at the very end, so a failed run
// leaves it as it was.
EvalStatus RunEvaluation(const EvalOptions& options, EvalReport* report, std::string* error) {
  InputFile mic;
  InputFile speaker;
  if (!InspectInput(options.micPath, "--mic", &mic, error) ||
      !InspectInput(options.speakerPath, "--speaker", &speaker, error)) {
    return EvalStatus::kBadInput;
  }
  // Writing the output would empty an input file that it names, so this is settled before anything
  // runs.
  if (SameFile(options.outPath, options.micPath) ||
      SameFile(options.outPath, options.speakerPath)) {
    *error = platform::PrintableText(options.outPath) + " (--out): is one of the input files";
    return EvalStatus::kBadInput;
  }
  const std::filesystem::path outDir = std::filesystem::path(options.outPath).parent_path();
  std::error_code ec;
  // A bare file name has an empty parent path and means the current directory, so there is nothing
  // to check.
  if (!outDir.empty() && !std::filesystem::is_directory(outDir, ec)) {
    *error = platform::PrintableText(options.outPath) + " (--out): no such directory " +
             platform::PrintableText(outDir.string());
    return EvalStatus::kBadInput;
  }
  // The output is as long as the microphone file, on its timeline.
  const std::uint64_t timelineFrames = mic.frames * options.outRateHz / mic.rateHz;
  // Checked now, since WriteWavFile would refuse the length only after the whole run.
  if (timelineFrames > MaxWavFileFrames(options.outChannels)) {
    *error = platform::PrintableText(options.outPath) +
             " (--out): " + std::to_string(timelineFrames) + " frames of " +
             std::to_string(options.outChannels) + " channels, more than a WAV file holds";
    return EvalStatus::kBadInput;
  }
  std::string openError;
  std::unique_ptr<WavFileSource> micSource = WavFileSource::Open(options.micPath, &openError);
  // The second file is opened only if the first one was, so openError holds the reason of the one
  // that failed.
  std::unique_ptr<WavFileSource> speakerSource =
      micSource ? WavFileSource::Open(options.speakerPath, &openError) : nullptr;
  if (!micSource || !speakerSource) {
    *error = openError;
    return EvalStatus::kBadInput;
  }

  EvalReport result;
  result.micRateHz = mic.rateHz;
  result.micChannels = mic.channels;
  result.speakerRateHz = speaker.rateHz;
  result.speakerChannels = speaker.channels;
  result.micSeconds = static_cast<double>(mic.frames) / mic.rateHz;
  // Rounded up so that a partial last second gets its own entry: 2.5 s gives 3.
  const auto seconds = static_cast<std::size_t>(std::ceil(result.micSeconds));

  // The clock is declared first because the backend and the observer refer to it, and so it is
  // destroyed after them. Clock and backend must both be installed before the worker starts.
  VirtualClock clock;
  ScopedCurrentClock useClock(clock);
  auto backend = std::make_shared<SimBackend>(clock);
  ScopedAudioBackend useBackend(backend);
  EndpointConfig micConfig = EndpointFor(kMicName, mic.rateHz, mic.channels);
  // Only the microphone gets the offset, which makes it drift against the two render endpoints.
  micConfig.clockPpm = options.micPpm;
  SimEndpoint micEndpoint = backend->AddCapture(micConfig);
  EndpointConfig speakerConfig = EndpointFor(kSpeakerName, speaker.rateHz, speaker.channels);
  speakerConfig.record = false;  // only its keep-alive silence would be kept
  SimEndpoint speakerEndpoint = backend->AddRender(speakerConfig);
  SimEndpoint outEndpoint =
      backend->AddRender(EndpointFor(kOutputName, options.outRateHz, options.outChannels));

  audio::WorkerShared shared;
  EvalObserver observer(clock, shared.running, micEndpoint, speakerEndpoint, std::move(micSource),
                        std::move(speakerSource), seconds);
  bool setUpFailed = false;
  // Set before the worker starts, and counted in virtual time. Without it, a worker that keeps
  // retrying its set-up would never let Join return.
  clock.ScheduleAfter(kSetUpDeadline, [&] {
    if (observer.started) return;
    setUpFailed = true;
    shared.running.store(false);
  });
  // The observer ends the run: it clears `running` once the sources are
  // played out, or the set-up deadline above does.
  if (!shared.Start(std::wstring(kMicName), std::wstring(kSpeakerName), std::wstring(kOutputName),
                    &observer)) {
    *error = "the system refused the audio worker's thread";
    return EvalStatus::kFailed;
  }
  // The observer's fields have no lock; they may be read from here on because the worker thread
  // has ended.
  shared.Join();
  // Tested first because `started` is empty in this case too, and this message says more than the
  // general one below.
  if (setUpFailed) {
    *error = "the echo canceller or the simulated streams refused these formats (microphone " +
             std::to_string(mic.rateHz) + " Hz x" + std::to_string(mic.channels) +
             ", loudspeaker " + std::to_string(speaker.rateHz) + " Hz x" +
             std::to_string(speaker.channels) + ", output " + std::to_string(options.outRateHz) +
             " Hz x" + std::to_string(options.outChannels) + ")";
    return EvalStatus::kBadInput;
  }
  if (!observer.sourceError.empty()) {
    *error = observer.sourceError;
    return EvalStatus::kBadInput;
  }
  // Also protects the code below, which dereferences observer.started.
  if (!observer.started) {
    *error = "the worker never started its streams";
    return EvalStatus::kFailed;
  }

  result.blocksProcessed = observer.blocksProcessed;
  result.blocksRefused = observer.blocksRefused;
  result.paddedBlocks = observer.aligner.paddedBlocks;
  result.overflowCuts = observer.aligner.overflowCuts;
  result.micCutFrames = observer.aligner.micCutFrames;
  result.loopbackCutFrames = observer.aligner.loopbackCutFrames;
  result.micSkippedFrames = observer.aligner.micSkippedFrames;
  result.loopbackSkippedFrames = observer.aligner.loopbackSkippedFrames;

  // Per second: the files' levels, what was played in that second of
  // virtual time, and the canceller's delay as the second ended.
  const std::vector<double> micLevels = FileLevelsDb(options.micPath, seconds);
  const std::vector<double> speakerLevels = FileLevelsDb(options.speakerPath, seconds);
  const Recording played = outEndpoint.GetRecording();
  std::vector<double> outSums(seconds, 0.0);
  std::vector<std::uint64_t> outSamples(seconds, 0);
  std::size_t at = 0;
  for (const ReleaseRecord& release : played.releases) {
    const std::size_t count = std::size_t{release.frames} * played.channels;
    // The cast drops the fraction: a release 2.7 s after the start counts wholly towards second 2,
    // even if its sound runs into the next one.
    const auto second = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(release.time - *observer.started).count());
    // Output played after the last reported second is left out, but `at` must still advance so
    // that later releases find their own samples.
    if (second < seconds && at + count <= played.samples.size()) {
      for (std::size_t j = at; j < at + count; ++j) {
        const double v = played.samples[j];
        outSums[second] += v * v;
      }
      outSamples[second] += count;
    }
    at += count;
  }
  result.seconds.resize(seconds);
  for (std::size_t k = 0; k < seconds; ++k) {
    EvalSecond& s = result.seconds[k];
    s.micDb = micLevels[k];
    s.speakerDb = speakerLevels[k];
    s.outDb = Db(outSums[k], outSamples[k]);
    // A 2.5 s file has 3 entries but passes only the marks at 1 s and 2 s, so the third takes the
    // last delay seen.
    s.delayMs = k < observer.delays.size() ? observer.delays[k] : observer.lastDelayMs;
  }

  // Starts as silence, so whatever PlaceOnMicTimeline does not fill needs no further handling.
  std::vector<float> timeline(static_cast<std::size_t>(timelineFrames) * options.outChannels, 0.0f);
  result.placedFrames =
      PlaceOnMicTimeline(played, observer.passes, observer.micBlockFrames, mic.rateHz, &timeline);
  result.outFrames = timelineFrames;
  std::string writeError;
  // A failed write counts as bad input because the path came from the caller.
  if (!WriteWavFile(options.outPath, timeline.data(), timelineFrames, options.outRateHz,
                    options.outChannels, &writeError)) {
    *error = writeError + " (--out)";
    return EvalStatus::kBadInput;
  }
  *report = std::move(result);
  return EvalStatus::kOk;
}

}  // namespace eval
