#include "Platform/core/subprocess.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using namespace std::chrono_literals;

TEST(RunSubprocess, PassesArgumentsLiterallyAndCollectsOutput) {
  // Shell metacharacters in an argument stay data: no shell is involved.
  auto run = runSubprocess({"printf", "%s|", "a b", "$(echo no)", "'q'"});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->standardOutput, "a b|$(echo no)|'q'|");
}

TEST(RunSubprocess, FeedsInputAndReportsExitCodes) {
  auto run = runSubprocess({"sh", "-c", "cat; echo err >&2; exit 3"}, "piped input");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->standardOutput, "piped input");
  EXPECT_EQ(run->standardError, "err\n");
  EXPECT_EQ(run->status.exitCode, 3);
  EXPECT_FALSE(run->timedOut);
}

TEST(RunSubprocess, KillsAChildAtTheTimeLimit) {
  auto run = runSubprocess({"sleep", "30"}, {}, 100ms);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timedOut);
  EXPECT_FALSE(run->status.success());
}

TEST(RunSubprocess, AMissingProgramIsAClearError) {
  auto run = runSubprocess({"/nonexistent/halcyte-no-such-tool", "x"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().error, SubprocessError::programNotFound);
  EXPECT_NE(run.error().description().find("halcyte-no-such-tool"), std::string::npos);
  EXPECT_EQ(runSubprocess({"halcyte-no-such-tool-on-path"}).error().error, SubprocessError::programNotFound);
}

// A destroyed Subprocess never leaves its child running.
TEST(Subprocess, DestructionKillsAndReapsTheChild) {
  pid_t pid;
  {
    SubprocessOptions options;
    options.argv = {"sleep", "30"};
    auto child = Subprocess::spawn(options);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace halcyte
