#include "testing/browser-harness/headless_chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace halcyte::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The port on the first line of DevToolsActivePort, once Chromium wrote it.
std::optional<std::uint16_t> activePort(const fs::path& profile) {
  std::ifstream file(profile / "DevToolsActivePort");
  std::string line;
  if (!std::getline(file, line) || line.empty()) return std::nullopt;
  char* end = nullptr;
  long port = std::strtol(line.c_str(), &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::optional<std::string> HeadlessChromium::start(const std::string& executable, std::chrono::milliseconds timeLimit) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hx-chromium-XXXXXX";
  if (!::mkdtemp(pattern.data())) return "cannot create a profile folder";
  profile_ = pattern;

  std::vector<std::string> args = {executable,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_.string(),
                                   "--remote-debugging-address=127.0.0.1",
                                   "--remote-debugging-port=0",
                                   "about:blank"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Its chatter goes nowhere: the harness's own output is a protocol.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    if (null >= 0) ::close(null);
    return "fork failed";
  }
  if (pid_ == 0) {
    // Its own group, so that stop() reaches every helper process; and gone
    // with the harness, however the harness ends.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the harness blocks its signals for a watcher
    if (::getppid() != parent) ::_exit(127);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (null >= 0) ::close(null);
  ::setpgid(pid_, pid_);

  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto port = activePort(profile_)) {
      port_ = *port;
      return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      stop();
      return "chromium exited before its DevTools port was open";
    }
    std::this_thread::sleep_for(20ms);  // polling a file another process writes
  }
  stop();
  return "chromium did not open its DevTools port in time";
}

void HeadlessChromium::stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    // A grace period for the browser's own shutdown, then the whole group.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    if (!reaped) ::waitpid(pid_, &status, 0);
    // Helpers are not our children: wait until the group is empty, so that
    // none writes into the folder while it is removed.
    deadline = std::chrono::steady_clock::now() + 5s;
    while (::kill(-pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    pid_ = -1;
  }
  if (!profile_.empty()) {
    std::error_code ignored;
    fs::remove_all(profile_, ignored);
    profile_.clear();
  }
}

}  // namespace halcyte::testing
