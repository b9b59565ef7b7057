// The three commands' options and validation: each rule's edges, in the
// order the rules are tested (an earlier broken rule hides a later one), the
// parser's own refusals, and the help texts that the options carry.

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "halcyte/commands/command_exit.h"
#include "halcyte/gpu-commands/gpu_browser.h"
#include "halcyte/gpu-commands/gpu_demo.h"
#include "halcyte/gpu-commands/multi_gpu_browser.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

// The validation message for `arguments`, "" when they pass, or "parse: ..." when the parser refuses them.
template <class Command>
std::string outcome(std::vector<std::string> arguments) {
  // A fresh parser and options object serve each call, so no value set by one case can leak into
  // the next.
  CLI::App app;
  auto options = Command::addOptions(app);
  // CLI11's parse on a vector takes the arguments last first, because it pops them from the back:
  // {"--seconds", "0"} must go in as {"0", "--seconds"}. Without the reversal a value would be
  // read before the option it belongs to.
  std::reverse(arguments.begin(), arguments.end());
  try {
    app.parse(arguments);
  } catch (const CLI::ParseError& error) {
    // The prefix keeps the two kinds of refusal apart, so a case that expects a bare validation
    // message fails if the parser was the one to object.
    return std::string("parse: ") + error.what();
  }
  try {
    // Reached only when parsing succeeded. The parser has by then written the values into
    // `options`, which validation reads.
    Command::validate(*options);
  } catch (const CommandValidationError& error) {
    return error.what();
  }
  return "";
}

// One row of a table: the arguments in command-line order, and the exact outcome expected, where
// "" means they pass. Messages are compared whole, so a change of wording in a command fails its
// rows here.
struct ValidationCase {
  std::vector<std::string> arguments;
  std::string expected;
};

TEST(GPUBrowserOptions, EachRuleInOrderWithItsEdges) {
  testing::TempDir dir;
  const std::string existing = (dir / "existing").string();
  std::filesystem::create_directories(existing);
  // A symbolic link whose target does not exist. A check that follows links would see nothing
  // there, so this row shows that the link itself already counts as taken.
  const std::string dangling = (dir / "dangling").string();
  std::filesystem::create_symlink(dir / "nowhere", dangling);
  // Only the name is made, no directory, so this is the path that the output option must accept.
  const std::string fresh = (dir / "fresh").string();

  // These four messages are each expected by more than one row. The others stand in their rows.
  const std::string fit = "Initial window count must fit the shared scanout capacity";
  const std::string liquid = "Liquid tab check needs native shared windows, one initial window, two scanouts and 60 seconds";
  const std::string input = "Shared input check requires native Chrome, two shared native windows and at least 60 seconds";
  const std::string menu = "Shared menu check requires at least three scanouts and 40 seconds";
  // An option that a row leaves out has its default, and some rows depend on that. With 120
  // seconds by default, the menu row with two scanouts can fail only on its scanouts. With a check
  // timeout of 30 by default, the row with 29 seconds also lowers the timeout to 10, since 30 is
  // more than 29 and "Invalid check timeout" would otherwise speak first.
  const ValidationCase cases[] = {
      {{}, ""},
      {{"--shared-native-windows", "--shared-scanouts", "0"}, fit},
      {{"--shared-native-windows", "--shared-native-window-count", "3", "--shared-scanouts", "2"}, fit},
      {{"--shared-native-windows", "--shared-native-window-count", "0", "--shared-scanouts", "2"}, fit},
      {{"--shared-native-windows", "--shared-scanouts", "2"}, ""},
      {{"--shared-quit-check"}, "Shared quit check requires native shared windows"},
      {{"--history-completion-check", "--shared-native-windows", "--shared-scanouts", "2", "--native-chrome",
        "--seconds", "59"},
       "History completion check requires shared native chrome and 60 seconds"},
      {{"--history-completion-check", "--shared-native-windows", "--shared-scanouts", "2", "--native-chrome",
        "--seconds", "60"},
       ""},
      // The default window count 2 fails the tear-off check; one window passes.
      {{"--liquid-tab-detach-check", "--shared-native-windows", "--native-chrome", "--shared-scanouts", "2",
        "--seconds", "60"},
       liquid},
      {{"--liquid-tab-detach-check", "--shared-native-windows", "--native-chrome", "--shared-scanouts", "2",
        "--shared-native-window-count", "1", "--seconds", "60"},
       ""},
      {{"--shared-menu-root-close-check", "--seconds", "60"},
       "Root-close menu check requires menu check and at least 60 seconds"},
      {{"--shared-menu-check", "--shared-native-windows", "--shared-scanouts", "2"}, menu},
      {{"--shared-menu-check", "--shared-native-windows", "--shared-scanouts", "3", "--seconds", "39"}, menu},
      {{"--shared-menu-check", "--shared-native-windows", "--shared-scanouts", "3", "--seconds", "40"}, ""},
      // Three scanouts fail the input check although its message speaks of two windows.
      {{"--shared-input-check", "--shared-native-windows", "--native-chrome", "--shared-scanouts", "3"}, input},
      {{"--shared-input-check", "--shared-native-windows", "--native-chrome", "--shared-scanouts", "2",
        "--seconds", "60"},
       ""},
      {{"--shared-ime-check"}, "IME check requires shared input check"},
      {{"--shared-lifecycle-check", "--shared-input-check", "--shared-native-windows", "--native-chrome",
        "--shared-scanouts", "2", "--seconds", "89"},
       "Lifecycle check requires shared input check and at least 90 seconds"},
      {{"--shared-scanouts", "17"}, "Scanouts must be 1 through 16"},
      {{"--shared-scanouts", "0"}, "Scanouts must be 1 through 16"},
      {{"--shared-scanouts", "16"}, ""},
      {{"--display-scale", "3"}, "Invalid display scale"},
      {{"--display-scale", "1"}, ""},
      {{"--resize-width", "63"}, "Invalid resize dimensions"},
      {{"--resize-width", "4096", "--resize-height", "64"}, ""},
      {{"--resize-height", "4097"}, "Invalid resize dimensions"},
      {{"--simultaneous-vms", "5"}, "Simultaneous VMs must be between 1 and 4"},
      {{"--simultaneous-vms", "0"}, "Simultaneous VMs must be between 1 and 4"},
      {{"--seconds", "0"}, "Invalid duration"},
      {{"--seconds", "3601", "--check-timeout", "1"}, "Invalid duration"},
      {{"--seconds", "30", "--check-timeout", "31"}, "Invalid check timeout"},
      {{"--check-timeout", "0"}, "Invalid check timeout"},
      {{"--seconds", "30", "--check-timeout", "30"}, ""},
      {{"--save-updated-image", existing}, "Updated image output must be a new directory"},
      {{"--save-updated-image", dangling}, "Updated image output must be a new directory"},
      {{"--save-updated-image", fresh}, ""},
      {{"--require-gpu-check", "--seconds", "30"}, "GPU acceptance requires a guest probe and at least 30 seconds"},
      {{"--require-gpu-check", "--guest-probe", "p.py", "--seconds", "29", "--check-timeout", "10"},
       "GPU acceptance requires a guest probe and at least 30 seconds"},
      {{"--require-gpu-check", "--guest-probe", "p.py", "--seconds", "30"}, ""},
      // The first broken rule speaks, not a later one.
      {{"--shared-quit-check", "--display-scale", "5"}, "Shared quit check requires native shared windows"},
  };
  for (const auto& c : cases) {
    auto arguments = c.arguments;
    // The storage directory is a required option, so it is put before each row's own arguments.
    // Without it the parser would refuse every row before its rule was tested.
    arguments.insert(arguments.begin(), {"--storage-dir", dir.path().string()});
    // The row's arguments are printed on a mismatch, because the loop gives no other sign of which
    // row failed.
    EXPECT_EQ(outcome<GPUBrowser>(arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
  // With no arguments at all the parser refuses. The text is searched for and not compared, since
  // "parse: " stands in front of it.
  EXPECT_NE(outcome<GPUBrowser>({}).find("--storage-dir is required"), std::string::npos);
}

TEST(GPUBrowserOptions, DefaultsAndHelpTexts) {
  CLI::App app;
  auto options = GPUBrowser::addOptions(app);
  // The vector is already in the parser's reversed order, value before option. Only the required
  // option is given, so every field checked below still has its default.
  app.parse(std::vector<std::string>{"/s", "--storage-dir"});
  EXPECT_EQ(options->seconds, 120);
  EXPECT_EQ(options->displayScale, 2);
  EXPECT_EQ(options->sharedNativeWindowCount, 2);
  EXPECT_EQ(options->checkTimeout, 30);
  EXPECT_EQ(options->url, "chrome://gpu");
  EXPECT_EQ(options->resizeWidth, 800);
  EXPECT_FALSE(options->stressVcpus);
  // An option added to or removed from the command changes this total, so the number has to be
  // updated along with it.
  EXPECT_EQ(app.get_options().size(), 43u);  // 42 and --help
  std::size_t described = 0;
  // The negation gives true or false, which adds 1 for an option with a help text and 0 for one
  // without.
  for (const auto* option : app.get_options()) described += !option->get_description().empty();
  EXPECT_EQ(described, 7u);  // six and --help
  // The apostrophe in the expected text is the typographic one, so a plain ASCII apostrophe in the
  // option's description would fail here.
  EXPECT_EQ(app.get_option("--apple-virtio-gpu")->get_description(),
            "Benchmark QEMU’s own virtio GPU device, without the GPU renderer.");
}

// Both bounds are included: 1 and 3600 pass, while 0 and 3601 are refused. The value -1 still
// parses as a number, so its refusal comes from validation and not from the parser.
TEST(GPUDemoOptions, SecondsEdges) {
  const std::string refused = "seconds must be between 1 and 3600";
  const ValidationCase cases[] = {
      {{}, ""},
      {{"--seconds", "1"}, ""},
      {{"--seconds", "3600", "--headless"}, ""},
      {{"--seconds", "0"}, refused},
      {{"--seconds", "-1"}, refused},
      {{"--seconds", "3601"}, refused},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<GPUDemo>(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  // "ten" is not a number, so the parser refuses it before validation runs. Comparing rfind at
  // position 0 with 0 asks whether the text starts with the prefix, and leaves the parser's own
  // wording open.
  EXPECT_EQ(outcome<GPUDemo>({"--seconds", "ten"}).rfind("parse: ", 0), 0u);
}

// Zero seconds is valid here and is the default, unlike in the single-browser command. The row
// with -1 seconds and one GPU breaks two rules and expects the duration message, which fixes that
// the duration is judged before the counts.
TEST(MultiGPUBrowserOptions, EachRuleInOrderWithItsEdges) {
  const std::string duration = "Duration must be 0 (interactive) through 3600 seconds";
  // One message covers both the GPU count and the memory, so the four rows that expect it differ
  // only in which bound they cross: 1 and 17 GPUs, or 3 and 33 GiB.
  const std::string counts = "GPU count must be 2 through 16; memory must be 4 through 32 GiB";
  const std::string acceptance = "GPU acceptance needs a guest probe and at least 30 seconds";
  const ValidationCase cases[] = {
      {{}, ""},
      {{"--seconds", "3600", "--gpu-count", "16", "--memory-gb", "32"}, ""},
      {{"--seconds", "3601"}, duration},
      {{"--seconds", "-1", "--gpu-count", "1"}, duration},
      {{"--gpu-count", "1"}, counts},
      {{"--gpu-count", "17"}, counts},
      {{"--memory-gb", "3"}, counts},
      {{"--memory-gb", "33"}, counts},
      {{"--require-gpu-check", "--seconds", "30"}, acceptance},
      {{"--require-gpu-check", "--guest-probe", "p.py"}, acceptance},  // 0 is below 30
      {{"--require-gpu-check", "--guest-probe", "p.py", "--seconds", "29"}, acceptance},
      {{"--require-gpu-check", "--guest-probe", "p.py", "--seconds", "30"}, ""},
  };
  for (const auto& c : cases) {
    auto arguments = c.arguments;
    // As in the single-browser test, the required option goes in first so that each row reaches
    // the rule it is about.
    arguments.insert(arguments.begin(), {"--storage-dir", "/s"});
    EXPECT_EQ(outcome<MultiGPUBrowser>(arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
  // Leaving the storage directory out is refused for this command too, with the parser's text
  // found somewhere after the prefix.
  EXPECT_NE(outcome<MultiGPUBrowser>({}).find("--storage-dir is required"), std::string::npos);
}

}  // namespace
}  // namespace halcyte
