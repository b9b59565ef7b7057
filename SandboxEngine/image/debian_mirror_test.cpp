/*
 * Checks the choice of a Debian mirror at two levels. The first test feeds source texts in both
 * formats straight to the parser and then tries single URLs against the validity check. The second
 * builds an apt directory in a temporary folder and resolves against it while files are removed
 * and the environment variable changes, so its steps depend on their order.
 */
#include "SandboxEngine/image/debian_mirror.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "SandboxEngine/base/sandbox_error.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

TEST(DebianMirror, TheReleasesArchiveOfEitherSourcesFormat) {
  struct Case {
    const char* name;
    bool deb822;
    const char* text;
    std::optional<std::string> mirror;
  } cases[] = {
      {"one line with options", false,
       "# deb http://old.test/debian bookworm main\n"
       "deb-src http://src.test/debian bookworm main\n"
       "deb [arch=amd64 signed-by=/k.gpg] http://a.test/debian bookworm main contrib\n",
       "http://a.test/debian"},
      {"other suites only", false,
       "deb http://a.test/debian-security bookworm-security main\ndeb http://a.test/debian trixie main\n",
       std::nullopt},
      {"a URL that could not be typed safely", false, "deb http://a.test/de'bian bookworm main\n", std::nullopt},
      {"deb822, the matching stanza", true,
       "Types: deb\nURIs: http://sec.test/debian-security\nSuites: bookworm-security\n\n"
       "Types: deb deb-src\nURIs: https://b.test/debian http://c.test/debian\nSuites: bookworm bookworm-updates\n"
       "Components: main\n",
       "https://b.test/debian"},
      {"deb822, disabled or source only", true,
       "Types: deb\nURIs: http://off.test/debian\nSuites: bookworm\nEnabled: no\n\n"
       "Types: deb-src\nURIs: http://src.test/debian\nSuites: bookworm\n",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DebianMirror::fromSourcesFile(c.text, c.deb822, "bookworm"), c.mirror) << c.name;

  for (const char* url : {"http://a.test/debian", "https://a.test:8443/~u/debian+x"})
    EXPECT_TRUE(DebianMirror::isValid(url)) << url;
  // Each URL breaks one rule: wrong scheme, nothing after the scheme, no host, shell characters, a
  // space, and a scheme without slashes.
  for (const char* url : {"ftp://a.test/debian", "http://", "http:///debian", "http://a.test/$(reboot)",
                          "http://a.test/ debian", "file:/debian"})
    EXPECT_FALSE(DebianMirror::isValid(url)) << url;
}

TEST(DebianMirror, TheEnvironmentFirstThenTheAptFilesInOrder) {
  testing::TempDir apt;
  fs::create_directories(apt / "sources.list.d");
  // A file holding only a comment yields no mirror, so the search must move on to the directory.
  std::ofstream(apt / "sources.list") << "# moved to sources.list.d\n";
  std::ofstream(apt / "sources.list.d" / "b.sources") << "Types: deb\nURIs: http://b.test/debian\nSuites: bookworm\n";
  std::ofstream(apt / "sources.list.d" / "a.list") << "deb http://a.test/debian bookworm main\n";
  // Its extension is ".save", so it must be ignored even though its name sorts first.
  std::ofstream(apt / "sources.list.d" / "0.list.save") << "deb http://saved.test/debian bookworm main\n";

  ::unsetenv(DebianMirror::environmentVariable);
  // b.sources was written first, yet a.list wins by name.
  EXPECT_EQ(DebianMirror::resolve(apt.path(), "bookworm"), "http://a.test/debian");
  fs::remove(apt / "sources.list.d" / "a.list");
  EXPECT_EQ(DebianMirror::resolve(apt.path(), "bookworm"), "http://b.test/debian");
  // A missing apt directory means no mirror, not an exception.
  EXPECT_EQ(DebianMirror::resolve(apt / "missing", "bookworm"), std::nullopt);

  ::setenv(DebianMirror::environmentVariable, "http://mine.test/debian", 1);
  // b.sources still matches here, so this shows that the environment takes precedence.
  EXPECT_EQ(DebianMirror::resolve(apt.path(), "bookworm"), "http://mine.test/debian");
  ::setenv(DebianMirror::environmentVariable, "http://mine.test/debian; reboot", 1);
  // A bad value must throw rather than fall back to b.sources, which would hide the user's
  // mistake.
  EXPECT_THROW(DebianMirror::resolve(apt.path(), "bookworm"), SandboxError);
  ::unsetenv(DebianMirror::environmentVariable);
}

}  // namespace
}  // namespace halcyte
