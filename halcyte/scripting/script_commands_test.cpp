/*
 * Drives the script commands as a bus caller would: a ScriptInput goes in, and the ScriptResult is
 * compared whole with the expected text, silence or rejection. The side effects are then read from
 * the fake host (profiles, secrets, saves, log) and from the user defaults. Tests that care when
 * an answer arrives call perform directly and keep the callback's result; the others use the
 * fixture's run helper. State builds up within a test, so a stored setting, a recorded consent or
 * a cleared log decides what the later steps see, and steps cannot be reordered freely.
 */
#include "halcyte/scripting/script_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Platform/core/log.h"
#include "Platform/keychain/keychain_worker.h"
#include "halcyte/scripting/scripting_test_support.h"
#include "testing/stand_in_tools.h"

namespace halcyte {
namespace {

using testing::input;
using C = ScriptCommand;

using testing::FakeScriptingHost;

// GoogleTest builds a new fixture for each test, so profiles, stored settings and log entries
// never carry over from one test to the next.
struct ScriptCommandsTest : ::testing::Test, testing::ScriptingFixture {
  FakeScriptingHost& app() { return *host; }
  // A result without an error becomes a visible marker, so a command that wrongly succeeds fails
  // the comparison with a readable message instead of reading an empty optional.
  std::string error(const ScriptResult& result) { return result.error.value_or("<no error>"); }
};

// The host holds a profile named Work, yet the lookups still answer "Profile not found: Work":
// with no application in the context, the profile list is not consulted at all. Reads that return
// JSON fall back to an empty array or object.
TEST_F(ScriptCommandsTest, EveryCommandWithoutTheApplication) {
  struct Row {
    C command;
    ScriptInput in;
    ScriptResult expected;
  };
  // CreateProfile reports its failure as an ordinary text starting with "error:", not through the
  // error field, so a caller has to look at the value. SetAppSetting appears twice because the
  // memory size needs only the defaults, while the launch profile has to be resolved against the
  // profiles and so is rejected.
  const Row rows[] = {
      {C::createProfile, input("Work"), ScriptResult::text("error: app not ready")},
      {C::deleteProfile, input("Work"), ScriptResult::nothing()},
      {C::listProfiles, input(std::nullopt), ScriptResult::text("[]")},
      {C::getProfileSetting, input("Work", {{"key", "gpu"}}), ScriptResult::failure("Profile not found: Work")},
      {C::setProfileSetting, input("Work", {{"key", "gpu"}, {"toValue", "1"}}), ScriptResult::nothing()},
      {C::getAppSetting, input("vm.networkMode"), ScriptResult::text("nat")},
      {C::setAppSetting, input("vm.memoryGB", {{"toValue", "8"}}), ScriptResult::nothing()},
      {C::setAppSetting, input("launch.defaultProfileID", {{"toValue", "Work"}}),
       ScriptResult::failure("Profile not found: Work")},
      {C::toggleWarp, input("X"), ScriptResult::nothing()},
      {C::openProfileSettings, input("Work"), ScriptResult::nothing()},
      {C::toggleTrace, input("X"), ScriptResult::nothing()},
      {C::getTrace, input("X"), ScriptResult::text("[]")},
      {C::getAppState, input(std::nullopt), ScriptResult::text("{}")},
  };
  app().add("Work");
  for (auto& row : rows) {
    EXPECT_EQ(run(row.command, row.in, false), row.expected) << ScriptCommands::methodName(row.command);
  }
  EXPECT_EQ(defaults.integerValue("vm.memoryGB"), 8) << "app settings are written without the application";
  // The message operands are evaluated only when the check fails, so front() is never called on an
  // empty log.
  EXPECT_TRUE(app().log.empty()) << "nothing restarted: " << app().log.front();
  EXPECT_EQ(app().profiles.size(), 1u);
}

TEST_F(ScriptCommandsTest, CreateProfileReadsItsArguments) {
  EXPECT_EQ(run(C::createProfile, input(std::nullopt)), ScriptResult::text("error: name required"));
  EXPECT_EQ(run(C::createProfile, input("")), ScriptResult::text("error: name required"));
  EXPECT_TRUE(app().profiles.empty());

  // Created profiles go to the end of the list, which is why back() is the one just made here and
  // below.
  auto id = run(C::createProfile, input(" Work ", {{"persistent", true}, {"color", "teal"}, {"homePage", "https://a.example"},
                                                   {"comments", "mine"}}));
  ASSERT_TRUE(id.value);
  const Profile& made = app().profiles.back();
  EXPECT_EQ(*id.value, made.id().string());
  EXPECT_EQ(made.name, " Work ") << "not trimmed";
  EXPECT_TRUE(made.settings.persistent);
  EXPECT_EQ(made.color, ProfileColor::teal);
  EXPECT_EQ(made.settings.homePage, "https://a.example");
  EXPECT_EQ(made.comments, "mine");
  // Neither setting was passed; both are on by default.
  EXPECT_TRUE(made.settings.enableGPU && made.settings.enableAudio);

  // Wrongly typed arguments count as absent.
  run(C::createProfile, input("Other", {{"persistent", "true"}, {"color", "Blue"}, {"homePage", 7}, {"comments", false}}));
  const Profile& other = app().profiles.back();
  EXPECT_FALSE(other.settings.persistent);
  // "Blue" is a text, but colour names match in lower case only, so it leaves the profile without
  // a colour and the creation still succeeds.
  EXPECT_FALSE(other.color);
  EXPECT_EQ(other.settings.homePage, ProfileSettings::defaultHomePage());
  EXPECT_EQ(other.comments, "");
  // An empty home page counts as a missing one and takes the default instead of being stored as
  // empty.
  run(C::createProfile, input("Empty home", {{"homePage", ""}}));
  EXPECT_EQ(app().profiles.back().settings.homePage, ProfileSettings::defaultHomePage());
}

TEST_F(ScriptCommandsTest, ProfilesAreFoundByNameInAnyCaseOrById) {
  Profile& work = app().add("Work");
  std::string id = work.id().string();
  app().add("WORK");  // later in the list: "work" finds the first
  // The name is itself a valid UUID text that differs from the profile's own id, which sets up the
  // lookup that must fail below.
  Profile& named = app().add(UUID::random().string());
  std::string lower = id;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // "WORK" is the second profile's exact name and still finds the first: list order decides, and
  // an exact match gets no preference.
  for (const std::string& text : {std::string("work"), std::string("WORK"), std::string("Work"), id, lower}) {
    auto found = ScriptCommands::findProfile(context(), text);
    ASSERT_TRUE(found) << text;
    EXPECT_EQ(found->id(), work.id()) << text;
  }
  EXPECT_FALSE(ScriptCommands::findProfile(context(), named.name)) << "a UUID text is looked up as an id only";
  EXPECT_EQ(error(run(C::getProfileSetting, input("nobody", {{"key", "gpu"}}))), "Profile not found: nobody");
}

TEST_F(ScriptCommandsTest, ProfileSettingsThroughTheHandlers) {
  Profile& work = app().add("Work", ProfileColor::blue, "notes");
  auto get = [&](const char* key) { return run(C::getProfileSetting, input("work", {{"key", key}})); };
  // Passing nullptr leaves toValue out of the request altogether, which is how the tests below
  // send a change without a value.
  auto set = [&](const char* key, nlohmann::json value) {
    nlohmann::json arguments = {{"key", key}};
    if (!value.is_null()) arguments["toValue"] = value;
    return run(C::setProfileSetting, input("Work", arguments));
  };
  EXPECT_EQ(get("name"), ScriptResult::text("Work"));
  EXPECT_EQ(get("color"), ScriptResult::text("blue"));
  EXPECT_EQ(get("comments"), ScriptResult::text("notes"));
  EXPECT_EQ(get("gpu"), ScriptResult::text("true"));
  // The secret keys are write-only under these names: reading one gives the same error as a key
  // that does not exist, although setting it below succeeds.
  EXPECT_EQ(get("ikev2Secret"), ScriptResult::failure("Unknown setting key: ikev2Secret"));
  // Scripts use their own key names; the settings field is enableGPU but the key is "gpu".
  EXPECT_EQ(get("enableGPU"), ScriptResult::failure("Unknown setting key: enableGPU"));
  // A missing key counts as the empty text, so nothing follows the prefix.
  EXPECT_EQ(run(C::getProfileSetting, input("Work")), ScriptResult::failure("Unknown setting key: "));

  // An unknown colour is not rejected. It clears the present one, so the profile goes from blue to
  // none.
  EXPECT_EQ(set("color", "Teal"), ScriptResult::nothing());
  EXPECT_EQ(get("color"), ScriptResult::text("none"));
  set("gpu", "no");
  EXPECT_EQ(get("gpu"), ScriptResult::text("false"));
  // Taken after the last successful change. Both the unknown key and the first secret below are
  // measured against this count, so a change inserted in between would break the second check.
  int saves = app().saves;
  EXPECT_EQ(set("enableGPU", "1"), ScriptResult::failure("Unknown setting key: enableGPU"));
  EXPECT_EQ(app().saves, saves) << "an unknown key saves nothing";

  // Secrets go to the keyring only.
  EXPECT_EQ(set("ikev2Secret", "s3cret"), ScriptResult::nothing());
  EXPECT_EQ(app().saves, saves);
  EXPECT_EQ(app().secret(work.id(), VPNKeychain::ikev2Password), "s3cret");
  set("openvpnSecret", "pw");
  EXPECT_EQ(app().secret(work.id(), VPNKeychain::openVPNPassword), "pw");
  set("ikev2PSKSecret", "");
  // An empty text leaves no keyring entry, rather than an entry holding an empty password.
  EXPECT_FALSE(app().secret(work.id(), VPNKeychain::ikev2PSK));
  app().keychain.failWrites = true;
  auto refused = set("ikev2Secret", "other");
  // Only the prefix is compared, because the rest is the keyring's own description of the failure.
  EXPECT_TRUE(refused.error && refused.error->starts_with("Keyring error: ")) << error(refused);
  // Must be switched back before later steps, or any further secret write in this test would be
  // refused too.
  app().keychain.failWrites = false;

  // Root certificates are numbered from the list's length.
  set("addRootCA", "PEM-1");
  set("addRootCA", "PEM-2");
  // The number is the list's length plus one at the time of adding: the first certificate finds 0
  // entries and becomes CA-1, the second finds 1 and becomes CA-2.
  ASSERT_EQ(app().profiles[0].settings.rootCAs.size(), 2u);
  EXPECT_EQ(app().profiles[0].settings.rootCAs[1].name, "CA-2");
  EXPECT_EQ(app().profiles[0].settings.rootCAs[1].pem, "PEM-2");
  set("clearRootCAs", nullptr);
  set("addRootCA", "PEM-3");
  // Clearing empties the list, so the numbering starts again at CA-1 and a name can return with a
  // different certificate behind it.
  EXPECT_EQ(app().profiles[0].settings.rootCAs.at(0).name, "CA-1");

  // "name" without a value renames to the empty text.
  set("name", nullptr);
  EXPECT_EQ(app().profiles[0].name, "");
}

// A secret setting answers as the keyring holds it: the answer waits for the
// store's read of the secrets, or is the keyring's error; the other settings
// answer at once meanwhile.
TEST_F(ScriptCommandsTest, ASecretSettingWaitsForTheKeyring) {
  Profile& work = app().add("Work");
  work.settings.proxyPassword = "pp";
  work.settings.virusTotalAPIKey = "vt";
  app().holdSecretReads = true;
  std::vector<std::string> answers;
  // The plain setting is asked for last but answers first, which shows that a waiting secret read
  // does not hold up later requests.
  for (const char* key : {"proxyPassword", "virusTotalAPIKey", "gpu"}) {
    ScriptCommands::perform(C::getProfileSetting, context(), input("Work", {{"key", key}}),
                            [&answers, key](ScriptResult result) {
                              answers.push_back(std::string(key) + "=" + result.value.value_or("<error>"));
                            });
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"gpu=true"}));
  // The held reads are moved out before they run, so the list being walked cannot change if an
  // answer touches heldSecretReads.
  for (auto& answer : std::exchange(app().heldSecretReads, {})) answer();
  EXPECT_EQ(answers, (std::vector<std::string>{"gpu=true", "proxyPassword=pp", "virusTotalAPIKey=vt"}));

  app().holdSecretReads = false;
  app().secretsFailure = KeychainWorker::timedOut();
  EXPECT_EQ(run(C::getProfileSetting, input("Work", {{"key", "wireGuardConfig"}})),
            ScriptResult::failure("Keyring error: " + KeychainWorker::timedOut().description()));
  // Still under the failing keyring: a setting that is not a secret is unaffected, and its empty
  // value is an answer, not an error.
  EXPECT_EQ(run(C::getProfileSetting, input("Work", {{"key", "proxyHost"}})), ScriptResult::text(""));
}

// Each profile is set up to meet one kind of refusal. The rows run against shared state, which
// holds only because a rejected change leaves nothing behind; the second half then removes the
// obstacles and repeats some of the changes.
TEST_F(ScriptCommandsTest, RejectedProfileChanges) {
  Profile& open = app().add("Open");
  Profile& managed = app().add("Managed");
  Profile& disk = app().add("Disk");
  Profile& plain = app().add("Plain");
  Profile& leftovers = app().add("Leftovers");
  app().inUse.insert(open.id());
  app().managed.insert(managed.id());
  app().withDisk.insert(disk.id());
  disk.settings.persistent = true;
  disk.settings.encryptOnDisk = true;
  // Plain is persistent with phishing detection off, so switching detection on is a real change,
  // and switching persistence off at the end has something to undo.
  plain.settings.persistent = true;
  plain.settings.phishingWarning = false;

  struct Row {
    const char* what;
    C command;
    ScriptInput in;
    const char* message;
  };
  // What follows the prefix depends on the error. Profile errors repeat the caller's text
  // ("managed", not the stored "Managed"), consent and range errors name the setting, an address
  // error repeats the value, and an overlong text names the argument. Limits are tested one step
  // outside: port 65536 against 65535, and 1,048,577 bytes against kMaxTextBytes, 1,048,576.
  const Row rows[] = {
      {"deleting an open profile", C::deleteProfile, input("Open"), "Profile is open: Open"},
      {"deleting a managed profile", C::deleteProfile, input("managed"), "Managed profile: managed"},
      {"changing a managed profile", C::setProfileSetting, input("Managed", {{"key", "gpu"}, {"toValue", "0"}}),
       "Managed profile: Managed"},
      {"a managed profile's secret", C::setProfileSetting,
       input("Managed", {{"key", "ikev2Secret"}, {"toValue", "x"}}), "Managed profile: Managed"},
      {"encryption over an existing disk", C::setProfileSetting,
       input("Disk", {{"key", "encryptOnDisk"}, {"toValue", "false"}}), "Profile disk exists: Disk"},
      {"persistence off over an encrypted disk", C::setProfileSetting,
       input("Disk", {{"key", "persistent"}, {"toValue", "false"}}), "Profile disk exists: Disk"},
      {"phishing detection without consent", C::setProfileSetting,
       input("Plain", {{"key", "phishingWarning"}, {"toValue", "true"}}), "Consent required: phishingWarning"},
      {"WARP without the terms", C::setProfileSetting, input("Plain", {{"key", "warp"}, {"toValue", "yes"}}),
       "Consent required: warp"},
      {"the WARP mode without the terms", C::setProfileSetting,
       input("Plain", {{"key", "vpnMode"}, {"toValue", "cloudflareWarp"}}), "Consent required: vpnMode"},
      {"an address that is not a literal", C::setAppSetting,
       input("automation.bindAddress", {{"toValue", "lan.example"}}), "Invalid address: lan.example"},
      {"an empty address", C::setAppSetting, input("automation.bindAddress"), "Invalid address: "},
      {"a port out of range", C::setAppSetting, input("automation.port", {{"toValue", "65536"}}),
       "Value out of range: automation.port"},
      {"a negative port", C::setAppSetting, input("automation.port", {{"toValue", "-1"}}),
       "Value out of range: automation.port"},
      {"a display scale of 3", C::setAppSetting, input("vm.displayScale", {{"toValue", "3"}}),
       "Value out of range: vm.displayScale"},
      {"negative memory", C::setAppSetting, input("vm.memoryGB", {{"toValue", "-4"}}),
       "Value out of range: vm.memoryGB"},
      {"negative processors", C::setAppSetting, input("vm.cpuCount", {{"toValue", "-1"}}),
       "Value out of range: vm.cpuCount"},
      {"an unknown app setting", C::setAppSetting, input("vm.energyMode", {{"toValue", "x"}}),
       "Unknown app setting: vm.energyMode"},
      {"an overlong text", C::setProfileSetting,
       input("Plain", {{"key", "homePage"}, {"toValue", std::string(ScriptCommands::kMaxTextBytes + 1, 'a')}}),
       "Text too long: toValue"},
  };
  // A full copy, so the comparison after the loop covers every field of every profile and not just
  // the ones named in the rows.
  auto before = app().profiles;
  for (auto& row : rows) {
    EXPECT_EQ(run(row.command, row.in), ScriptResult::failure(row.message)) << row.what;
  }
  EXPECT_EQ(app().profiles, before) << "no rejected change was saved";
  EXPECT_FALSE(app().secret(managed.id(), VPNKeychain::ikev2Password)) << "no secret for a managed profile";
  EXPECT_FALSE(defaults.hasStoredValue("automation.bindAddress"));
  EXPECT_FALSE(defaults.hasStoredValue("automation.port"));
  EXPECT_FALSE(defaults.hasStoredValue("vm.memoryGB"));
  // The refused deletes must be stopped before the host is asked to delete, not merely reported as
  // failed afterwards.
  EXPECT_TRUE(std::none_of(app().log.begin(), app().log.end(), [](auto& l) { return l.starts_with("delete"); }));

  // A delete that leaves data behind says what.
  app().deleteLeftovers = {"/data/profiles/x"};
  // The profile is named by id here, and the message repeats that id, followed by a line break and
  // the path left behind.
  EXPECT_EQ(run(C::deleteProfile, input(leftovers.id().string())),
            ScriptResult::failure("Profile not fully removed: " + leftovers.id().string() + "\n/data/profiles/x"));

  // With the consent recorded, and without a disk, the same changes pass.
  defaults.set("phishingConsentAccepted", true);
  defaults.set("warpEULAAccepted", true);
  EXPECT_EQ(run(C::setProfileSetting, input("Plain", {{"key", "phishingWarning"}, {"toValue", "1"}})),
            ScriptResult::nothing());
  EXPECT_EQ(run(C::setProfileSetting, input("Plain", {{"key", "warp"}, {"toValue", "1"}})), ScriptResult::nothing());
  // The same key was refused for Disk. The difference is the existing disk, which Plain does not
  // have.
  EXPECT_EQ(run(C::setProfileSetting, input("Plain", {{"key", "encryptOnDisk"}, {"toValue", "1"}})),
            ScriptResult::nothing());
  // An IPv6 literal is accepted as well as the IPv4 form; only host names and the empty text were
  // turned away above.
  EXPECT_EQ(run(C::setAppSetting, input("automation.bindAddress", {{"toValue", "::1"}})), ScriptResult::nothing());
  // Persistence off takes encryption and phishing detection with it, as the editor does.
  EXPECT_EQ(run(C::setProfileSetting, input("Plain", {{"key", "persistent"}, {"toValue", "false"}})),
            ScriptResult::nothing());
  auto now = *app().profile(plain.id());
  EXPECT_FALSE(now.settings.persistent || now.settings.encryptOnDisk || now.settings.phishingWarning);
  // Set by the "warp" key a few steps earlier; switching persistence off leaves the VPN mode
  // alone.
  EXPECT_EQ(now.settings.vpnMode, VPNMode::cloudflareWarp);
  EXPECT_EQ(run(C::deleteProfile, input("plain")), ScriptResult::nothing());
  EXPECT_FALSE(app().profile(plain.id()));
}

TEST_F(ScriptCommandsTest, AppSettingsReadAndWriteWithTheirFallbacks) {
  // These three answers feed the keyboard layout, natural scrolling and display scale rows, which
  // have no fixed default of their own.
  hostSettings.layout = "de";
  hostSettings.scrolling = false;
  hostSettings.scale = 1;
  struct Get {
    const char* key;
    const char* fresh;
  };
  // Nothing registered: the table's defaults and the host's answers.
  const Get gets[] = {
      {"vm.memoryGB", "0"}, {"vm.cpuCount", "0"}, {"vm.keyboardLayout", "de"}, {"vm.naturalScrolling", "false"},
      {"vm.swapCmdCtrl", "false"}, {"vm.displayScale", "1"}, {"vm.appearance", "system"}, {"vm.networkMode", "nat"},
      {"vm.bridgedInterface", ""}, {"vm.dnsServers", ""}, {"automation.enabled", "false"},
      {"automation.port", "9222"}, {"automation.bindAddress", "127.0.0.1"}, {"launch.defaultProfileID", ""},
  };
  for (auto& g : gets) EXPECT_EQ(run(C::getAppSetting, input(g.key)), ScriptResult::text(g.fresh)) << g.key;
  EXPECT_TRUE(run(C::getAppSetting, input("phishingAnalysis.serverURL")).value->starts_with("https://"));
  EXPECT_EQ(run(C::getAppSetting, input("vm.extraKernelOptions")),
            ScriptResult::failure("Unknown app setting: vm.extraKernelOptions"));
  EXPECT_EQ(run(C::getAppSetting, input(std::nullopt)), ScriptResult::failure("Unknown app setting: "));

  // "stored" is the typed value left in the defaults and "reads" is the text a script gets back;
  // the two are checked separately.
  struct Set {
    const char* key;
    const char* value;
    nlohmann::json stored;
    const char* reads;
  };
  // Unreadable numbers are not rejected but replaced: "x" processors become 0, port "abc" becomes
  // 9222, and an empty display scale becomes 2 even though the host reports 1. Booleans depend on
  // letter case: "yes" is true, "True" is false.
  const Set sets[] = {
      {"vm.memoryGB", "8", 8, "8"}, {"vm.cpuCount", "x", 0, "0"}, {"vm.displayScale", "", 2, "2"},
      {"vm.displayScale", "1", 1, "1"}, {"automation.port", "abc", 9222, "9222"},
      {"automation.port", "0", 0, "0"}, {"vm.naturalScrolling", "yes", true, "true"},
      {"vm.swapCmdCtrl", "True", false, "false"}, {"vm.keyboardLayout", "fr", "fr", "fr"},
      {"vm.appearance", "dark", "dark", "dark"}, {"vm.dnsServers", "1.1.1.1", "1.1.1.1", "1.1.1.1"},
      {"automation.bindAddress", "0.0.0.0", "0.0.0.0", "0.0.0.0"},
      {"phishingAnalysis.serverURL", "https://scan.example", "https://scan.example", "https://scan.example"},
  };
  for (auto& s : sets) {
    // Run without the application, so these writes exercise only the conversion and the defaults,
    // with no pool restart or automation start mixed in.
    EXPECT_EQ(run(C::setAppSetting, input(s.key, {{"toValue", s.value}}), false), ScriptResult::nothing()) << s.key;
    EXPECT_EQ(defaults.value(s.key), s.stored) << s.key << "=" << s.value;
    EXPECT_EQ(run(C::getAppSetting, input(s.key)), ScriptResult::text(s.reads)) << s.key;
  }

  // The launch profile: by exact id or name, stored as the id.
  Profile& work = app().add("Work");
  std::string lower = work.id().string();
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  run(C::setAppSetting, input("launch.defaultProfileID", {{"toValue", "Work"}}));
  EXPECT_EQ(defaults.stringValue("launch.defaultProfileID"), work.id().string());
  // Unlike findProfile, the launch setting matches names and ids in their exact letter case, so
  // "work" and the lower-case id are both refused.
  EXPECT_EQ(run(C::setAppSetting, input("launch.defaultProfileID", {{"toValue", "work"}})),
            ScriptResult::failure("Profile not found: work"));
  EXPECT_EQ(run(C::setAppSetting, input("launch.defaultProfileID", {{"toValue", lower}})),
            ScriptResult::failure("Profile not found: " + lower));
  run(C::setAppSetting, input("launch.defaultProfileID", {{"toValue", work.id().string()}}));
  EXPECT_EQ(defaults.stringValue("launch.defaultProfileID"), work.id().string());
  // No value at all clears the launch profile; the empty text is not looked up as a name.
  run(C::setAppSetting, input("launch.defaultProfileID"));
  EXPECT_EQ(defaults.stringValue("launch.defaultProfileID"), "");
}

// The host's layout, read where nothing is stored, never waits for setxkbmap
// (a stand-in that hangs 10 s): the answer is what the host knows now.
TEST_F(ScriptCommandsTest, TheHostLayoutIsReadWithoutWaitingForSetxkbmap) {
  ::setenv("GSETTINGS_BACKEND", "memory", 0);  // the user's own desktop settings stay out of it
  testing::StandInTools tools({{"DISPLAY", ":93"}, {"XKB_DEFAULT_LAYOUT", "de"}});
  // The real host detector replaces the fixture's fake one. It is declared after the tools, so it
  // is destroyed before their environment goes away.
  LinuxHostSettings desktopHost;
  ScriptContext desktop{executor, defaults, desktopHost, alerts, host};
  std::optional<ScriptResult> answer;
  auto began = std::chrono::steady_clock::now();
  ScriptCommands::perform(C::getAppSetting, desktop, input("vm.keyboardLayout"),
                          [&](ScriptResult result) { answer = result; });
  // Measured in real time, since a blocking call would not show on the test executor's clock. The
  // bound lies far below the 10 s hang, so waiting even once would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_EQ(answer, ScriptResult::text("de"));
}

TEST_F(ScriptCommandsTest, PoolRestartFollowsTheTextAndTheAnswer) {
  // Clears the log before each change, so every check sees only the entries its own call produced.
  auto set = [&](const char* key, const char* value) {
    app().log.clear();
    return run(C::setAppSetting, input(key, {{"toValue", value}}));
  };
  set("vm.memoryGB", "4");
  EXPECT_EQ(app().log, std::vector<std::string>{"restartPool"}) << "never stored: restarts";
  set("vm.memoryGB", "4");
  EXPECT_TRUE(app().log.empty()) << "the same text restarts nothing";
  set("vm.memoryGB", "04");
  // Compared as text: "04" is the same number as the stored 4 but differs from "4", so the pool
  // restarts.
  EXPECT_EQ(app().log, std::vector<std::string>{"restartPool"}) << "a different text restarts";
  set("vm.keyboardLayout", "us");
  EXPECT_TRUE(app().log.empty()) << "not a restart key";
  EXPECT_TRUE(alerts.shown().empty()) << "no sessions, no question";

  // With sessions open the user is asked; "Later" restarts no session.
  Profile& work = app().add("Work");
  Profile& home = app().add("Home");
  // The middle session has no profile. It counts as open, but "Restart All" passes over it below.
  app().openSessions = {{UUID::random(), work}, {UUID::random(), std::nullopt}, {UUID::random(), home}};
  // The answer is a button index in the order checked below: 0 is "Restart All", 1 is "Later". It
  // has to be queued before the change that raises the question.
  alerts.answer(1);
  set("vm.networkMode", "bridged");
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "Restart sessions?");
  EXPECT_EQ(alerts.shown()[0].alert.buttons, (std::vector<std::string>{"Restart All", "Later"}));
  // A generous wait that would let session restarts show up. Only the pool restart is logged, so
  // "Later" spares the sessions but not the pool.
  executor.advance(std::chrono::seconds(1));
  EXPECT_EQ(app().log, std::vector<std::string>{"restartPool"});

  // "Restart All" restarts the sessions with a profile, one after the other.
  alerts.answer(0);
  set("vm.dnsServers", "9.9.9.9");
  // At 150 ms Work has finished and Home is under way. If the restarts ran side by side, "restart
  // Home begin" would come before "restart Work end".
  executor.advance(std::chrono::milliseconds(150));
  EXPECT_EQ(app().log, (std::vector<std::string>{"restartPool", "restart Work begin", "restart Work end",
                                                 "restart Home begin"}));
  executor.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(app().log.back(), "restart Home end");

  // A restart that fails is logged and the next session still restarts.
  app().log.clear();
  app().failingRestarts = {"Work"};
  LogCapture log;
  alerts.answer(0);
  set("vm.dnsServers", "1.1.1.1");
  // The failed restart logs its beginning but no end, and Home still runs to completion within the
  // same 250 ms.
  executor.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(app().log, (std::vector<std::string>{"restartPool", "restart Work begin", "restart Home begin",
                                                 "restart Home end"}));
  EXPECT_TRUE(log.contains("[Scripting] session restart failed: Cannot open browser")) << log.text();
}

TEST_F(ScriptCommandsTest, TheAnswerWaitsForTheRestartQuestion) {
  // One open session is enough to raise the question; with none, the command would answer without
  // asking.
  app().openSessions = {{UUID::random(), app().add("Work")}};
  // A presenter that answers later: the command's answer waits for it.
  struct Later final : AlertPresenter {
    // Holds the command's callback until the test calls it. The question has to come through
    // beginSheet: if runModal were used, pending would stay empty and the assertion below would
    // fail.
    Completion pending;
    AlertResponse runModal(const Alert&) override { return {}; }
    void beginSheet(const Alert&, QWidget*, Completion done) override { pending = std::move(done); }
    bool modalWindowUp() const override { return bool(pending); }
  } later;
  ScriptContext waiting{executor, defaults, hostSettings, later, host};
  std::optional<ScriptResult> answer;
  ScriptCommands::perform(C::setAppSetting, waiting, input("vm.cpuCount", {{"toValue", "3"}}),
                          [&](ScriptResult result) { answer = result; });
  // Runs everything already queued, so the missing answer is due to the open question and not to
  // work that has not had its turn.
  executor.runPending();
  EXPECT_FALSE(answer);
  ASSERT_TRUE(later.pending);
  // The command answers inside this call, without another turn of the executor. "Later" still
  // gives a plain success, because the setting itself was changed.
  later.pending(AlertResponse{1});
  EXPECT_EQ(answer, ScriptResult::nothing());
}

TEST_F(ScriptCommandsTest, AutomationStartsAndStops) {
  run(C::setAppSetting, input("automation.enabled", {{"toValue", "1"}}));
  run(C::setAppSetting, input("automation.enabled", {{"toValue", "nope"}}));
  run(C::setAppSetting, input("automation.port", {{"toValue", "9000"}}));
  // "nope" reads as false and therefore stops automation. Changing the port afterwards, with
  // automation off, starts and stops nothing.
  EXPECT_EQ(app().log, (std::vector<std::string>{"startAutomation", "stopAutomation"}));
  EXPECT_EQ(defaults.boolValue("automation.enabled"), false);
}

TEST_F(ScriptCommandsTest, SessionsAndJSONResults) {
  Profile& work = app().add("Work", ProfileColor::red, "notes");
  work.settings.persistent = true;
  app().add("Plain");
  UUID traced = UUID::random(), quiet = UUID::random();
  app().openSessions = {{traced, work}, {quiet, std::nullopt}};
  app().traces[traced] = "[\n  {\n    \"a\": 1\n  }\n]";
  app().count = 2;
  app().currentPhase = AppState::Phase::initializing("Downloading", 0.5);

  std::string list = *run(C::listProfiles, input(std::nullopt)).value;
  auto parsed = nlohmann::json::parse(list);
  ASSERT_EQ(parsed.size(), 2u);
  // Comparing the whole object also rules out extra keys.
  EXPECT_EQ(parsed[0], (nlohmann::json{{"id", work.id().string()}, {"name", "Work"}, {"persistent", true},
                                       {"color", "red"}, {"comments", "notes"}}));
  // A profile without a colour or comments leaves the keys out rather than sending null or an
  // empty text.
  EXPECT_FALSE(parsed[1].contains("color") || parsed[1].contains("comments"));
  // Keys in ascending order in the text itself.
  EXPECT_LT(list.find("\"color\""), list.find("\"comments\""));
  EXPECT_LT(list.find("\"comments\""), list.find("\"id\""));
  EXPECT_LT(list.find("\"name\""), list.find("\"persistent\""));
  EXPECT_NE(list.find('\n'), std::string::npos) << "pretty-printed";

  std::string state = *run(C::getAppState, input(std::nullopt)).value;
  auto object = nlohmann::json::parse(state);
  // Only the step's text is reported; the progress of 0.5 does not appear.
  EXPECT_EQ(object["phase"], "initializing: Downloading");
  EXPECT_EQ(object["poolReady"], true);
  EXPECT_EQ(object["sessionCount"], 2);
  // Sessions are listed by id alone, including the one without a profile.
  EXPECT_EQ(object["sessions"], (nlohmann::json::array({{{"id", traced.string()}}, {{"id", quiet.string()}}})));
  EXPECT_EQ(object["profiles"][1]["name"], "Plain");
  // Positions in the raw text, because a parsed object no longer shows the order of its keys.
  // "sessionCount" comes before "sessions" since the upper-case C sorts ahead of the lower-case s.
  std::vector<std::size_t> at;
  for (const char* key : {"\"phase\"", "\"poolReady\"", "\"profiles\"", "\"sessionCount\"", "\"sessions\""}) {
    at.push_back(state.find(key));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << state;
  app().currentPhase = AppState::Phase::error("disk full");
  EXPECT_EQ(nlohmann::json::parse(*run(C::getAppState, input(std::nullopt)).value)["phase"], "error: disk full");

  // Traces: the store's text; "[]" without a session or a trace bridge.
  EXPECT_EQ(run(C::getTrace, input(traced.string())), ScriptResult::text(app().traces[traced]));
  EXPECT_EQ(run(C::getTrace, input(quiet.string())), ScriptResult::text("[]"));
  EXPECT_EQ(run(C::getTrace, input("nope")), ScriptResult::text("[]"));
  app().traces[traced] = "[\"\xff\"]";
  // The byte 0xFF cannot occur in UTF-8, so the trace is withheld as a whole and the caller gets
  // the same answer as for a session without one.
  EXPECT_EQ(run(C::getTrace, input(traced.string())), ScriptResult::text("[]"));

  // Toggles find the session by its exact upper-case id.
  std::string lower = quiet.string();
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // Profile ids are accepted in either case, session ids are not, so a lower-cased id that would
  // find a profile finds no session.
  EXPECT_EQ(run(C::toggleTrace, input(lower)), ScriptResult::failure("Session not found: " + lower));
  EXPECT_EQ(run(C::toggleWarp, input(std::nullopt)), ScriptResult::failure("Session not found: "));
  run(C::toggleTrace, input(quiet.string()));
  run(C::toggleWarp, input(traced.string()));
  run(C::openProfileSettings, input("work", {{"category", "vpn"}}));
  run(C::openProfileSettings, input("plain", {{"category", 3}}));
  // A category that is not a text, such as 3, counts as missing: the panel still opens, just
  // without a category.
  EXPECT_EQ(app().log, (std::vector<std::string>{"toggleTrace " + quiet.string(), "toggleWarp " + traced.string(),
                                                 "open " + work.id().string() + " vpn",
                                                 "open " + app().profiles[1].id().string() + " <none>"}));
  EXPECT_EQ(run(C::openProfileSettings, input("ghost")), ScriptResult::failure("Profile not found: ghost"));

  // A name that is not UTF-8 cannot be serialised: the empty result instead.
  app().add("\xc3(");
  // One bad name costs the whole result: the two valid profiles disappear from the list too, and
  // the state loses its phase and sessions. 0xC3 opens a two-byte character that "(" cannot
  // complete.
  EXPECT_EQ(run(C::listProfiles, input(std::nullopt)), ScriptResult::text("[]"));
  EXPECT_EQ(run(C::getAppState, input(std::nullopt)), ScriptResult::text("{}"));
}

}  // namespace
}  // namespace halcyte
