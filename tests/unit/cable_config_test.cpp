// The start-up configuration that brings the virtual cable back at login,
// for PipeWire's PulseAudio server: a drop-in file of its own, which removal
// deletes without touching the user's other drop-ins.
#include "tools/cable_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Reads in binary so the comparison is byte for byte. A file that cannot be opened gives an empty
// string, so a missing file shows up as a failed comparison rather than as an error of its own.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CableConfig, PipeWireDropInComesAndGoesAloneBesideTheUsersOwn) {
  char pattern[] = "/tmp/ql-cable-config-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array, and
  // the path may be taken from it only afterwards.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path config = pattern;
  const fs::path folder = config / "pipewire" / "pipewire-pulse.conf.d";
  fs::create_directories(folder);
  const std::string users = "pulse.properties = { server.address = [ \"unix:native\" ] }\n";
  // The temporary stream closes at the end of this statement, so the user's file is complete on
  // disk before the cable is persisted beside it.
  std::ofstream(folder / "mine.conf", std::ios::binary) << users;

  const tools::PersistOutcome saved =
      tools::PersistCable(config, tools::CableServerKind::kPipeWire);
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.file.parent_path(), folder);
  const std::string text = ReadText(saved.file);
  // The modules' arguments inside one JSON string, their quotes escaped.
  EXPECT_NE(text.find("{ cmd = \"load-module\" args = \"module-null-sink sink_name=quietlark_cable "
                      "sink_properties='device.description=\\\"Quietlark Cable\\\" "
                      "quietlark.cable=1'\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("args = \"module-remap-source source_name=quietlark_microphone "
                      "master=quietlark_cable.monitor"),
            std::string::npos);
  EXPECT_EQ(tools::PersistedCableFile(config), saved.file);
  // Persisting the same cable again succeeds in finding nothing to do: changed reports whether the
  // call altered anything, not whether the cable is set up.
  EXPECT_FALSE(tools::PersistCable(config, tools::CableServerKind::kPipeWire).changed);

  const tools::PersistOutcome forgotten = tools::ForgetCable(config);
  EXPECT_TRUE(forgotten.ok);
  EXPECT_TRUE(forgotten.changed);
  EXPECT_FALSE(fs::exists(saved.file));
  EXPECT_EQ(ReadText(folder / "mine.conf"), users);
  EXPECT_FALSE(tools::PersistedCableFile(config).has_value());
  EXPECT_FALSE(tools::ForgetCable(config).changed) << "nothing left to take away";
  fs::remove_all(config);
}

}  // namespace
