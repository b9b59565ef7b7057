// `halcyte` with no arguments, offscreen, as a user's first start: on an empty
// storage root it waits for the setup, and SIGTERM, SIGINT or SIGHUP end it
// cleanly with status 0.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "Platform/core/subprocess.h"
#include "testing/built_paths.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// Reads the child's output until `marker` appears or `timeout` passes.
bool readUntil(int fd, std::string& output, const std::string& marker, std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so a child that keeps printing without the marker cannot
  // extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches all the text so far, so a marker split over two reads is still found.
  while (output.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means the child closed its output; what was read until then stays in `output`.
    if (n <= 0) return false;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The parameter is the signal number to send.
class LaunchSmoke : public ::testing::TestWithParam<int> {};

TEST_P(LaunchSmoke, WaitsForSetupOnAnEmptyStorageRootAndQuitsOnASignal) {
  testing::TempDir home;
  SubprocessOptions options;
  options.argv = {built::kHalcyteExecutable};
  options.environment = {{"QT_QPA_PLATFORM", "offscreen"},
                         {"XDG_DATA_HOME", (home / "data").string()},
                         {"XDG_CONFIG_HOME", (home / "config").string()},
                         {"XDG_RUNTIME_DIR", home.path().string()}};
  options.pipeStdout = true;
  // Puts both streams on the one descriptor the test reads.
  options.stderrToStdout = true;
  auto child = Subprocess::spawn(options);
  ASSERT_TRUE(child.ok());

  std::string output;
  // The phase line proves that the child has already blocked the quit signals; sent before that,
  // the signal would kill it by default action.
  ASSERT_TRUE(readUntil(child->stdoutFd(), output, "[Launch] phase needsSetup", 30s)) << output;
  child->kill(GetParam());
  auto status = child->wait();
  // The pipe still holds what the child wrote before it ended. The result is ignored because the
  // last check looks at the text itself.
  readUntil(child->stdoutFd(), output, "[Launch] quit", 5s);
  EXPECT_TRUE(status.success()) << status.description() << "\n" << output;
  EXPECT_NE(output.find("[Launch] quit"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(QuitSignals, LaunchSmoke, ::testing::Values(SIGTERM, SIGINT, SIGHUP), [](const auto& info) {
  return info.param == SIGTERM ? "SIGTERM" : info.param == SIGINT ? "SIGINT" : "SIGHUP";
});

}  // namespace
}  // namespace halcyte
