// The screenshot command as scripts see it: the real executable, its usage
// text, exit codes and the PNG it writes.

#include "halcyte/setup/manual_shots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <filesystem>
#include <fstream>

#include "Platform/core/subprocess.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

// What one run left behind. The status stays -1 when the command could not be run, which matches
// none of the exit codes 0, 1 and 2 the tests look for.
struct Run {
  int status = -1;
  std::string err;
};

// Scratch directories of the shots land here rather than in the user's runtime directory.
const std::filesystem::path& runtimeDir() {
  // Made on the first call and kept to the end of the test process, so the runs share one
  // directory.
  static testing::TempDir dir;
  return dir.path();
}

// Runs the built executable through env, which sets the variables and then starts the command, so
// the test process's own environment stays as it is.
Run shot(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
  std::vector<std::string> argv = {"env", "QT_QPA_PLATFORM=offscreen", "HALCYTE_SHOT_TIME=788918400.7",
                                   "XDG_RUNTIME_DIR=" + runtimeDir().string()};
  // env applies assignments from left to right: a caller's XDG_RUNTIME_DIR placed here replaces
  // the shared one above.
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(HALCYTE_EXECUTABLE);
  argv.push_back("__shot-ui");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto output = runSubprocess(argv, {}, std::chrono::seconds(60));
  EXPECT_TRUE(output.ok());
  // ASSERT macros need a function returning void, so the failure is recorded above and an empty
  // Run is handed back.
  if (!output.ok()) return {};
  EXPECT_TRUE(output->status.exited()) << output->status.description();
  return {output->status.exitCode, output->standardError};
}

TEST(ManualShots, ListsTwentyNineShotsInOrder) {
  const auto& names = ManualShots::shots();
  // Ends the test on a wrong count, as the indexes up to 28 below would reach past a shorter list.
  ASSERT_EQ(names.size(), 29u);
  EXPECT_EQ(names[0], "setup-welcome");
  EXPECT_EQ(names[9], "trace-viewer");
  EXPECT_EQ(names[10], "profile-general");
  EXPECT_EQ(names[15], "profile-network-isolation");
  EXPECT_EQ(names[20], "profile-advanced");
  EXPECT_EQ(names[21], "settings-general");
  EXPECT_EQ(names[27], "settings-managed");
  EXPECT_EQ(names[28], "settings-storage");
}

TEST(ManualShots, UsageAndExitCodes) {
  testing::TempDir dir;
  std::string out = (dir.path() / "x.png").string();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    bool usage;
  } cases[] = {
      {"no arguments", {}, 2, true},
      {"only a shot name", {"starting"}, 2, true},
      {"unknown name", {"nonsense", out}, 2, true},
      {"a bare pane word", {"general", out}, 2, true},
      {"a prefix only", {"profile-", out}, 2, true},
      {"a truncated category", {"profile-gen", out}, 2, true},
      {"other capitals", {"Starting", out}, 2, true},
      {"a screen not built yet", {"trace-viewer", out}, 1, false},
      {"a missing directory", {"starting", (dir.path() / "missing" / "x.png").string()}, 1, false},
  };
  for (const auto& c : cases) {
    auto run = shot(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    if (c.usage) {
      EXPECT_EQ(run.err, ManualShots::usage()) << c.what;
    } else {
      EXPECT_EQ(run.err.find("usage:"), std::string::npos) << c.what;
    }
  }
  // No failed case may have made the missing parent directory or left a file at the requested
  // path.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  EXPECT_FALSE(std::filesystem::exists(out));
  // rfind with start 0 can match only at the very beginning, so a result of 0 means the text
  // starts with these words.
  EXPECT_EQ(ManualShots::usage().rfind("usage: halcyte __shot-ui <shot> <out.png> [light|dark]\nshots: setup-welcome "
                                      "setup-progress ",
                                      0),
            0u);
  EXPECT_EQ(ManualShots::usage().back(), '\n');
}

TEST(ManualShots, WritesTheScreenAtTwiceItsSizeWithAlphaReplacingAnExistingFile) {
  testing::TempDir dir;
  auto out = dir.path() / "starting.png";
  // These bytes are no PNG, so the image loads below only if the run replaced them.
  std::ofstream(out) << "old contents";
  auto run = shot({"starting", out.string(), "light", "ignored"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  QImage image(QString::fromStdString(out.string()));
  ASSERT_FALSE(image.isNull());
  // 720 pixels are twice a width of 360; the height is only bounded from below, by twice 150.
  EXPECT_EQ(image.width(), 720);
  EXPECT_GT(image.height(), 2 * 150);
  EXPECT_TRUE(image.hasAlphaChannel());

  // Only "dark" in lower case picks the dark look; the header's top edge shows it.
  auto topColour = [&](const std::vector<std::string>& appearance) {
    std::vector<std::string> arguments = {"starting", out.string()};
    arguments.insert(arguments.end(), appearance.begin(), appearance.end());
    EXPECT_EQ(shot(arguments).status, 0);
    return QImage(QString::fromStdString(out.string())).pixelColor(4, 2);
  };
  QColor light = topColour({}), dark = topColour({"dark"});
  // Shows first that this pixel tells the two looks apart; without that the equalities below would
  // prove nothing.
  EXPECT_NE(light, dark);
  EXPECT_EQ(topColour({"DARK"}), light);
  EXPECT_EQ(topColour({"Dark"}), light);
  EXPECT_EQ(topColour({"light"}), light);
}

TEST(ManualShots, ScratchDirectoriesArePrivateAndSeparate) {
  testing::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // Called in the test process itself, hence the variable set in its own environment above.
  auto first = ManualShots::scratchDir(), second = ManualShots::scratchDir();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), runtime.path());
  struct stat info {};
  ASSERT_EQ(::stat(first->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(ManualShots, AShotFailsWhenItsScratchDirectoryCannotBeMade) {
  testing::TempDir dir;
  auto out = dir.path() / "x.png";
  // Names a parent directory that does not exist, while the output's own directory does, so the
  // run stops at the scratch step.
  auto run = shot({"starting", out.string()}, {"XDG_RUNTIME_DIR=" + (dir.path() / "absent").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("scratch directory"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace halcyte
