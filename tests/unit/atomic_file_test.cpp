// Replacing a file whole: what a link leads to is replaced and the link
// stays, the file keeps the mode its user gave it, a new file gets the
// umask's default, and a write that cannot happen leaves nothing behind.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "test_folder.h"

namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Follows links, so a link gives the mode of the file it leads to. A failed stat gives 0, which
// matches none of the modes expected below.
unsigned Mode(const fs::path& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? status.st_mode & 07777U : 0U;
}

// Every entry under `folder`, links as links.
std::set<std::string> Entries(const fs::path& folder) {
  // The set makes comparisons independent of the order in which the folder is read. Paths are made
  // relative by their text alone, so a link is listed under its own name.
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(entry.path().lexically_relative(folder).string());
  }
  return names;
}

class AtomicFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it has to be writable.
    char pattern[] = "/tmp/ql-atomic-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ / "dotfiles");
    // The umask belongs to the whole process. Fixing it makes the default mode predictable
    // whatever the caller's setting, and TearDown puts the old one back.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path folder_;
  mode_t oldMask_ = 0;
};

TEST_F(AtomicFile, ALinkStaysALinkAndTheFileItLeadsToIsReplaced) {
  struct Case {
    const char* name;
    // Makes the link `config/file` and returns the file it leads to.
    std::function<fs::path(const fs::path& folder)> make;
  };
  const Case cases[] = {
      {"absolute link",
       [](const fs::path& folder) {
         WriteText(folder / "dotfiles" / "file", "old\n");
         fs::create_symlink(folder / "dotfiles" / "file", folder / "config" / "file");
         return folder / "dotfiles" / "file";
       }},
      {"relative link",
       [](const fs::path& folder) {
         WriteText(folder / "dotfiles" / "file", "old\n");
         // A relative link counts from the folder that holds it: config/../dotfiles/file is
         // dotfiles/file, whatever the working folder is.
         fs::create_symlink("../dotfiles/file", folder / "config" / "file");
         return folder / "dotfiles" / "file";
       }},
      {"chain of two links",
       [](const fs::path& folder) {
         WriteText(folder / "dotfiles" / "file", "old\n");
         // config/file leads to dotfiles/current, which leads to dotfiles/file. Stopping after the
         // first link would leave "old" in the last file and fail the content check.
         fs::create_symlink("file", folder / "dotfiles" / "current");
         fs::create_symlink(folder / "dotfiles" / "current", folder / "config" / "file");
         return folder / "dotfiles" / "file";
       }},
      {"link to nothing yet",
       [](const fs::path& folder) {
         fs::create_symlink("../dotfiles/file", folder / "config" / "file");
         return folder / "dotfiles" / "file";
       }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // The cases share one folder, so each starts with both subfolders empty.
    fs::remove_all(folder_ / "config");
    fs::remove_all(folder_ / "dotfiles");
    fs::create_directories(folder_ / "config");
    fs::create_directories(folder_ / "dotfiles");
    const fs::path link = folder_ / "config" / "file";
    const fs::path destination = each.make(folder_);
    const std::set<std::string> before = Entries(folder_);
    // The link's stored text, not the resolved path: a relative link must not come back as an
    // absolute one.
    const fs::path leadsTo = fs::read_symlink(link);

    ASSERT_TRUE(platform::ReplaceFileContents(link, "new\n"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), leadsTo);
    EXPECT_EQ(testing_support::ReadFileBytes(destination), "new\n");
    // Inserting changes nothing when the destination already existed. For the link to nothing yet
    // it adds dotfiles/file, the one new entry allowed.
    std::set<std::string> after = before;
    after.insert(destination.lexically_relative(folder_).string());
    EXPECT_EQ(Entries(folder_), after) << "no temporary file left, nothing else made";
  }
}

TEST_F(AtomicFile, TheFileKeepsItsModeAndANewFileGetsTheUmasksDefault) {
  // With umask 022 a mode of 0664 would shrink to 0644 unless it is set explicitly, and 0444 shows
  // that a read-only file can still be replaced.
  for (const unsigned mode : {0600U, 0640U, 0664U, 0444U}) {
    SCOPED_TRACE(mode);
    const fs::path file = folder_ / "file";
    fs::remove(file);
    WriteText(file, "old\n");
    // Set after the text is written, since 0444 could refuse the write; chmod also ignores the
    // umask.
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    ASSERT_TRUE(platform::ReplaceFileContents(file, "new\n"));
    EXPECT_EQ(Mode(file), mode);
    EXPECT_EQ(testing_support::ReadFileBytes(file), "new\n");
  }
  // Through a link: the mode of the file the link leads to.
  WriteText(folder_ / "dotfiles" / "private", "old\n");
  ASSERT_EQ(::chmod((folder_ / "dotfiles" / "private").c_str(), 0600), 0);
  fs::create_symlink(folder_ / "dotfiles" / "private", folder_ / "private");
  ASSERT_TRUE(platform::ReplaceFileContents(folder_ / "private", "new\n"));
  EXPECT_EQ(Mode(folder_ / "dotfiles" / "private"), 0600U);

  ASSERT_TRUE(platform::ReplaceFileContents(folder_ / "fresh", "new\n"));
  // No old mode to keep here: 0666 without the umask's 022 is 0644.
  EXPECT_EQ(Mode(folder_ / "fresh"), 0644U);
}

TEST_F(AtomicFile, AWriteThatCannotHappenChangesNothing) {
  EXPECT_FALSE(platform::ReplaceFileContents(folder_ / "missing" / "file", "new\n"));
  fs::create_directories(folder_ / "folder");
  EXPECT_FALSE(platform::ReplaceFileContents(folder_ / "folder", "new\n"))
      << "a folder is no file to replace";
  // The link names itself, so following it never reaches a file; the call has to give up and leave
  // the link in place.
  fs::create_symlink("loop", folder_ / "loop");
  EXPECT_FALSE(platform::ReplaceFileContents(folder_ / "loop", "new\n"));
  EXPECT_TRUE(fs::is_symlink(folder_ / "loop"));
  // SetUp made dotfiles and this test the other two. The absence of "missing" shows that parent
  // folders are not created for a failed write.
  EXPECT_EQ(Entries(folder_), (std::set<std::string>{"dotfiles", "folder", "loop"}));
}

}  // namespace
