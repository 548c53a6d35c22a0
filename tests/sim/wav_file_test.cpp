// Sound files as endpoint sources, and writing recordings to files.
#include "eval/wav_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "sim/sim_test_util.h"

namespace {

using eval::WavFileSource;
using platform::sim::SampleType;
using simtest::Config;
using simtest::Ref;
using namespace std::chrono_literals;

// Writes small sound files with WriteWavFile and checks them in three ways: read back through
// WavFileSource, compared byte by byte with the header layout, and played as the source of a
// simulated microphone. Each test works in a folder of its own, which SetUp creates and TearDown
// removes with whatever was written there. The microphone test advances clock_ itself, so it can
// ask for an exact number of frames and an exact moment for the end callback.
class WavFileTest : public simtest::SimFixture {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quietlark-wav-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string PathOf(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(WavFileTest, AFileWrittenIsReadBackAndSkipped) {
  // Stereo ramp: left k/1000, right -k/1000.
  std::vector<float> samples;
  for (int k = 0; k < 1000; ++k) {
    samples.push_back(k / 1000.0f);
    samples.push_back(-k / 1000.0f);
  }
  std::string error;
  ASSERT_TRUE(eval::WriteWavFile(PathOf("ramp.wav"), samples.data(), 1000, 22050, 2, &error))
      << error;
  auto source = WavFileSource::Open(PathOf("ramp.wav"), &error);
  ASSERT_NE(source, nullptr) << error;
  EXPECT_EQ(source->RateHz(), 22050u);
  EXPECT_EQ(source->Channels(), 2);
  EXPECT_EQ(source->LengthFrames(), 1000u);
  float frame[4];
  ASSERT_EQ(source->Read(frame, 2), 2u);
  EXPECT_EQ(frame[2], 0.001f);
  EXPECT_EQ(frame[3], -0.001f);
  // Two frames have been read, so skipping 500 passes frames 2 to 501 and the next read gives
  // frame 502, whose left value is 0.502.
  EXPECT_EQ(source->Skip(500), 500u);
  ASSERT_EQ(source->Read(frame, 1), 1u);
  EXPECT_EQ(frame[0], 0.502f);
  // By now 503 of the 1000 frames are used up. A skip past the end returns only the 497 that were
  // left, and a read after it returns 0.
  EXPECT_EQ(source->Skip(1000), 497u);
  EXPECT_EQ(source->Read(frame, 1), 0u);
}

// A float file carries the format chunk's extension size and a fact chunk,
// as the format asks of every coding but integer PCM, so that strict
// readers take it without a warning.
TEST_F(WavFileTest, FloatFilesHaveTheCanonicalHeader) {
  const std::vector<float> samples(3 * 2, 0.5f);
  std::string error;
  ASSERT_TRUE(eval::WriteWavFile(PathOf("h.wav"), samples.data(), 3, 16000, 2, &error)) << error;
  std::vector<unsigned char> bytes(std::filesystem::file_size(PathOf("h.wav")));
  std::FILE* f = std::fopen(PathOf("h.wav").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  // The header's numbers are stored low byte first; putting them together by hand keeps the check
  // independent of the host's byte order.
  const auto u16 = [&](std::size_t at) { return bytes[at] | bytes[at + 1] << 8; };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  };
  // The header takes 58 bytes: 12 for RIFF and WAVE, 8 + 18 for the format chunk, 8 + 4 for fact
  // and 8 to open data. Six floats add 24, so the file has 82 bytes and the size at offset 4 is
  // 74.
  ASSERT_EQ(bytes.size(), 58u + samples.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
  EXPECT_EQ(u32(4), bytes.size() - 8);
  EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32(16), 18u);  // with the extension size
  EXPECT_EQ(u16(20), 3);    // IEEE float
  EXPECT_EQ(u16(22), 2);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 16000u * 8u);
  EXPECT_EQ(u16(32), 8);
  EXPECT_EQ(u16(34), 32);
  EXPECT_EQ(u16(36), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 38, "fact", 4), 0);
  EXPECT_EQ(u32(46), 3u);
  EXPECT_EQ(std::memcmp(bytes.data() + 50, "data", 4), 0);
  EXPECT_EQ(u32(54), samples.size() * sizeof(float));

  // sox, where installed, reads it without a word on its error stream.
  if (std::system("command -v sox >/dev/null 2>&1") == 0) {
    const std::string command =
        "sox '" + PathOf("h.wav") + "' -n stat 2>&1 | grep -c WARN >'" + PathOf("warn.txt") + "'";
    // The exit status is no use here: grep -c ends with 1 when it counts zero lines, which is the
    // good case. The count is read from warn.txt instead.
    std::system(command.c_str());
    std::FILE* w = std::fopen(PathOf("warn.txt").c_str(), "r");
    ASSERT_NE(w, nullptr);
    int warnings = -1;
    EXPECT_EQ(std::fscanf(w, "%d", &warnings), 1);
    std::fclose(w);
    EXPECT_EQ(warnings, 0);
  }
}

TEST_F(WavFileTest, UnreadableFilesAreReportedWithTheirPath) {
  std::string error;
  EXPECT_EQ(WavFileSource::Open(PathOf("missing.wav"), &error), nullptr);
  EXPECT_NE(error.find("missing.wav"), std::string::npos);
  {
    std::FILE* f = std::fopen(PathOf("junk.wav").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a sound file at all", f);
    std::fclose(f);
  }
  error.clear();
  EXPECT_EQ(WavFileSource::Open(PathOf("junk.wav"), &error), nullptr);
  EXPECT_NE(error.find("junk.wav"), std::string::npos);
  // Zero frames and null data leave the missing folder as the reason for the failure.
  EXPECT_FALSE(eval::WriteWavFile(PathOf("no/such/dir/out.wav"), nullptr, 0, 48000, 1, &error));
  EXPECT_NE(error.find("out.wav"), std::string::npos);
}

TEST_F(WavFileTest, MicrophoneHearsTheFileInRealTimeAndReportsItsEnd) {
  // Half a second at 48 kHz mono, constant 0.25.
  const std::vector<float> samples(24000, 0.25f);
  std::string error;
  ASSERT_TRUE(eval::WriteWavFile(PathOf("tone.wav"), samples.data(), 24000, 48000, 1, &error));
  auto mic = backend_->AddCapture(Config(L"Mic", SampleType::kFloat32, 48000, 1));
  auto source = WavFileSource::Open(PathOf("tone.wav"), &error);
  ASSERT_NE(source, nullptr) << error;
  int ended = 0;
  mic.SetSourceEndCallback([&] { ++ended; });
  ASSERT_TRUE(mic.SetSource(std::move(source)));
  EXPECT_EQ(mic.SourceEndTime(), clock_.Start() + 500ms);

  auto device = Device(eCapture);
  Ref<IAudioClient> client;
  ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.put_void()), S_OK);
  WAVEFORMATEX* format = nullptr;
  ASSERT_EQ(client->GetMixFormat(&format), S_OK);
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 2'000'000, 0, format, nullptr), S_OK);
  CoTaskMemFree(format);
  Ref<IAudioCaptureClient> capture;
  ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, capture.put_void()), S_OK);
  // Started 100 ms late: the first 100 ms of the file went by unheard.
  clock_.AdvanceBy(100ms);
  ASSERT_EQ(client->Start(), S_OK);
  std::size_t heard = 0;
  for (int ms = 0; ms < 600; ++ms) {
    clock_.AdvanceBy(1ms);
    UINT32 next = 0;
    while (SUCCEEDED(capture->GetNextPacketSize(&next)) && next > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
      for (UINT32 i = 0; i < frames; ++i) {
        float v;
        // The microphone was set up as mono float, so a frame is 4 bytes. 0.25 is exact in binary,
        // and comparing for equality leaves any silence after the end uncounted.
        std::memcpy(&v, data + 4 * i, 4);
        heard += v == 0.25f;
      }
      ASSERT_EQ(capture->ReleaseBuffer(frames), S_OK);
    }
    // Pass ms ends 100 + ms + 1 milliseconds after the source was set. At ms = 399 exactly 500
    // have gone by and the end is not yet reported; at ms = 400 it is. Comparing with 1 on the
    // later passes also catches a second call.
    EXPECT_EQ(ended, ms >= 400 ? 1 : 0) << ms;
  }
  // 400 of the file's 500 ms were left at the start: 400 * 48 = 19200 frames.
  EXPECT_EQ(heard, 19200u);
}

}  // namespace
