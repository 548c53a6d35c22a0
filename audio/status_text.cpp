/*
 * Turns the worker's running flag and the two stream records into display text. ReadStatusLines
 * takes a copy of the shared state, and FormatStatusLines chooses the wording from that copy
 * alone.
 */
#include "audio/status_text.h"

#include <cwchar>
#include <iterator>
#include <mutex>

namespace audio {
namespace {

std::wstring FormatStream(const wchar_t* format, const StreamStatus& status) {
  // Two integers, the largest double printed in full (309 digits) and the
  // fixed text always fit.
  wchar_t buffer[512];
  const int n = std::swprintf(buffer, std::size(buffer), format, status.sampleRate, status.channels,
                              status.bufferMs);
  if (n < 0) return std::wstring();
  return std::wstring(buffer, static_cast<std::size_t>(n));
}

}  // namespace

StatusLines FormatStatusLines(bool running, const StreamStatus& mic, const StreamStatus& speaker) {
  if (!running) return {L"Status: Stopped", L"Mic: Inactive", L"Spk: Inactive"};
  // The microphone's rate decides for both lines; the speaker's is not consulted.
  if (mic.sampleRate <= 0) {
    return {L"Status: Running", L"Mic: Initializing...", L"Spk: Initializing..."};
  }
  return {L"Status: Running", FormatStream(L"Mic: %d Hz, %d Ch, Buffer: %.1f ms", mic),
          FormatStream(L"Spk: %d Hz, %d Ch, Buffer: %.1f ms", speaker)};
}

StatusLines ReadStatusLines(WorkerShared& shared) {
  const bool running = shared.running.load();
  // A stopped worker's records are not shown, so the mutex is not taken either.
  if (!running) return FormatStatusLines(false, {}, {});
  StreamStatus mic;
  StreamStatus speaker;
  {
    // One lock covers both copies, so they belong together; formatting, which allocates, waits
    // until it is released.
    std::lock_guard<std::mutex> lock(shared.statusMutex);
    mic = shared.micStatus;
    speaker = shared.speakerStatus;
  }
  return FormatStatusLines(true, mic, speaker);
}

}  // namespace audio
