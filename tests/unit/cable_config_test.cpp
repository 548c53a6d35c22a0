// The start-up configuration that brings the virtual cable back at login:
// for PipeWire's PulseAudio server a drop-in file of its own, which removal
// deletes without touching the user's other drop-ins, and which is never
// written over when the user has a file of that name; for PulseAudio a block
// in the user's start-up file, taken away again only when it holds nothing
// but the cable's lines, with the file's link and mode kept.
#include "tools/cable_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(CableConfig, PipeWireDropInComesAndGoesAloneBesideTheUsersOwn) {
  char pattern[] = "/tmp/ql-cable-config-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path config = pattern;
  const fs::path folder = config / "pipewire" / "pipewire-pulse.conf.d";
  fs::create_directories(folder);
  const std::string users = "pulse.properties = { server.address = [ \"unix:native\" ] }\n";
  std::ofstream(folder / "mine.conf", std::ios::binary) << users;

  const tools::PersistOutcome saved =
      tools::PersistCable(config, tools::CableServerKind::kPipeWire);
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.file.parent_path(), folder);
  const std::string text = testing_support::ReadFileBytes(saved.file);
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
  EXPECT_FALSE(tools::PersistCable(config, tools::CableServerKind::kPipeWire).changed);

  const tools::PersistOutcome forgotten = tools::ForgetCable(config);
  EXPECT_TRUE(forgotten.ok);
  EXPECT_TRUE(forgotten.changed);
  EXPECT_FALSE(fs::exists(saved.file));
  EXPECT_EQ(testing_support::ReadFileBytes(folder / "mine.conf"), users);
  EXPECT_FALSE(tools::PersistedCableFile(config).has_value());
  EXPECT_FALSE(tools::ForgetCable(config).changed) << "nothing left to take away";
  fs::remove_all(config);
}

class CableConfigFolder : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ql-cable-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    config_ = pattern;
    fs::create_directories(config_ / "pulse");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(config_, ignored);
  }
  fs::path config_;
};

TEST_F(CableConfigFolder, AUsersDropInOfTheSameNameIsNeitherWrittenOverNorRemoved) {
  const fs::path file = tools::PipeWireDropInFile(config_);
  fs::create_directories(file.parent_path());
  const std::string users = "# my own cable\npulse.cmd = [ ]\n";
  // A copy of ours that the user has since changed is the user's as well.
  const std::string edited = tools::PipeWireDropIn() + "# and mine\n";
  for (const std::string& text : {users, edited}) {
    std::ofstream(file, std::ios::binary) << text;
    const tools::PersistOutcome check =
        tools::CanPersistCable(config_, tools::CableServerKind::kPipeWire);
    EXPECT_FALSE(check.ok);
    const tools::PersistOutcome saved =
        tools::PersistCable(config_, tools::CableServerKind::kPipeWire);
    EXPECT_FALSE(saved.ok);
    EXPECT_NE(saved.error.find("did not write"), std::string::npos) << saved.error;
    EXPECT_NE(saved.error.find(file.string()), std::string::npos) << saved.error;
    EXPECT_EQ(testing_support::ReadFileBytes(file), text);
    EXPECT_FALSE(tools::PersistedCableFile(config_).has_value());

    const tools::PersistOutcome forgotten = tools::ForgetCable(config_);
    EXPECT_TRUE(forgotten.ok);
    EXPECT_FALSE(forgotten.changed);
    EXPECT_EQ(testing_support::ReadFileBytes(file), text);
  }
}

// Start-up files whose lines look like the cable's block but are not one
// this program wrote whole: adding the cable and taking it away again gives
// the file back exactly as it was.
TEST_F(CableConfigFolder, LinesThatOnlyLookLikeTheBlockStayTheUsers) {
  const std::string ownBlock = [] {
    const std::string text = tools::WithCableBlock(std::string());
    return text.substr(text.find("### BEGIN"));
  }();
  const std::string ownSink = ownBlock.substr(
      ownBlock.find("load-module"),
      ownBlock.find('\n', ownBlock.find("load-module")) - ownBlock.find("load-module") + 1);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a stray BEGIN line before the user's own lines",
       ".include /etc/pulse/default.pa\n### BEGIN Quietlark Cable\nload-module module-my-own\n"},
      {"a BEGIN and END around the user's own line",
       "### BEGIN Quietlark Cable\nload-module module-my-own\n### END Quietlark Cable\n"},
      {"the block with a line of the user's added",
       ".include /etc/pulse/default.pa\n\n" + ownBlock.substr(0, ownBlock.find("### END")) +
           "load-module module-my-own\n" + "### END Quietlark Cable\n"},
      {"a BEGIN whose END comes only after another BEGIN",
       "### BEGIN Quietlark Cable\n" + ownSink + "### BEGIN Quietlark Cable\n" +
           "load-module module-my-own\n### END Quietlark Cable\n"},
      {"an END with no BEGIN", "load-module module-my-own\n### END Quietlark Cable\n"},
  };
  const fs::path file = tools::PulseStartupFile(config_);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_FALSE(tools::HasCableBlock(each.text));
    bool userLinesLeft = false;
    EXPECT_EQ(tools::WithoutCableBlock(each.text, &userLinesLeft), each.text);
    EXPECT_TRUE(userLinesLeft);

    std::ofstream(file, std::ios::binary) << each.text;
    EXPECT_FALSE(tools::ForgetCable(config_).changed) << "nothing of ours to take";
    EXPECT_EQ(testing_support::ReadFileBytes(file), each.text);
    const tools::PersistOutcome saved =
        tools::PersistCable(config_, tools::CableServerKind::kPulseAudio);
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_TRUE(saved.changed) << "the cable's own block is added";
    const std::string persisted = testing_support::ReadFileBytes(file);
    EXPECT_TRUE(persisted.starts_with(each.text)) << persisted;
    EXPECT_TRUE(tools::HasCableBlock(persisted));
    EXPECT_EQ(tools::PersistedCableFile(config_), file);
    EXPECT_TRUE(tools::ForgetCable(config_).changed);
    EXPECT_EQ(testing_support::ReadFileBytes(file), each.text);
  }
}

// A start-up file kept in a dotfiles folder and linked into place, and one
// only its user may read: both stay so when the block comes and goes, and a
// linked file of the program's own is emptied of the block, not unlinked.
TEST_F(CableConfigFolder, ALinkedOrPrivateStartUpFileStaysSo) {
  const fs::path file = tools::PulseStartupFile(config_);
  const fs::path dotfiles = config_ / "dotfiles" / "default.pa";
  fs::create_directories(dotfiles.parent_path());
  const std::string users = ".include /etc/pulse/default.pa\nload-module module-my-own\n";
  std::ofstream(dotfiles, std::ios::binary) << users;
  ASSERT_EQ(::chmod(dotfiles.c_str(), 0600), 0);
  fs::create_symlink("../dotfiles/default.pa", file);
  const auto mode = [&] { return fs::status(dotfiles).permissions(); };

  ASSERT_TRUE(tools::PersistCable(config_, tools::CableServerKind::kPulseAudio).ok);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_TRUE(tools::HasCableBlock(testing_support::ReadFileBytes(dotfiles)));
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(tools::ForgetCable(config_).ok);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(testing_support::ReadFileBytes(dotfiles), users);
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);

  // A file that holds nothing but what the program wrote, reached by a link.
  fs::remove(dotfiles);
  ASSERT_TRUE(tools::PersistCable(config_, tools::CableServerKind::kPulseAudio).ok);
  const std::string own = testing_support::ReadFileBytes(dotfiles);
  ASSERT_TRUE(tools::ForgetCable(config_).ok);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_FALSE(tools::HasCableBlock(testing_support::ReadFileBytes(dotfiles)));
  EXPECT_TRUE(own.starts_with(testing_support::ReadFileBytes(dotfiles)));
}

}  // namespace
