/*
 * Pins the exact wording of the errors, the network failure check and the shell quoting. Wording
 * and quoting examples are compared with literal strings, while the random round trips run /bin/sh
 * and compare its output with the input, two processes per round.
 */
#include "SandboxEngine/base/sandbox_error.h"

#include <gtest/gtest.h>

#include <random>

#include "Platform/core/subprocess.h"
#include "SandboxEngine/base/shell_escape.h"

namespace halcyte {
namespace {

TEST(SandboxError, DescriptionsAreTheUserFacingTexts) {
  struct Case {
    SandboxError error;
    const char* text;
  } cases[] = {
      {SandboxError::corruptMetadata("bad model"), "Base image metadata is corrupt: bad model"},
      {SandboxError::downloadFailed("404"), "Failed to download macOS restore image: 404"},
      {SandboxError::diskCreationFailed("x"), "Failed to create disk image: x"},
      {SandboxError::cloneFailed("y"), "Failed to create ephemeral disk clone: y"},
      {SandboxError::vmStartFailed(""), "Failed to start virtual machine: "},
      {SandboxError::diskFull(512, "/data"),
       "Not enough free disk space at /data (512 MB available). Free up space and try again."},
      {SandboxError::unsupportedHardware(),
       "This computer does not support macOS virtualization. Apple Silicon is required."},
      {SandboxError::baseImageNotFound(), "No base image found. Run 'halcyte init' first to create one."},
      {SandboxError::networkFilterFailed(),
       "Couldn't set up networking. Check your network connection and try again."},
      {SandboxError::macPoolExhausted(), "Too many browser sessions. Close some windows and try again."},
  };
  // what() returns the copy stored at construction, so it is compared separately from the freshly
  // formatted text.
  for (auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

TEST(SandboxError, OnlyNetworkFilterFailureIsANetworkFailure) {
  auto filter = SandboxError::networkFilterFailed();
  auto pool = SandboxError::macPoolExhausted();
  // Its message equals the name of the case, yet the result is false: type and code decide, not
  // the text.
  std::runtime_error other("networkFilterFailed");
  EXPECT_TRUE(SandboxError::isNetworkFailure(&filter));
  EXPECT_FALSE(SandboxError::isNetworkFailure(&pool));
  EXPECT_FALSE(SandboxError::isNetworkFailure(&other));
  EXPECT_FALSE(SandboxError::isNetworkFailure(nullptr));
}

TEST(ShellEscape, QuotesAsOneWord) {
  EXPECT_EQ(shellEscape("abc"), "'abc'");
  EXPECT_EQ(shellEscape("it's"), "'it'\\''s'");
  EXPECT_EQ(shellEscape(""), "''");
  // A lone quote becomes an empty pair, an escaped quote and another empty pair.
  EXPECT_EQ(shellEscape("'"), "''\\'''");
}

// Whatever the text, a shell that evaluates the quoted word gets the text
// back, and quoting twice survives two evaluations.
TEST(ShellEscape, RoundTripsRandomTextThroughTheShell) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20261215);
  const std::string alphabet = std::string("ab '\"\\$`!*?;&|<>(){}[]#~\n\t=%") + "\xC3\xA9\xE2\x82\xAC";
  for (int round = 0; round < 40; ++round) {
    std::string text;
    int length = int(random() % 24);
    // Picks single bytes, so the multibyte characters ending the alphabet can be split into
    // invalid UTF-8, which must also come back unchanged.
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    // With %s the text is an argument, not the format, so its own % and backslashes print
    // literally.
    auto once = runSubprocess({"/bin/sh", "-c", "printf %s " + shellEscape(text)});
    ASSERT_TRUE(once);
    EXPECT_EQ(once->standardOutput, text);
    // The outer shell strips one layer of quotes, then eval parses what is left again.
    auto twice = runSubprocess({"/bin/sh", "-c", "eval printf %s " + shellEscape(shellEscape(text))});
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->standardOutput, text);
  }
}

}  // namespace
}  // namespace halcyte
