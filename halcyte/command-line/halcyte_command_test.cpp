// The halcyte executable as scripts see it: help order, the hidden command,
// the exit status of each outcome, the argument filter and the renderer
// hand-off. Each case runs the real binary without a display, so a command
// that created a QApplication would abort instead of answering.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/core/subprocess.h"
#include "halcyte/command-line/halcyte_command.h"
#include "testing/built_paths.h"
#include "testing/pool_test_support.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// `environment`: extra NAME=value settings of the process.
Run halcyteWith(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
  // No display: QT_QPA_PLATFORM and DISPLAY empty, so only `launch` can need one.
  std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(built::kHalcyteExecutable);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto output = runSubprocess(argv, {}, std::chrono::seconds(30));
  EXPECT_TRUE(output.ok());
  if (!output.ok()) return {};
  EXPECT_TRUE(output->status.exited()) << output->status.description();
  return {output->status.exitCode, output->standardOutput, output->standardError};
}

TEST(HalcyteCommand, HelpListsTheSubcommandsInOrderWithoutTheHiddenOne) {
  auto run = halcyteWith({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(HalcyteCommand::abstract), std::string::npos) << run.out;
  std::size_t previous = 0;
  for (const auto& command : HalcyteCommand::subcommands()) {
    auto at = run.out.find("\n  " + command.name + " ");
    if (command.hidden) {
      EXPECT_EQ(at, std::string::npos) << command.name << " is hidden";
      continue;
    }
    ASSERT_NE(at, std::string::npos) << command.name << " missing from\n" << run.out;
    EXPECT_GT(at, previous) << command.name << " out of order";
    EXPECT_NE(run.out.find(command.abstract.substr(0, 40), at), std::string::npos) << command.name;
    previous = at;
  }
  auto names = HalcyteCommand::subcommands();
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names.front().name, "launch");
  EXPECT_EQ(names[10].name, "build-provisioner");
  EXPECT_TRUE(names[10].hidden);
}

// One row per outcome of the exit-status table.
TEST(HalcyteCommand, EndsWithTheStatusOfEachOutcome) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    const char* inOut;  // expected on standard output ("" for none)
    const char* inErr;  // expected on standard error ("" for none)
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "Subcommands:", ""},
      {"a subcommand's help", {"init", "--help"}, 0, "Create the base image", ""},
      {"the hidden command parses when named", {"build-provisioner"}, 64, "", "--output is required"},
      {"an explicit failure prints nothing further", {"setup"}, 1, "halcyte setup is not supported on Linux", ""},
      {"a missing positional argument", {"enroll"}, 64, "", "code is required"},
      {"any other error is labelled (no arguments: launch, here without a display)", {}, 1, "", "Error: No display"},
      {"an unknown subcommand", {"bogus"}, 64, "", "bogus"},
      {"an unknown option", {"--bogus"}, 64, "", "--bogus"},
      {"an unknown option of a subcommand", {"init", "--bogus"}, 64, "", "--bogus"},
      {"two subcommands", {"init", "run"}, 64, "", "run"},
      {"unexpected arguments, in the order typed", {"setup", "one", "--two", "three"}, 64, "",
       "The following arguments were not expected: one --two three"},
      {"the renderer's word later on", {"init", "__shot-ui"}, 64, "", "__shot-ui"},
      {"the renderer's word in another case", {"__SHOT-UI"}, 64, "", "__SHOT-UI"},
      {"a lower-case look-alike reaches the parser", {"-applefoo", "init"}, 64, "", "-applefoo"},
      {"a pair before the command is dropped", {"-AppleLanguages", "(en)", "setup"}, 1, "not supported on Linux", ""},
      {"a trailing one goes alone", {"setup", "-AppleX"}, 1, "halcyte setup is not supported on Linux", ""},
      {"two in a row, then the command", {"-AppleA", "-AppleB", "gpu-demo", "--seconds", "0"}, 64, "",
       "seconds must be between 1 and 3600"},
  };
  for (const auto& c : cases) {
    auto run = halcyteWith(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.what << "\nout: " << run.out << "\nerr: " << run.err;
    if (*c.inOut) {
      EXPECT_NE(run.out.find(c.inOut), std::string::npos) << c.what << "\nout: " << run.out;
    }
    if (*c.inErr) {
      EXPECT_NE(run.err.find(c.inErr), std::string::npos) << c.what << "\nerr: " << run.err;
    } else if (c.status == 1) {
      EXPECT_EQ(run.err, "") << c.what << ": an explicit failure adds nothing";
    }
    if (c.status == 64) {
      EXPECT_NE(run.err.find("Usage:"), std::string::npos) << c.what << "\nerr: " << run.err;
    }
  }
}

// Commands other than `launch` never open the display, so they also run on a
// host where it is unreachable: each ends with its own failure or usage
// status, never with the window system's abort. The data and settings
// folders are a scratch directory, so nothing reaches the user's.
TEST(HalcyteCommand, HeadlessCommandsNeverStartTheWindowSystem) {
  testing::TempDir home;
  auto argv = std::vector<std::string>{"env",
                                       "DISPLAY=:9876",
                                       "QT_QPA_PLATFORM=xcb",
                                       "HOME=" + home.path().string(),
                                       "XDG_DATA_HOME=" + (home / "data").string(),
                                       "XDG_CONFIG_HOME=" + (home / "config").string(),
                                       built::kHalcyteExecutable};
  for (const auto& command : HalcyteCommand::subcommands()) {
    if (command.name == "launch") continue;
    auto args = argv;
    args.push_back(command.name);
    // The demonstration opens its window by design; headless it needs no display.
    if (command.name == "gpu-demo") args.push_back("--headless");
    auto output = runSubprocess(args, {}, std::chrono::seconds(30));
    ASSERT_TRUE(output.ok());
    ASSERT_TRUE(output->status.exited()) << command.name << ": " << output->status.description() << "\n"
                                         << output->standardError;
    if (command.name == "unenroll" || command.name == "list-enrollments") {
      // Nothing is enrolled in the scratch storage root: a plain notice and status 0.
      EXPECT_EQ(output->status.exitCode, 0) << command.name << ": " << output->standardError;
      EXPECT_NE(output->standardOutput.find("No managed enrollments"), std::string::npos) << output->standardOutput;
    } else if (command.name == "gpu-demo") {
      // The headless demonstration drives the renderer alone: it passes, or fails where the renderer cannot run.
      EXPECT_TRUE(output->status.exitCode == 0 || output->status.exitCode == 1) << output->standardError;
    } else if (command.name == "mcp") {
      // `mcp` serves its (here empty) standard input and ends with status 0, silently.
      EXPECT_EQ(output->status.exitCode, 0);
      EXPECT_EQ(output->standardError, "");
    } else {
      EXPECT_TRUE(output->status.exitCode == 1 || output->status.exitCode == 64)
          << command.name << ": " << output->standardError;
    }
    EXPECT_EQ(output->standardError.find("qt."), std::string::npos) << command.name << ": " << output->standardError;
  }
}

// The image and run commands' refusals, each before any engine or window is
// needed: the status, the line, and an untouched storage directory.
TEST(HalcyteCommand, ImageAndRunCommandsRefuseBadInputWithTheirStatus) {
  testing::TempDir scratch;
  auto empty = scratch / "empty-root";
  std::filesystem::create_directories(empty);
  auto untouched = (scratch / "never-created").string();
  auto installed = testing::writeBootableImage(scratch.path()).string();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    const char* inOut;
    const char* inErr;
  };
  const Case cases[] = {
      {"init: an unknown guest", {"init", "--os", "Windows", "--storage-dir", untouched}, 1,
       "Unknown OS 'Windows'. Use 'linux' or 'macOS'.", ""},
      {"init: a macOS guest", {"init", "--os", "macOS", "--storage-dir", untouched}, 1,
       "macOS guests are not supported on Linux.", ""},
      {"init: megabytes beyond 64 bits", {"init", "--disk-size", "18014398509481984", "--storage-dir", untouched}, 64,
       "", "too large"},
      {"init: a disk size beyond 64 bits", {"init", "--disk-size", "99999999999999999999999"}, 64, "", "--disk-size"},
      {"init: a disk size that is no number", {"init", "--disk-size", "ten"}, 64, "", "--disk-size"},
      {"run: before init", {"run", "--storage-dir", empty.string()}, 1, "No base image. Run 'halcyte init' first.", ""},
      {"run: an installed image goes on to the window (no display here)", {"run", "--storage-dir", installed}, 1, "",
       "Error: No display"},
      {"run: a macOS guest", {"run", "--os", "macos", "--storage-dir", untouched}, 1,
       "macOS guests are not supported on Linux. Run 'halcyte run' without --os.", ""},
      {"run: an unknown guest", {"run", "--os", "beos", "--storage-dir", untouched}, 1, "Unknown OS 'beos'.", ""},
      {"run: bytes beyond 64 bits", {"run", "--memory", "17179869184", "--storage-dir", untouched}, 64, "",
       "too large"},
      {"run: memory that is no number", {"run", "--memory", "lots"}, 64, "", "--memory"},
      {"setup: no macOS guest here", {"setup", "--storage-dir", untouched}, 1,
       "halcyte setup is not supported on Linux", ""},
      {"init-foss-image: an uncreatable output", {"init-foss-image", "--output", "/proc/halcyte/out"}, 1, "",
       "Error:"},
  };
  for (const auto& c : cases) {
    auto run = halcyteWith(c.arguments, {"HOME=" + scratch.path().string(),
                                         "XDG_DATA_HOME=" + (scratch / "data").string(),
                                         "XDG_CONFIG_HOME=" + (scratch / "config").string()});
    EXPECT_EQ(run.status, c.status) << c.what << "\nout: " << run.out << "\nerr: " << run.err;
    if (*c.inOut) {
      EXPECT_NE(run.out.find(c.inOut), std::string::npos) << c.what << "\nout: " << run.out;
    }
    if (*c.inErr) {
      EXPECT_NE(run.err.find(c.inErr), std::string::npos) << c.what << "\nerr: " << run.err;
    } else {
      EXPECT_EQ(run.err, "") << c.what << ": an explicit failure adds nothing";
    }
    EXPECT_FALSE(std::filesystem::exists(untouched)) << c.what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(empty)) << "run created files while looking for the image";
}

// Every path the process can write under: its home, its data and settings
// folders and its current directory, all in one scratch folder.
struct PrivateHome {
  testing::TempDir scratch;
  std::filesystem::path cwd = scratch / "cwd";
  std::filesystem::path file = scratch / "cwd" / "a-file";
  std::filesystem::path dangling = scratch / "cwd" / "a-dangling-link";  // to a folder that does not exist
  std::filesystem::path runtime = scratch / "runtime";
  PrivateHome() {
    std::filesystem::create_directories(cwd);
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::ofstream(file) << "x";
    std::filesystem::create_directory_symlink(scratch / "missing", dangling);
  }
  Run halcyte(std::vector<std::string> arguments) {
    return halcyteWith(std::move(arguments), {"-C", cwd.string(), "HOME=" + scratch.path().string(),
                                              "XDG_DATA_HOME=" + (scratch / "data").string(),
                                              "XDG_CONFIG_HOME=" + (scratch / "config").string(),
                                              "XDG_CACHE_HOME=" + (scratch / "cache").string(),
                                              "XDG_RUNTIME_DIR=" + runtime.string()});
  }
  // Everything in the scratch folder but the current directory, its file and
  // its link; of the session's runtime directory (where the desktop's
  // libraries keep files of their own), only Halcyte's folder.
  std::vector<std::string> written() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path())) {
      const auto& path = entry.path();
      auto inRuntime = path.lexically_relative(runtime);
      bool ours = inRuntime.empty() || *inRuntime.begin() == ".." || *inRuntime.begin() == "halcyte";
      if (path != cwd && path != file && path != dangling && path != runtime && ours) found.push_back(path.string());
    }
    return found;
  }
};

// Each bad option value is the parser's validation error before anything is
// done: status 64, on standard error with the usage, naming the option and
// the value as typed; nothing is written anywhere.
TEST(HalcyteCommand, RefusesEachBadOptionValueAsTypedBeforeDoingAnything) {
  PrivateHome home;
  const std::string file = home.file.string();
  const std::string storage = (home.scratch / "storage").string();
  const std::string link = home.dangling.string();
  const std::string toMissing = "is a symbolic link to a missing folder, '" + (home.scratch / "missing").string() + "'";
  struct Case {
    std::vector<std::string> arguments;
    std::string named;  // the option and the value as the message shows them
  };
  const Case cases[] = {
      {{"run", "--memory", "-1"}, "--memory: '-1' is not a whole number"},
      {{"run", "--memory", "17179869184"}, "--memory: '17179869184' is too large"},
      {{"run", "--memory", "0"}, "--memory: '0' is too small"},
      {{"run", "--memory", "0x10"}, "--memory: '0x10' is not a whole number"},
      {{"run", "--cpus", "100000"}, "--cpus: '100000' is too large: the most is"},
      {{"run", "--cpus", "-2"}, "--cpus: '-2' is not a whole number"},
      {{"run", "--width", "2000000000"}, "--width: '2000000000' is too large: the most is 16384"},
      {{"run", "--height", "0"}, "--height: '0' is too small"},
      {{"run", "--storage-dir", ""}, "--storage-dir: an empty path names no folder"},
      {{"run", "--storage-dir", file}, "--storage-dir: '" + file + "' is a file, not a folder"},
      {{"init", "--disk-size", "-1"}, "--disk-size: '-1' is not a whole number"},
      {{"init", "--disk-size", "0", "--storage-dir", storage}, "--disk-size: '0' is too small"},
      {{"init", "--disk-size", "99999999999999999999999"}, "--disk-size: '99999999999999999999999' is too large"},
      {{"init", "--storage-dir", ""}, "--storage-dir: an empty path names no folder"},
      {{"init", "--storage-dir", file}, "'" + file + "' is a file, not a folder"},
      {{"init", "--storage-dir", file + "/images"}, "lies under " + file + ", which is a file"},
      {{"setup", "--storage-dir", ""}, "--storage-dir: an empty path"},
      {{"test", "--storage-dir", file}, "--storage-dir: '" + file + "' is a file"},
      {{"init-foss-image", "--output", ""}, "--output: an empty path names no folder"},
      {{"build-provisioner", "--output", file}, "--output: '" + file + "' is a file"},
      {{"init", "--storage-dir", link}, "--storage-dir: '" + link + "' " + toMissing},
      {{"init", "--storage-dir", link + "/images"}, "lies under " + link + ", which " + toMissing},
      {{"init-foss-image", "--output", link}, "--output: '" + link + "' " + toMissing},
      {{"build-provisioner", "--output", link}, "--output: '" + link + "' " + toMissing},
      {{"verify-browsers", "--dir", ""}, "--dir: an empty path"},
      {{"verify-image", "--disk", "", "--kernel", "k", "--initrd", "i"}, "--disk: an empty path names no file"},
      {{"verify-image", "--disk", "d", "--kernel", "k", "--initrd", "i", "--timeout", "-1"}, "--timeout"},
      {{"unenroll", "--install", "inst-1", "--all"}, "--install excludes --all"},
  };
  for (const auto& c : cases) {
    auto run = home.halcyte(c.arguments);
    const std::string what = c.arguments[0] + " " + c.arguments[1];
    EXPECT_EQ(run.status, 64) << what << "\nout: " << run.out << "\nerr: " << run.err;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << what << "\nerr: " << run.err;
    EXPECT_NE(run.err.find("Usage: " + c.arguments[0]), std::string::npos) << what << "\nerr: " << run.err;
    EXPECT_EQ(home.written(), std::vector<std::string>{}) << what;
  }
}

// Commands that only read, or that are refused or fail, leave no folder
// behind; a condition of their input they report themselves (status 1). A
// leading '~' is kept as typed, with a note that the shell did not expand it.
TEST(HalcyteCommand, ReadingOrFailingCommandsWriteNothing) {
  PrivateHome home;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* inOut;
    const char* inErr;
  };
  const Case cases[] = {
      {{"list-enrollments"}, 0, "No managed enrollments.", ""},
      {{"unenroll"}, 0, "No managed enrollments found.", ""},
      {{"unenroll", "--install", "inst-1"}, 0, "No managed enrollments found.", ""},
      {{"enroll", "maple-river", "--server", "ftp://nowhere"}, 1, "", "is not a server address"},
      {{"run", "--os", "macOS"}, 1, "macOS guests are not supported on Linux. Run 'halcyte run' without --os.", ""},
      {{"run", "--storage-dir=~/hal"}, 1, "No base image. Run 'halcyte init' first.",
       "Note: --storage-dir '~/hal' is taken as written, relative to the current directory: the shell did not "
       "expand '~'"},
      {{"run", "--cpus", "1", "--width", "16384", "--memory", "007"}, 1, "No base image.", ""},
      {{"init-foss-image", "--output", "/proc/halcyte/out"}, 1, "", "Error:"},
      // A boot check whose kernel QEMU cannot load: the failure once, as the
      // command's error, and nothing on standard output.
      {{"verify-image", "--disk", "a-file", "--kernel", "a-file", "--initrd", "a-file", "--timeout", "5"}, 1, "",
       "Error: Failed to start virtual machine"},
      {{"launch"}, 1, "", "Error: No display to open Halcyte's window on"},
      {{}, 1, "", "Error: No display to open Halcyte's window on"},
  };
  for (const auto& c : cases) {
    auto run = home.halcyte(c.arguments);
    const std::string what = c.arguments.empty() ? "(no arguments)" : c.arguments.front();
    EXPECT_EQ(run.status, c.status) << what << "\nout: " << run.out << "\nerr: " << run.err;
    if (*c.inOut) {
      EXPECT_NE(run.out.find(c.inOut), std::string::npos) << what << "\nout: " << run.out;
    } else {
      EXPECT_EQ(run.out, "") << what;
    }
    if (*c.inErr) {
      EXPECT_NE(run.err.find(c.inErr), std::string::npos) << what << "\nerr: " << run.err;
      EXPECT_EQ(run.err.find("Error:"), run.err.rfind("Error:")) << what << "\nerr: " << run.err;
    } else {
      EXPECT_EQ(run.err, "") << what;
    }
    EXPECT_EQ(run.err.find("Usage:"), std::string::npos) << what;
    EXPECT_EQ(home.written(), std::vector<std::string>{}) << what;
  }
}

TEST(HalcyteCommand, HandsTheRendererWordToTheScreenshotRenderer) {
  for (auto arguments : std::vector<std::vector<std::string>>{
           {"__shot-ui"}, {"__shot-ui", "welcome", "/tmp/x.png"}, {"-AppleX", "v", "__shot-ui", "welcome", "x.png"}}) {
    auto run = halcyteWith(arguments);
    EXPECT_EQ(run.status, 2) << arguments.back();
    EXPECT_NE(run.err.find("usage: halcyte __shot-ui <shot> <out.png> [light|dark]"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace halcyte
