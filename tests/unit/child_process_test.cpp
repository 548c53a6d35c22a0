// Another program run without a shell: its arguments are only arguments,
// its input and output go through pipes, and its failures are results.
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ChildProcess, ArgumentsReachTheProgramAsTheyAre) {
  // Each argument is one word for the program, never shell syntax.
  const platform::ProgramRun run =
      platform::RunProgram({"printf", "%s|", "`id`", "$(id)", "a;b\nc", "|id"}, "", 1 << 16);
  ASSERT_TRUE(run.Succeeded()) << run.error;
  EXPECT_EQ(run.output, "`id`|$(id)|a;b\nc||id|");
}

TEST(ChildProcess, InputIsFedAndOutputCollected) {
  const std::string input(1 << 20, 'x');  // more than a pipe holds at once
  const platform::ProgramRun run = platform::RunProgram({"cat"}, input, 2 << 20);
  ASSERT_TRUE(run.Succeeded()) << run.error;
  EXPECT_EQ(run.output, input);
}

TEST(ChildProcess, FailuresAreResults) {
  // A program that reads none of its input: no SIGPIPE ends the caller.
  platform::ProgramRun run = platform::RunProgram({"false"}, std::string(1 << 20, 'x'), 1 << 16);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(run.Succeeded());
  EXPECT_NE(run.error.find("status 1"), std::string::npos) << run.error;

  run = platform::RunProgram({"quietlark-no-such-program"}, "", 1 << 16);
  EXPECT_FALSE(run.started);
  EXPECT_NE(run.error.find("cannot run quietlark-no-such-program"), std::string::npos) << run.error;

  run = platform::RunProgram({"head", "-c", "100000", "/dev/zero"}, "", 1000);
  EXPECT_FALSE(run.Succeeded());
  EXPECT_NE(run.error.find("more than 1000 bytes"), std::string::npos) << run.error;

  EXPECT_TRUE(platform::ProgramOnPath("cat"));
  EXPECT_FALSE(platform::ProgramOnPath("quietlark-no-such-program"));
  EXPECT_FALSE(platform::ProgramOnPath("/bin/cat"));
}

}  // namespace
