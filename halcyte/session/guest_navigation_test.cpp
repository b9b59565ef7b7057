// The console line that opens a URL in the guest browser: parsed back by
// /bin/sh -c twice (the console shell, then su's shell), the URL stays one
// argument; a URL that could act on the console's line discipline is
// refused and nothing is typed.

#include "halcyte/session/guest_navigation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdio>
#include <unistd.h>

#include "Platform/core/descriptor_io.h"
#include "Platform/core/log.h"
#include "SandboxEngine/vm/warm_vm.h"
#include "halcyte/session/native_chrome_test_support.h"

namespace halcyte {
namespace {

// What `/bin/sh -c script` prints.
std::string shellOutput(const std::string& script) {
  int out[2];
  if (::pipe(out) != 0) return "<pipe failed>";
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

// The arguments the guest browser would get from `line`, one a line: the
// console shell runs su (which gets the command as its third argument), and
// su's shell runs the browser (here a script that prints its arguments).
std::string browserArguments(const std::string& line) {
  static testing::TempDir bin;
  static const bool installed = [] {
    std::string path = (bin / "chromium-browser").string();
    std::FILE* script = std::fopen(path.c_str(), "w");
    std::fputs("#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n", script);
    std::fclose(script);
    return ::chmod(path.c_str(), 0755) == 0;
  }();
  EXPECT_TRUE(installed);
  std::string command = shellOutput("su() { printf '%s' \"$3\"; }\n" + line + "\nwait");
  return shellOutput("PATH=" + bin.path().string() + ":$PATH\n" + command);
}

TEST(GuestNavigation, TheURLStaysOneArgumentThroughBothShells) {
  const std::string urls[] = {
      "https://example.com/",
      "https://example.com/it's?q='quoted'",
      "https://example.com/?a=$(touch%20x)&b=`id`;c|d>e<f",
      "https://example.com/'\\''\"\\\\",
  };
  for (const auto& url : urls) {
    auto line = guestBrowserLaunchLine(url, std::nullopt);
    ASSERT_TRUE(line) << url;
    EXPECT_TRUE(line->starts_with("su chrome -c ")) << *line;
    EXPECT_TRUE(line->ends_with(" &")) << *line;
    EXPECT_EQ(browserArguments(*line), "<" + url + ">\n") << *line;
  }
}

TEST(GuestNavigation, APersistentProfilePassesItsDataFolderFirst) {
  UUID id = UUID::random();
  auto line = guestBrowserLaunchLine("https://example.com/a'b", id);
  ASSERT_TRUE(line);
  EXPECT_EQ(browserArguments(*line), "<--user-data-dir=/home/chrome/." + id.string() + ">\n<https://example.com/a'b>\n");
  EXPECT_EQ(guestBrowserLaunchLine("https://example.com/", std::nullopt)->find("--user-data-dir"), std::string::npos);
}

TEST(GuestNavigation, OnlyAnAbsoluteURLOfPrintableASCIIIsTyped) {
  const std::string refused[] = {
      "",
      "https://example.com/\x03",
      "https://example.com/\nreboot",
      "https://example.com/\x15x",
      "https://example.com/\x7f",
      "https://example.com/a b",
      "https://b\xc3\xbc" "cher.example/",
      "example.com/relative",
  };
  for (const auto& url : refused) EXPECT_FALSE(guestBrowserLaunchLine(url, std::nullopt)) << url;
  EXPECT_TRUE(isConsoleSafeURL("https://xn--bcher-kva.example/%C3%BC"));
}

// The line a reader of a canonical-mode terminal (the guest's console
// shell) gets for `line` followed by a line feed.
std::string throughCanonicalTerminal(const std::string& line) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return "<no pty>";
  UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios mode{};
  if (!terminal || ::tcgetattr(terminal.get(), &mode) != 0) return "<no pty>";
  mode.c_lflag |= ICANON;
  mode.c_lflag &= ~tcflag_t(ECHO);
  ::tcsetattr(terminal.get(), TCSANOW, &mode);
  if (!writeAll(master.get(), line + "\n")) return "<write failed>";
  pollfd ready{terminal.get(), POLLIN, 0};
  if (::poll(&ready, 1, 5000) != 1) return "<no line>";
  std::string got(2 * ConsolePipes::kMaxLineBytes, '\0');
  ssize_t n = ::read(terminal.get(), got.data(), got.size());
  got.resize(n > 0 ? std::size_t(n) : 0);
  return got;
}

// A line of the console's limit reaches the shell whole; one byte more loses
// bytes while its line feed still ends the line. The launch line of an
// address that fits is typed and arrives whole; a longer address is refused
// with an alert, and nothing is typed that could leave the shell inside an
// open quote.
TEST(GuestNavigation, EveryTypedLineFitsTheConsolesLine) {
  const std::string limit(ConsolePipes::kMaxLineBytes, 'x');
  EXPECT_EQ(throughCanonicalTerminal(limit), limit + "\n");
  EXPECT_NE(throughCanonicalTerminal(limit + "y"), limit + "y\n");

  const std::string base = "https://login.example/cb?state=";
  const std::size_t overhead = guestBrowserLaunchLine(base, std::nullopt)->size() - base.size();
  const std::string fits = base + std::string(ConsolePipes::kMaxLineBytes - overhead - base.size(), 'a');
  auto line = guestBrowserLaunchLine(fits, std::nullopt);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), ConsolePipes::kMaxLineBytes);
  EXPECT_EQ(throughCanonicalTerminal(*line), *line + "\n");
  EXPECT_EQ(browserArguments(*line), "<" + fits + ">\n");
  EXPECT_FALSE(guestBrowserLaunchLine(fits + "a", std::nullopt));

  testing::ChromeSessionFixture fixture;
  auto session = fixture.make();
  LogCapture log;
  fixture.alerts.answer(0);
  session->navigateTo(fits + std::string(5000, 'a'));
  EXPECT_EQ(fixture.typed(), "");
  EXPECT_TRUE(log.contains("[URL] navigateTo: refused an address of"));
  ASSERT_EQ(fixture.alerts.shown().size(), 1u);
  EXPECT_EQ(fixture.alerts.shown()[0].alert.messageText, "Cannot open this address");
  session->navigateTo(fits);
  EXPECT_EQ(fixture.typed(), *line + "\n");
}

TEST(GuestNavigation, TheSessionTypesTheLineAndRefusesUnsafeURLsWithoutTypingAnything) {
  testing::ChromeSessionFixture fixture;
  auto session = fixture.make(testing::ChromeSessionFixture::profile("Work", true, true));
  LogCapture log;
  session->navigateTo("https://example.com/\x03\nrm -rf ~");
  session->navigateTo("https://b\xc3\xbc" "cher.example/");
  EXPECT_EQ(fixture.typed(), "");
  EXPECT_TRUE(log.contains("[URL] navigateTo: refused"));
  EXPECT_FALSE(log.contains("rm -rf"));

  session->navigateTo("https://example.com/x");
  std::string typed = fixture.typed();
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(typed.back(), '\n');
  EXPECT_EQ(browserArguments(typed.substr(0, typed.size() - 1)),
            "<--user-data-dir=/home/chrome/." + session->profile()->id().string() + ">\n<https://example.com/x>\n");
  EXPECT_TRUE(log.contains("[URL] navigateTo: opening https://example.com/x\n"));

  session->forgetWarmVM();
  session->navigateTo("https://example.com/y");
  EXPECT_TRUE(log.contains("[URL] navigateTo: no warmVM\n"));
}

}  // namespace
}  // namespace halcyte
