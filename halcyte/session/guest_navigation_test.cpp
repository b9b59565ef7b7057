// The console line that opens a URL in the guest browser: parsed back by
// /bin/sh -c twice (the console shell, then su's shell), the URL stays one
// argument; a URL that could act on the console's line discipline is
// refused and nothing is typed.

#include "halcyte/session/guest_navigation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <unistd.h>

#include "Platform/core/log.h"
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
