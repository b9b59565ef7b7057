#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Platform/core/paths.h"
#include "Platform/core/subprocess.h"
#include "Platform/core/unique_fd.h"
#include "Platform/net/passt_uplink.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::uint32_t kGateway = 0xC0A84101;  // 192.168.65.1
constexpr std::uint32_t kGuest = 0xC0A84102;    // 192.168.65.2

PasstOptions options() {
  PasstOptions o;
  o.gateway = kGateway;
  o.guestAddress = kGuest;
  return o;
}

bool has(const std::vector<std::string>& argv, const std::string& word) {
  return std::find(argv.begin(), argv.end(), word) != argv.end();
}

std::string after(const std::vector<std::string>& argv, const std::string& word) {
  auto at = std::find(argv.begin(), argv.end(), word);
  return at != argv.end() && at + 1 != argv.end() ? *(at + 1) : "";
}

// Without --no-map-gw, passt maps the gateway onto the host's loopback and
// every guest could reach host-only services; a port forward would let the
// host side reach into guests.
TEST(PasstUplink, StartsPasstIsolatedFromHostLoopbackAndWithoutPortForwards) {
  auto argv = PasstUplink::arguments(options(), 3);
  EXPECT_TRUE(has(argv, "--no-map-gw"));
  EXPECT_EQ(after(argv, "--tcp-ports"), "none");
  EXPECT_EQ(after(argv, "--udp-ports"), "none");
  EXPECT_EQ(after(argv, "--fd"), "3");
  EXPECT_EQ(after(argv, "--gateway"), "192.168.65.1");
  EXPECT_EQ(after(argv, "--address"), "192.168.65.2");
  EXPECT_EQ(after(argv, "--dns-forward"), "192.168.65.1");
  for (const char* forward : {"-t", "-u", "-T", "-U"}) EXPECT_FALSE(has(argv, forward)) << forward;
}

TEST(PasstUplink, ReportsAMissingProgramAsNotInstalled) {
  PasstOptions o = options();
  o.program = "/nonexistent/passt";
  auto uplink = PasstUplink::start(o);
  ASSERT_FALSE(uplink.ok());
  EXPECT_EQ(uplink.error().error, PasstError::notInstalled);
}

// A passt that runs without answering, or ends at once, fails the start
// within its time limit with an error naming the uplink's guest, and leaves
// no process behind.
TEST(PasstUplink, FailsAStartThatGetsNoAnswerInTime) {
  struct Case {
    const char* name;
    const char* script;
    PasstError expected;
    int timeLimitMs;  // generous where the stand-in must get to run first
  };
  const Case cases[] = {
      {"never answers", "exec sleep 30", PasstError::noAnswer, 300},
      {"reads and never answers", "exec cat <&3 >/dev/null", PasstError::noAnswer, 300},
      {"closes its socket", "exec 3>&-; exec sleep 30", PasstError::startFailed, 5000},
      {"ends at once", "exit 3", PasstError::exited, 5000},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path program = dir / "passt";
    fs::path pidFile = dir / "pid";
    fs::remove(pidFile);
    ASSERT_TRUE(writeFileAtomically(program, "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\n" + c.script + "\n").ok());
    fs::permissions(program, fs::perms::owner_all);
    PasstOptions o = options();
    o.program = program.string();
    o.startTimeout = std::chrono::milliseconds(c.timeLimitMs);
    auto uplink = PasstUplink::start(o);
    ASSERT_FALSE(uplink.ok());
    EXPECT_EQ(uplink.error().error, c.expected) << uplink.error().description();
    EXPECT_NE(uplink.error().description().find("for guest 192.168.65.2"), std::string::npos)
        << uplink.error().description();
    // A stand-in slow to start may not have written its pid; it is gone all the same.
    if (auto pid = readFile(pidFile); pid && !pid->empty()) {
      EXPECT_NE(::kill(std::stoi(*pid), 0), 0) << "the stand-in still runs";
    }
  }
}

// passt's own lines (as run by root it warns, and without a system logger it
// says so for every line) go to its log, not to this process's terminal; a
// start that fails quotes them, and the log goes with the uplink.
TEST(PasstUplink, KeepsItsOutputOffTheTerminalAndQuotesItWhenTheStartFails) {
  testing::TempDir dir;
  fs::path program = dir / "passt";
  ASSERT_TRUE(writeFileAtomically(program, "#!/bin/sh\necho 'Failed to send 47 bytes to syslog' >&2\n"
                                           "echo \"Don't run as root. Changing to nobody...\"\nexit 1\n")
                  .ok());
  fs::permissions(program, fs::perms::owner_all);
  // A runtime folder of its own: tests run beside this one keep their
  // uplinks' logs in the shared one.
  const std::string sharedRuntime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  fs::create_directories(dir / "runtime");
  ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  struct Restore {
    std::string value;
    ~Restore() { value.empty() ? ::unsetenv("XDG_RUNTIME_DIR") : ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1); }
  } restore{sharedRuntime};
  auto logs = [] {
    std::size_t count = 0;
    std::error_code ec;
    if (auto runtime = runtimeDirectory()) {
      for (const auto& entry : fs::directory_iterator(*runtime, ec))
        count += entry.path().filename().string().rfind("passt-", 0) == 0;
    }
    return count;
  };
  const std::size_t before = logs();

  // This process's standard output and error go to files while passt starts.
  fflush(stdout);
  fflush(stderr);
  UniqueFd savedOut(::dup(1)), savedErr(::dup(2));
  UniqueFd terminal(::open((dir / "terminal").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(savedOut && savedErr && terminal);
  ::dup2(terminal.get(), 1);
  ::dup2(terminal.get(), 2);
  PasstOptions o = options();
  o.program = program.string();
  auto uplink = PasstUplink::start(o);
  ::dup2(savedOut.get(), 1);
  ::dup2(savedErr.get(), 2);

  ASSERT_FALSE(uplink.ok());
  EXPECT_EQ(uplink.error().error, PasstError::exited);
  EXPECT_NE(uplink.error().description().find("passt said: Failed to send 47 bytes to syslog\nDon't run as root."),
            std::string::npos)
      << uplink.error().description();
  EXPECT_EQ(readFile(dir / "terminal").valueOr("?"), "");
  EXPECT_EQ(logs(), before) << "the log outlived the uplink";
}

// A frame sent into the uplink reaches passt through its length framing and
// passt's answer comes back whole. ARP for the gateway is answered by passt
// itself, so nothing leaves the machine.
TEST(PasstUplink, ExchangesFramesWithARealPasstThroughItsFraming) {
  auto uplink = PasstUplink::start(options());
  if (!uplink.ok()) GTEST_SKIP() << "passt cannot run here: " << uplink.error().description();

  const std::uint8_t guestMAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
  Bytes arp(42, 0);
  std::memset(arp.data(), 0xff, 6);
  std::memcpy(arp.data() + 6, guestMAC, 6);
  const std::uint8_t body[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  std::memcpy(arp.data() + 12, body, sizeof body);
  std::memcpy(arp.data() + 22, guestMAC, 6);
  const std::uint8_t senderIP[4] = {192, 168, 65, 2}, targetIP[4] = {192, 168, 65, 1};
  std::memcpy(arp.data() + 28, senderIP, 4);
  std::memcpy(arp.data() + 38, targetIP, 4);
  ASSERT_TRUE((*uplink)->send(arp).ok());

  Bytes buffer((*uplink)->maxFrameSize());
  auto got = (*uplink)->receive(buffer);
  ASSERT_TRUE(got.ok()) << got.error().description();
  buffer.resize(*got);
  ASSERT_GE(buffer.size(), 42u);
  EXPECT_TRUE(std::equal(guestMAC, guestMAC + 6, buffer.begin()));    // to us
  EXPECT_EQ(buffer[12], 0x08);                                        // ARP
  EXPECT_EQ(buffer[13], 0x06);
  EXPECT_EQ(buffer[21], 0x02);                                        // reply
  EXPECT_TRUE(std::equal(targetIP, targetIP + 4, buffer.begin() + 28));  // for the gateway
  EXPECT_TRUE(std::equal(senderIP, senderIP + 4, buffer.begin() + 38));  // to the guest
}

// Destroying the uplink must not leave a passt process behind.
TEST(PasstUplink, StopsItsProcessWhenDestroyed) {
  auto uplink = PasstUplink::start(options());
  if (!uplink.ok()) GTEST_SKIP() << "passt cannot run here: " << uplink.error().description();
  pid_t pid = (*uplink)->pid();
  uplink.value().reset();
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace halcyte
