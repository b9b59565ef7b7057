#include "Platform/core/subprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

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

// A child gets only its standard streams and the descriptors handed to it,
// not whatever the parent left open without close-on-exec; a child tied to
// its parent gets the same.
class ChildDescriptors : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(BothStarts, ChildDescriptors, ::testing::Bool());

TEST_P(ChildDescriptors, TheChildGetsOnlyTheDescriptorsHandedToIt) {
  int leaked[2], handed[2];
  ASSERT_EQ(::pipe(leaked), 0);
  ASSERT_EQ(::pipe(handed), 0);
  SubprocessOptions options;
  options.argv = {"ls", "-1", "/proc/self/fd"};
  options.pipeStdout = true;
  options.inheritedDescriptors = {{handed[1], 5}};
  options.dieWithParent = GetParam();
  auto child = Subprocess::spawn(options);
  ASSERT_TRUE(child);
  std::string listing;
  char buffer[256];
  for (ssize_t n; (n = ::read(child->stdoutFd(), buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
  child->wait();
  for (int fd : {leaked[0], leaked[1], handed[0], handed[1]}) ::close(fd);
  std::set<int> open;
  for (std::size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
    open.insert(std::stoi(listing.substr(at, end - at)));
  // The standard streams, the handed descriptor as 5, and the one ls reads the directory with.
  EXPECT_EQ(open, (std::set<int>{0, 1, 2, 3, 5})) << listing;
  EXPECT_TRUE(child->wait().success());
}

// A child tied to its parent leads its own process group and is killed when
// the thread that started it ends, even while its Subprocess is kept.
TEST(Subprocess, ATiedChildDiesWithTheStartingThread) {
  std::optional<Subprocess> child;
  std::thread starter([&] {
    SubprocessOptions options;
    options.argv = {"sleep", "30"};
    options.dieWithParent = true;
    auto spawned = Subprocess::spawn(options);
    if (spawned) child.emplace(std::move(spawned).value());
  });
  starter.join();
  ASSERT_TRUE(child);
  const auto status = child->wait();
  EXPECT_EQ(status.signal, SIGKILL) << status.description();

  SubprocessOptions options;
  options.argv = {"sleep", "30"};
  options.dieWithParent = true;
  auto leader = Subprocess::spawn(options);
  ASSERT_TRUE(leader);
  EXPECT_EQ(::getpgid(leader->pid()), leader->pid());
  EXPECT_EQ(leader->terminate(std::chrono::milliseconds(1000)).signal, SIGTERM);

  options.argv = {"/nonexistent/halcyte-tool"};
  EXPECT_EQ(Subprocess::spawn(options).error().error, SubprocessError::programNotFound);
}

}  // namespace
}  // namespace halcyte
