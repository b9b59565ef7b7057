// The screenshot command as scripts see it: the real executable, its usage
// text, exit codes and the PNG it writes.

#include "halcyte/screenshots/manual_shots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <algorithm>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "Platform/core/subprocess.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/profiles/curated_extensions.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/profile-settings/profile_settings_view.h"
#include "testing/built_paths.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

// The status of -1 matches none of the command's own exit codes, so a run that never started
// cannot pass for a result.
struct Run {
  int status = -1;
  std::string err;
};

// Scratch directories of the shots land here rather than in the user's runtime directory.
const std::filesystem::path& runtimeDir() {
  static testing::TempDir dir;
  return dir.path();
}

// Runs the built executable through env and returns its exit code and standard error. The clock is
// pinned so that pictures from separate runs can be compared.
Run shot(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
  std::vector<std::string> argv = {"env", "QT_QPA_PLATFORM=offscreen", "HALCYTE_SHOT_TIME=788918400.7",
                                   "XDG_RUNTIME_DIR=" + runtimeDir().string()};
  // Added after the defaults because env applies assignments from left to right and the last one
  // wins: a case that passes its own XDG_RUNTIME_DIR replaces the shared one.
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(built::kHalcyteExecutable);
  argv.push_back("__shot-ui");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto output = runSubprocess(argv, {}, std::chrono::seconds(60));
  EXPECT_TRUE(output.ok());
  if (!output.ok()) return {};
  // A process ended by a signal has no meaningful exit code, so that is reported here with its
  // description.
  EXPECT_TRUE(output->status.exited()) << output->status.description();
  return {output->status.exitCode, output->standardError};
}

// The list is 10 single screens, 11 profile categories and 8 settings panes, 29 in all. The
// checked indices sit at the group borders: 10 starts the profile names, 21 the settings names,
// and 28 is the last. A new name shifts every index after it.
TEST(ManualShots, ListsTwentyNineShotsInOrder) {
  const auto& names = ManualShots::shots();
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

// Status 2 goes with the full usage text and is decided before any window is built; 0 and 1 come
// from render and must not print the usage. Names have to match exactly, so prefixes, truncations
// and other capitals count as unknown.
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
      {"the enrolment window", {"enrollment", (dir.path() / "enrollment.png").string()}, 0, false},
      {"a missing directory", {"starting", (dir.path() / "missing" / "x.png").string()}, 1, false},
  };
  for (const auto& c : cases) {
    auto run = shot(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    if (c.usage) {
      // Compared as a whole, so any extra line on standard error fails the case.
      EXPECT_EQ(run.err, ManualShots::usage()) << c.what;
    } else {
      EXPECT_EQ(run.err.find("usage:"), std::string::npos) << c.what;
      // At most one line: the notice of a screen that is not in this build.
      EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << "\n" << run.err;
    }
  }
  // A failed write must not create the missing parent directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  // Every case that names this path ends with the usage text, so nothing may have been written
  // there.
  EXPECT_FALSE(std::filesystem::exists(out));
  // rfind with start position 0 can only match at the very beginning, which makes this a prefix
  // test.
  EXPECT_EQ(ManualShots::usage().rfind("usage: halcyte __shot-ui <shot> <out.png> [light|dark]\nshots: setup-welcome "
                                      "setup-progress ",
                                      0),
            0u);
  EXPECT_EQ(ManualShots::usage().back(), '\n');
}

// Starts from a file that is no PNG, so a readable image afterwards proves the contents were
// replaced. The fourth argument is there to show that run reads no further than the third.
TEST(ManualShots, WritesTheScreenAtTwiceItsSizeWithAlphaReplacingAnExistingFile) {
  testing::TempDir dir;
  auto out = dir.path() / "starting.png";
  std::ofstream(out) << "old contents";
  auto run = shot({"starting", out.string(), "light", "ignored"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  QImage image(QString::fromStdString(out.string()));
  ASSERT_FALSE(image.isNull());
  // At scale 2 this stands for a window 360 wide; the height is only bounded from below, at 150
  // before scaling.
  EXPECT_EQ(image.width(), 720);
  EXPECT_GT(image.height(), 2 * 150);
  EXPECT_TRUE(image.hasAlphaChannel());

  // Only "dark" in lower case picks the dark look; the header's top edge shows it.
  auto topColour = [&](const std::vector<std::string>& appearance) {
    // Each call overwrites the same file, so the colour has to be read before the next call, as
    // the lambda does.
    std::vector<std::string> arguments = {"starting", out.string()};
    arguments.insert(arguments.end(), appearance.begin(), appearance.end());
    EXPECT_EQ(shot(arguments).status, 0);
    return QImage(QString::fromStdString(out.string())).pixelColor(4, 2);
  };
  QColor light = topColour({}), dark = topColour({"dark"});
  // Without this the three comparisons below would also hold if the appearance argument had no
  // effect at all.
  EXPECT_NE(light, dark);
  EXPECT_EQ(topColour({"DARK"}), light);
  EXPECT_EQ(topColour({"Dark"}), light);
  EXPECT_EQ(topColour({"light"}), light);
}

// Calls scratchDir in this process, so both names carry the same process id and only the random
// part tells them apart.
TEST(ManualShots, ScratchDirectoriesArePrivateAndSeparate) {
  testing::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto first = ManualShots::scratchDir(), second = ManualShots::scratchDir();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), runtime.path());
  struct stat info {};
  ASSERT_EQ(::stat(first->c_str(), &info), 0);
  // The mask drops the file type bits and keeps the nine permission bits: full access for the
  // owner, none for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ::unsetenv("XDG_RUNTIME_DIR");
}

// mkdtemp does not create missing parents, so a base directory that does not exist makes
// scratchDir return nullopt. There is no fall back to the next variable, because the choice of
// base looks only at whether the value is empty.
TEST(ManualShots, AShotFailsWhenItsScratchDirectoryCannotBeMade) {
  testing::TempDir dir;
  auto out = dir.path() / "x.png";
  auto run = shot({"starting", out.string()}, {"XDG_RUNTIME_DIR=" + (dir.path() / "absent").string()});
  EXPECT_EQ(run.status, 1);
  // Status 1 also stands for a missing screen or a failed write; the message shows which of them
  // it was.
  EXPECT_NE(run.err.find("scratch directory"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Each shot process makes its own private scratch directory for its preview state.
TEST(ManualShots, ConcurrentShotsGetSeparatePrivateScratchDirectories) {
  testing::TempDir dir;
  // The runtime directory is shared by all runs of this test program and shots leave their
  // directories behind, so the result is measured against what was there before.
  auto before = std::distance(std::filesystem::directory_iterator(runtimeDir()), {});
  std::vector<std::thread> runs;
  std::vector<int> statuses(2, -1);
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop variable changes while the threads run. Each thread
    // writes only its own element of statuses, which is never resized, so no lock is needed.
    runs.emplace_back([&, i] { statuses[i] = shot({"setup-welcome", (dir.path() / (std::to_string(i) + ".png")).string()}).status; });
  }
  // Joining comes before the statuses are read; it also makes sure both processes have ended and
  // their directories exist.
  for (auto& run : runs) run.join();
  EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
  std::set<std::filesystem::path> scratch;
  for (const auto& entry : std::filesystem::directory_iterator(runtimeDir())) {
    // Looks only at entries with the prefix that scratchDir uses, since other things may share the
    // runtime directory.
    if (entry.path().filename().string().rfind("halcyte-shot-ui-", 0) != 0) continue;
    scratch.insert(entry.path());
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << entry.path();
  }
  EXPECT_GE(static_cast<long>(scratch.size()), before + 2);
}

// maskPreferences adds a fixed value only where the key is absent from the argument domain. The
// two keys given here therefore keep 8 and true, while the rest come from fixedDefaults.
TEST(ManualShots, FixedDefaultsFillWhatTheCommandLineLeftOut) {
  UserDefaults defaults{std::filesystem::path{}};
  defaults.setArgumentDomain(UserDefaults::argumentsDomain({"-vm.memoryGB", "8", "-automation.enabled", "true"}));
  ManualShots::maskPreferences(defaults);
  EXPECT_EQ(defaults.integerValue("vm.memoryGB"), 8);
  EXPECT_EQ(defaults.boolValue("automation.enabled"), true);
  EXPECT_EQ(defaults.integerValue("vm.cpuCount"), 0);
  EXPECT_EQ(defaults.boolValue("vm.swapCmdCtrl"), true);
  EXPECT_EQ(defaults.stringValue("vm.appearance"), "system");
  EXPECT_EQ(defaults.stringValue("vm.networkMode"), "nat");
  EXPECT_EQ(defaults.stringValue("vm.bridgedInterface"), "");
  EXPECT_EQ(defaults.stringValue("vm.extraKernelOptions"), VMConfig::defaultExtraKernelOptions());
  EXPECT_EQ(defaults.stringValue("vm.energyMode"), "automatic");
  EXPECT_EQ(defaults.integerValue("automation.port"), 9222);
  EXPECT_EQ(defaults.stringValue("automation.bindAddress"), "127.0.0.1");
  EXPECT_EQ(defaults.stringValue("launch.defaultProfileID"), "");
  // Only scheme and path are compared, so the host may change. A missing value becomes an empty
  // URL and fails the scheme check.
  auto phishing = QUrl(QString::fromStdString(defaults.stringValue("phishingAnalysis.serverURL").value_or("")));
  EXPECT_EQ(phishing.scheme(), "https");
  EXPECT_EQ(phishing.path(), "/api");
  // Counts the merged domain: the two given keys plus each fixed key that was not already there.
  // Adding a fixed default changes this number.
  EXPECT_EQ(defaults.argumentDomain().size(), 16u);
  EXPECT_FALSE(defaults.hasStoredValue("vm.memoryGB")) << "nothing is stored";

  // Without the command line the shots' own values stand, not the application's defaults.
  UserDefaults plain{std::filesystem::path{}};
  // The same two keys now show the fixed values, 2 and false, in place of the 8 and true given
  // above.
  ManualShots::maskPreferences(plain);
  EXPECT_EQ(plain.integerValue("vm.memoryGB"), 2);
  EXPECT_EQ(plain.boolValue("vm.swapCmdCtrl"), true);
  EXPECT_EQ(plain.boolValue("automation.enabled"), false);
}

// The profile settings shots show the demo profile "Work" as it is written
// out: blue, no comments, data kept, the clipboard shared, passkeys and links
// on; only the extensions shot adds the first recommended extension.
TEST(ManualShots, TheDemoProfileIsWork) {
  Profile work = ManualShots::demoProfile(false);
  EXPECT_EQ(work.name, "Work");
  EXPECT_EQ(work.color, ProfileColor::blue);
  EXPECT_EQ(work.comments, "");
  EXPECT_FALSE(work.lastUsedAt);
  const ProfileSettings& s = work.settings;
  EXPECT_EQ(s.homePage, "https://halcyte.app/hello");
  EXPECT_TRUE(s.persistent && s.enableClipboardSharing && s.keychainPasskeys && s.enableLinkSender);
  EXPECT_FALSE(s.extensionsEnabled);
  EXPECT_TRUE(s.userExtensions.empty());
  EXPECT_EQ(s.vpnMode, VPNMode::none);

  // Checks the two fields the flag changes, then sets them back and compares whole profiles. This
  // way a difference in any compared field is caught without listing the fields here.
  Profile extended = ManualShots::demoProfile(true);
  EXPECT_TRUE(extended.settings.extensionsEnabled);
  ASSERT_EQ(extended.settings.userExtensions.size(), 1u);
  EXPECT_EQ(extended.settings.userExtensions[0], CuratedExtensions::all()[0]);
  extended.settings.extensionsEnabled = false;
  extended.settings.userExtensions.clear();
  EXPECT_EQ(extended, work) << "nothing else differs";

  // The shots edit exactly that profile.
  auto window = ManualShots::makeWindow("profile-privacy", std::nullopt);
  auto* view = dynamic_cast<ProfileSettingsView*>(window.get());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->model().draft(), work);
  EXPECT_FALSE(view->model().profileDiskExists());
}

// Holds the trace to its row table: ids follow the row index, every URL is https on an example
// host, and the optional fields are filled or left empty as the row's status demands.
TEST(ManualShots, TheDemoTraceTellsItsStoryOnExampleHosts) {
  auto events = ManualShots::demoTrace();
  ASSERT_EQ(events.size(), 12u);
  std::set<std::string> hosts;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(event.id, "demo-" + std::to_string(i));
    EXPECT_EQ(event.url.rfind("https://", 0), 0u);
    ASSERT_TRUE(event.hostname);
    EXPECT_NE(event.url.find(*event.hostname), std::string::npos);
    EXPECT_TRUE(event.hostname->ends_with(".example") || event.hostname->ends_with(".example.com"));
    hosts.insert(*event.hostname);
    EXPECT_EQ(event.tabId, 1);
    EXPECT_EQ(event.documentUrl, "https://shop.example.com/");
    EXPECT_EQ(event.requestHeaders->size(), 2u);
    EXPECT_FALSE(event.navType || event.redirectFrom || event.postData || event.responseBody || event.formFields);
    // Row 7 is the pixel whose host does not resolve: it has an error text but neither status nor
    // response headers, and the other eleven rows are the reverse.
    EXPECT_EQ(event.statusCode.has_value(), i != 7);
    EXPECT_EQ(event.responseHeaders.has_value(), i != 7);
    EXPECT_EQ(event.errorText.has_value(), i == 7);
    if (event.responseHeaders) {
      EXPECT_EQ(event.responseHeaders->at("Content-Type"), *event.mimeType);
    }
  }
  EXPECT_EQ(hosts.size(), 4u);
  EXPECT_EQ(*events[7].errorText, "net::ERR_NAME_NOT_RESOLVED");
  EXPECT_EQ(events[8].method, "POST");
  EXPECT_EQ(events[8].statusCode, 302);
  // The one pause longer than a second, and the end of the last request.
  for (std::size_t i = 1; i < events.size(); ++i) {
    // Row 8 starts at 2.874 and row 7 at 0.502, a gap of 2.372 s; the widest gap elsewhere is
    // 0.201 s, between the first two rows.
    EXPECT_EQ(events[i].timestamp - events[i - 1].timestamp > 1, i == 8) << i;
  }
  // The last request starts at 3.240 and takes 0.041, which gives 3.281. The tolerance is needed
  // because doubles of this size lie about 2.4e-7 apart.
  EXPECT_NEAR(events[11].timestamp + *events[11].duration - 1780000000, 3.281, 1e-6);
  std::set<std::string> types;
  for (const auto& event : events) types.insert(*event.mimeType);
  // HTML, CSS, JavaScript, WOFF2, WebP, JSON and GIF; the pixel counts too, since its type is set
  // even though it got no response.
  EXPECT_EQ(types.size(), 7u);
}

}  // namespace
}  // namespace halcyte
