/*
 * Checks the Settings model against a fake executor, clipboard and application state, with no
 * window and no real waiting. Each test makes a model through the fixture, drives it as the
 * controls would, and reads the outcome in the store, in the model's getters or in what the fakes
 * counted and recorded. Time moves when a test calls executor.advance(), which lets the quiet
 * period and the copy marks be checked at exact moments. Where a figure must agree with a
 * session's, the test builds that VMConfig and compares.
 */
#include "halcyte/settings/settings_model.h"

#include <gtest/gtest.h>

#include "SandboxEngine/profiles/profile_settings.h"
#include "SandboxEngine/profiles/vm_config_inputs.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "halcyte/settings/settings_test_support.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_main_executor.h"
#include "testing/memory_keychain.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using Keys = AppSettingsKeys;
constexpr std::uint64_t GiB = 1ull << 30;

// A model is a local of its test, so it is destroyed before these members, which it refers to
// until its destructor has removed its observers.
struct SettingsModelTest : ::testing::Test {
  testing::FakeMainExecutor executor;
  UserDefaults defaults{""};
  testing::RecordingClipboard clipboard;
  std::shared_ptr<testing::CountingSettingsState> state = std::make_shared<testing::CountingSettingsState>();
  SettingsHost host = testing::fakeSettingsHost();

  // The model gets a copy of host as it is at this call but shares the state. Changing host
  // therefore takes a new make(), while a change to state is seen by a model already made.
  std::unique_ptr<SettingsModel> make(bool withState = true, std::optional<std::string> pane = std::nullopt,
                                      UserDefaults* store = nullptr) {
    return std::make_unique<SettingsModel>(
        SettingsModel::Environment{executor, store ? *store : defaults, clipboard, host, withState ? state : nullptr},
        pane);
  }
};

// Every reader sees the table's defaults on an empty store, and a value of
// the wrong type reads as the default, in the window and in a session's VM.
TEST_F(SettingsModelTest, EmptyAndWronglyTypedStoresReadTheTablesDefaults) {
  testing::MemoryKeychain keychain;
  VPNKeychain secrets{keychain};
  testing::FakeHostSettings hostSettings;
  // Runs twice with the same expectations, first on an empty store and then on one filled with
  // values of the wrong type; the text passed in tells which round failed.
  auto check = [&](const char* when) {
    auto model = make();
    EXPECT_EQ(model->memoryGB(), 0) << when;
    EXPECT_EQ(model->cpuCount(), 0) << when;
    EXPECT_FALSE(model->swapCmdCtrl()) << when;
    EXPECT_EQ(model->appearance(), "system") << when;
    EXPECT_EQ(model->dnsServers(), "") << when;
    EXPECT_EQ(model->networkMode(), "nat") << when;
    EXPECT_EQ(model->bridgedInterface(), "") << when;
    EXPECT_EQ(model->extraKernelOptions(), VMConfig::defaultExtraKernelOptions()) << when;
    EXPECT_FALSE(model->kernelOptionsWarningShown()) << when;
    EXPECT_EQ(model->energyMode(), "automatic") << when;
    EXPECT_EQ(model->phishingServerURL(), Keys::defaultPhishingServerURL()) << when;
    EXPECT_FALSE(model->phishingResetShown()) << when;
    EXPECT_FALSE(model->automationEnabled()) << when;
    EXPECT_EQ(model->automationPort(), 9222) << when;
    EXPECT_EQ(model->bindAddress(), "127.0.0.1") << when;
    EXPECT_EQ(model->launchProfileID(), "") << when;
    EXPECT_EQ(model->linksProfileID(), "") << when;
    EXPECT_EQ(Keys::boolValue(defaults, Keys::kMetalRenderer), true) << when;

    ProfileSettings plain;
    plain.nativeChrome = false;  // which turns automation on by itself
    // The 16 GiB and 8 processors go to the session side; the model takes its own figures from the
    // fake host, and both have to arrive at the same automatic memory size.
    VMConfig config = plain.toVMConfig(std::nullopt, {secrets, defaults, hostSettings, {16 * GiB, 8}});
    EXPECT_FALSE(config.swapCmdCtrl) << when;
    EXPECT_EQ(config.extraKernelOptions, VMConfig::defaultExtraKernelOptions()) << when;
    EXPECT_FALSE(config.enableAutomation) << when;
    EXPECT_EQ(config.memorySize, std::uint64_t(model->memorySelection()) * GiB) << when;
  };
  check("empty store");
  for (const auto& setting : Keys::all()) {
    // A number where text is expected, text where a number or a Bool is.
    defaults.set(setting.key, setting.type == AppSetting::Type::string ? nlohmann::json(7) : nlohmann::json("x"));
  }
  check("wrong types");
  // A setting added to or removed from the table breaks these counts, which points back to the
  // checks above that may need a line for it.
  EXPECT_EQ(Keys::all().size(), 19u);
  EXPECT_EQ(std::count_if(Keys::all().begin(), Keys::all().end(), [](auto& s) { return s.bound; }), 16);

  UserDefaults registered{""};
  Keys::registerDefaults(registered);
  EXPECT_EQ(registered.integerValue(Keys::kAutomationPort), 9222);
  EXPECT_EQ(registered.boolValue(Keys::kSwapCmdCtrl), false);
  // A registered default is returned by the store like a stored value, as the port shows, and
  // would keep storedKeyboardLayout() from ever asking the host.
  EXPECT_TRUE(registered.value(Keys::kKeyboardLayout).is_null()) << "detected from the host, never registered";
}

// "Automatic" shows what the session configuration will give, on any host.
TEST_F(SettingsModelTest, AutomaticFiguresMatchTheSessionConfiguration) {
  testing::MemoryKeychain keychain;
  VPNKeychain secrets{keychain};
  testing::FakeHostSettings hostSettings;
  struct Host {
    std::int64_t processors;
    std::uint64_t memory;
    std::int64_t cpus;
    std::int64_t gb;
  };
  // The fields are processors, memory, expected processors and expected GB. The rows cover both
  // ends and the middle: 2 processors are all given and 32 give 12, while 8 and 16 GiB both give 2
  // GB, 24 gives 3 and 64 gives 4.
  for (auto h : {Host{2, 8 * GiB, 2, 2}, Host{10, 16 * GiB, 5, 2}, Host{10, 24 * GiB, 5, 3}, Host{32, 64 * GiB, 12, 4}}) {
    host.processorCount = h.processors;
    host.physicalMemory = h.memory;
    auto model = make();
    VMConfig config = ProfileSettings().toVMConfig(std::nullopt, {secrets, defaults, hostSettings, {h.memory, h.processors}});
    EXPECT_EQ(model->autoCPU(), config.cpuCount) << h.processors;
    EXPECT_EQ(model->autoCPU(), h.cpus);
    EXPECT_EQ(model->cpuChoices().front().label, "Automatic (" + std::to_string(h.cpus) + ")");
    EXPECT_EQ(model->cpuChoices().size(), std::size_t(h.processors) + 1);
    EXPECT_EQ(std::uint64_t(model->memorySelection()) * GiB, config.memorySize) << h.memory / GiB;
    EXPECT_EQ(model->memorySelection(), h.gb);
  }
  defaults.set(Keys::kMemoryGB, 5);  // outside the choices: stays stored, nothing marked
  EXPECT_EQ(make()->memorySelection(), 5);
}

// A VM-shaping control restarts the pool once per real change; picking what
// is already chosen, or a control that shapes nothing, restarts nothing.
TEST_F(SettingsModelTest, PoolRestartsPerControl) {
  // Needed for the two renderer cases: without an available renderer the switch returns before it
  // compares or stores.
  host.rendererAvailable = true;
  struct Case {
    const char* control;
    std::function<void(SettingsModel&)> change;
    int restarts;
  };
  // Each count follows from the value read at the start. The automatic memory of the fake host is
  // 2 GB, so choosing 2 is no change; processors start at 0, the network at "nat", the scale at 2
  // and the renderer at on. Bridged and back to NAT are two changes, hence two restarts, although
  // the end equals the start.
  const Case cases[] = {
      {"memory to 4 GB", [](SettingsModel& m) { m.setMemoryGB(4); }, 1},
      {"memory to the automatic size", [](SettingsModel& m) { m.setMemoryGB(2); }, 0},
      {"memory twice", [](SettingsModel& m) { m.setMemoryGB(8), m.setMemoryGB(8); }, 1},
      {"processors", [](SettingsModel& m) { m.setCPUCount(3); }, 1},
      {"processors automatic again", [](SettingsModel& m) { m.setCPUCount(0); }, 0},
      {"bridged then NAT", [](SettingsModel& m) { m.setNetworkMode("bridged"), m.setNetworkMode("nat"); }, 2},
      {"NAT again", [](SettingsModel& m) { m.setNetworkMode("nat"); }, 0},
      {"interface", [](SettingsModel& m) { m.setBridgedInterface("enp3s0"); }, 1},
      {"scale 2 to 1", [](SettingsModel& m) { m.setDisplayScale(1); }, 1},
      {"scale 2 again", [](SettingsModel& m) { m.setDisplayScale(2); }, 0},
      {"renderer off", [](SettingsModel& m) { m.setMetalRendererEnabled(false); }, 1},
      {"renderer on as it is", [](SettingsModel& m) { m.setMetalRendererEnabled(true); }, 0},
      {"kernel reset to the default it has", [](SettingsModel& m) { m.resetKernelOptions(); }, 0},
      {"stored only", [](SettingsModel& m) {
         m.setEnergyMode("lowPower"), m.setAppearance("dark"), m.setSwapCmdCtrl(true);
         m.setPhishingServerURL("https://pa.example/api"), m.setLaunchProfileID("X"), m.setAutomationEnabled(true);
       }, 0},
  };
  for (const auto& c : cases) {
    // A fresh store per case keeps one case's values from being the next one's starting point. It
    // is declared before the model, which still needs it in its destructor.
    UserDefaults store{""};
    state->restarts = 0;
    auto model = make(true, std::nullopt, &store);
    c.change(*model);
    // Five seconds are longer than the quiet period, so a restart that was only delayed would be
    // counted too.
    executor.advance(5s);
    EXPECT_EQ(state->restarts, c.restarts) << c.control;
  }
  // Without a GPU renderer the switch cannot change.
  host.rendererAvailable = false;
  state->restarts = 0;
  auto model = make();
  model->setMetalRendererEnabled(false);
  EXPECT_EQ(state->restarts, 0);
  EXPECT_FALSE(defaults.hasStoredValue(Keys::kMetalRenderer));
  EXPECT_FALSE(model->metalRendererShown());
}

// The kernel-options and DNS fields store every keystroke but restart the
// pool once their edits pause for a second, or at once when the window closes.
TEST_F(SettingsModelTest, TextFieldsRestartAfterAQuietSecond) {
  auto model = make();
  std::string typed;
  // Seven characters, 300 ms apart: each starts the one-second wait anew, so no restart falls
  // within the loop. The last one is typed at 1.8 s and the loop ends at 2.1 s, so the restart is
  // due at 2.8 s, 700 ms later.
  for (char c : std::string("1.1.1.1")) {
    typed += c;
    model->setDNSServers(typed);
    EXPECT_EQ(defaults.stringValue(Keys::kDNSServers), typed) << "stored as typed";
    executor.advance(300ms);
  }
  EXPECT_EQ(state->restarts, 0);
  executor.advance(700ms);
  EXPECT_EQ(state->restarts, 1);
  executor.advance(5s);
  EXPECT_EQ(state->restarts, 1);

  model->setExtraKernelOptions("q");
  model->setExtraKernelOptions("qu");
  model->setExtraKernelOptions("qui");
  EXPECT_TRUE(model->kernelOptionsWarningShown());
  model->flush();  // the window closes
  EXPECT_EQ(state->restarts, 2);
  executor.advance(5s);
  EXPECT_EQ(state->restarts, 2) << "the flushed restart does not come again";

  // The stored text goes from "qui" to "quiet" and on to the default. The edit's own restart is
  // cancelled, so the count rises by one, for the reset.
  model->setExtraKernelOptions("quiet");
  model->resetKernelOptions();  // one change, at once, replacing the pending one
  EXPECT_EQ(state->restarts, 3);
  EXPECT_FALSE(model->kernelOptionsWarningShown());
  executor.advance(5s);
  EXPECT_EQ(state->restarts, 3);

  std::string blank = VMConfig::defaultExtraKernelOptions() + " ";
  model->setExtraKernelOptions(blank);
  EXPECT_TRUE(model->kernelOptionsWarningShown()) << "one extra blank counts";
}

// Keyboard layout and scrolling wait for "Rebuild required"; Cancel puts the
// controls back, Rebuild Image stores only what changed and rebuilds once.
TEST_F(SettingsModelTest, RebuildConfirmation) {
  defaults.set(Keys::kKeyboardLayout, "us");
  auto model = make();
  int asked = 0;
  model->setOnConfirm([&](SettingsModel::Confirmation c) {
    EXPECT_EQ(c, SettingsModel::Confirmation::rebuild);
    ++asked;
  });
  model->chooseKeyboardLayout("us");
  EXPECT_EQ(asked, 0) << "the stored layout asks nothing";

  model->chooseKeyboardLayout("de");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(model->rebuildConfirmShown());
  EXPECT_EQ(defaults.stringValue(Keys::kKeyboardLayout), "us") << "nothing stored yet";
  model->answerRebuild(false);
  EXPECT_EQ(model->keyboardLayout(), "us");
  EXPECT_FALSE(model->pendingKeyboard());
  EXPECT_EQ(state->rebuilds, 0);

  // Makes the scrolling in use differ from the false chosen next; an equal value would ask
  // nothing.
  state->naturalScrolling = true;
  model->chooseNaturalScrolling(false);
  EXPECT_EQ(asked, 2);
  // The layout refused above must not come back: cancelling reset pendingKeyboard_, so this answer
  // writes the scrolling entry alone.
  model->answerRebuild(true);
  EXPECT_EQ(defaults.boolValue(Keys::kNaturalScrolling), false);
  EXPECT_EQ(defaults.stringValue(Keys::kKeyboardLayout), "us") << "the layout was not part of it";
  EXPECT_EQ(state->rebuilds, 1);
  EXPECT_FALSE(model->rebuildConfirmShown());

  // Loading with a host layout outside the list raises nothing.
  defaults.remove(Keys::kKeyboardLayout);
  host.keyboardLayout = [] { return std::string("de:nodeadkeys"); };
  auto other = make();
  other->setOnConfirm([&](SettingsModel::Confirmation) { ++asked; });
  other->load();
  EXPECT_EQ(other->keyboardLayout(), "de:nodeadkeys");
  EXPECT_EQ(asked, 2);
}

// A title such as "Managed Profile" selects its pane; a word in lower case, an unknown title or no
// pane at all leads to General. The row "general" cannot tell a match from that fallback, but
// "managed" can.
TEST_F(SettingsModelTest, InitialPaneMatchesATitleExactly) {
  struct Case {
    std::optional<std::string> pane;
    AppSettingsCategory expected;
  };
  for (const auto& c : {Case{"Managed Profile", AppSettingsCategory::managed}, Case{"Storage", AppSettingsCategory::storage},
                        Case{"managed", AppSettingsCategory::general}, Case{"general", AppSettingsCategory::general},
                        Case{"Settings", AppSettingsCategory::general}, Case{std::nullopt, AppSettingsCategory::general}}) {
    EXPECT_EQ(make(false, c.pane)->selectedCategory(), c.expected) << c.pane.value_or("(none)");
  }
}

// Each copy marks its button for 1.5 s; every press schedules its own reset,
// which clears whatever is marked when it fires.
TEST_F(SettingsModelTest, CopyConfirmationsShareOneMark) {
  auto model = make();
  model->copy("curl a", "/sessions");
  EXPECT_EQ(model->copiedID(), "/sessions");
  // The first press is at 0 with its reset at 1.5 s, the second at 1 s with its reset at 2.5 s.
  // The two steps after the second press land on exactly these moments.
  executor.advance(1s);
  model->copy("snippet", "mcp");
  EXPECT_EQ(model->copiedID(), "mcp");
  executor.advance(500ms);
  EXPECT_EQ(model->copiedID(), std::nullopt) << "the first press's reset ends the second mark";
  executor.advance(1s);
  EXPECT_EQ(model->copiedID(), std::nullopt);
  EXPECT_EQ(clipboard.copies, (std::vector<std::string>{"curl a", "snippet"}));
  EXPECT_EQ(executor.activeTimerCount(), 0u);
}

// A window without an application state stores settings and does nothing else.
TEST_F(SettingsModelTest, WithoutAStateActionsDoNothing) {
  // The fixture's state exists but is not handed to the model, and its counters must still be zero
  // at the end. The model does get the store, so the settings written here can be read back.
  auto model = make(false);
  model->setMemoryGB(8);
  model->setDNSServers("9.9.9.9");
  model->chooseKeyboardLayout("fr");
  model->answerRebuild(true);
  model->requestReset();
  model->answerReset(true);
  model->setEnrollCode("  a-b  ");
  // With no state there is nobody to ask: the code is cleared, and the in-flight flag falls again
  // before the call returns.
  model->enrollTapped();
  model->syncNow();
  model->flush();
  executor.advance(5s);
  EXPECT_EQ(defaults.integerValue(Keys::kMemoryGB), 8);
  EXPECT_EQ(defaults.stringValue(Keys::kKeyboardLayout), "fr") << "the keys are written either way";
  EXPECT_EQ(model->enrollCode(), "") << "Enroll clears the code";
  EXPECT_FALSE(model->enrollInFlight());
  EXPECT_EQ(model->diskUsage(), "\u2014");
  EXPECT_FALSE(model->enrolled());
  EXPECT_EQ(model->profileChoices("Ask Every Time").size(), 1u);
  EXPECT_EQ(state->restarts + state->rebuilds + state->resets + state->syncs, 0);
}

// The fake state keeps each request with its done callback, so the test decides when and how an
// attempt ends and can look at the model in between.
TEST_F(SettingsModelTest, ManagedEnrolmentForm) {
  auto model = make();
  model->setEnrollCode(" \t ");
  EXPECT_FALSE(model->enrollEnabled()) << "blanks only";
  model->setEnrollCode("  Maple-River-stone\t");
  model->setManagedServerURL("   ");
  EXPECT_TRUE(model->enrollEnabled());
  model->enrollTapped();
  ASSERT_EQ(state->enrollmentsAsked.size(), 1u);
  EXPECT_EQ(state->enrollmentsAsked[0].code, "Maple-River-stone") << "trimmed, case and word count kept";
  EXPECT_EQ(state->enrollmentsAsked[0].serverURL, std::nullopt) << "empty field: the default server";
  EXPECT_TRUE(model->enrollInFlight());
  EXPECT_FALSE(model->enrollEnabled());
  model->enrollTapped();
  EXPECT_EQ(state->enrollmentsAsked.size(), 1u) << "one attempt at a time";

  state->enrollmentsAsked[0].done(std::string("The enrollment code is not valid."));
  EXPECT_EQ(model->enrollError(), "The enrollment code is not valid.");
  EXPECT_EQ(model->enrollCode(), "  Maple-River-stone\t") << "kept for correction";
  EXPECT_FALSE(model->enrolled());

  model->setManagedServerURL(" https://cp.example ");
  model->enrollTapped();
  EXPECT_EQ(model->enrollError(), std::nullopt) << "cleared by the next press";
  EXPECT_EQ(state->enrollmentsAsked[1].serverURL, "https://cp.example");
  // Filled before the success is reported, because enrolled() and enrollments() read the state's
  // list on each call and keep nothing themselves.
  state->enrollmentList = {testing::identity("i1", "acme"), testing::identity("i2", "globex")};
  state->enrollmentsAsked[1].done(std::nullopt);
  EXPECT_EQ(model->enrollCode(), "");
  EXPECT_EQ(model->managedServerURL(), " https://cp.example ") << "the server field keeps its text";
  EXPECT_TRUE(model->enrolled());

  // A bare host is an https:// server; a field that names no server is
  // refused, and the code goes nowhere.
  model->setEnrollCode("Maple-River-stone");
  model->setManagedServerURL(" manage.corp.example\t");
  model->enrollTapped();
  ASSERT_EQ(state->enrollmentsAsked.size(), 3u);
  EXPECT_EQ(state->enrollmentsAsked[2].serverURL, "https://manage.corp.example");
  state->enrollmentsAsked[2].done(std::nullopt);
  // The address is refused before the state is called, so the number of requests stays at 3 while
  // the error is set and the code kept.
  model->setEnrollCode("Maple-River-stone");
  model->setManagedServerURL("not a server");
  model->enrollTapped();
  EXPECT_EQ(state->enrollmentsAsked.size(), 3u);
  EXPECT_FALSE(model->enrollInFlight());
  ASSERT_TRUE(model->enrollError());
  EXPECT_NE(model->enrollError()->find("is not a server address"), std::string::npos) << *model->enrollError();
  EXPECT_EQ(model->enrollCode(), "Maple-River-stone");

  model->requestUnenroll("i2");
  model->answerUnenroll(false);
  EXPECT_TRUE(state->unenrolled.empty());
  EXPECT_EQ(model->pendingUnenroll(), std::nullopt);
  model->requestUnenroll("i1");
  model->answerUnenroll(true);
  EXPECT_EQ(state->unenrolled, std::vector<std::string>{"i1"});
  ASSERT_EQ(model->enrollments().size(), 1u);
  EXPECT_EQ(model->enrollments()[0].orgSlug, "globex");

  state->syncRunning = true;
  model->syncNow();
  EXPECT_EQ(state->syncs, 0) << "a sync is running";
  state->syncRunning = false;
  model->syncNow();
  model->enrollAnother();
  EXPECT_EQ(state->syncs, 1);
  EXPECT_EQ(state->enrollmentWindows, 1);

  // A result arriving after the window is gone is dropped.
  model->setEnrollCode("late");
  model->enrollTapped();
  auto done = state->enrollmentsAsked.back().done;
  // Destroying the model ends alive_, so the callback finds its weak reference expired and returns
  // before it touches the freed object.
  model.reset();
  done(std::nullopt);
}

TEST_F(SettingsModelTest, StoragePaneFiguresAndReset) {
  auto model = make();
  EXPECT_EQ(model->diskUsage(), "5.37 GB");
  state->usage = "No base image";
  EXPECT_EQ(model->diskUsage(), "No base image");
  EXPECT_EQ(model->storagePath(), "~/.local/share/halcyte");
  host.homeDirectory = "/home/ad";  // a prefix that is not the folder
  EXPECT_EQ(make()->storagePath(), "/home/ada/.local/share/halcyte");
  // The trailing slash is stripped before the comparison. Were it kept, the prefix would end on
  // the slash, the next character would be a dot, and the path would not be abbreviated.
  host.homeDirectory = "/home/ada/";
  EXPECT_EQ(make()->storagePath(), "~/.local/share/halcyte");

  model->requestReset();
  EXPECT_TRUE(model->resetConfirmShown());
  EXPECT_EQ(state->resets, 0) << "the button only opens the question";
  model->answerReset(false);
  EXPECT_EQ(state->resets, 0);
  model->requestReset();
  model->answerReset(true);
  EXPECT_EQ(state->resets, 1);
  EXPECT_FALSE(model->resetConfirmShown());
}

// Stored values outside a picker's entries stay stored; outside changes redraw.
TEST_F(SettingsModelTest, OutsideValuesStayAndRedraw) {
  defaults.set(Keys::kEnergyMode, "turbo");
  defaults.set(Keys::kAutomationBindAddress, "192.168.1.9");
  auto model = make();
  int redraws = 0;
  // Set after the constructor, whose load() also reports a change, so the count starts at zero
  // here.
  model->setOnChange([&] { ++redraws; });
  EXPECT_EQ(model->energyMode(), "turbo");
  EXPECT_FALSE(model->allInterfacesWarningShown());
  // The test runs on the executor's main thread, so the observer redraws inside set() and no
  // posted task has to run first.
  defaults.set(Keys::kAutomationBindAddress, "0.0.0.0");  // a script, say
  EXPECT_EQ(redraws, 1);
  EXPECT_TRUE(model->allInterfacesWarningShown());
  state->changed();
  EXPECT_EQ(redraws, 2);
  std::string huge(100000, 'x');
  huge[5] = '\n';
  model->setPhishingServerURL(huge);
  EXPECT_EQ(defaults.stringValue(Keys::kPhishingServerURL), huge) << "stored as given";
  EXPECT_TRUE(model->phishingResetShown());
  model->resetPhishingServerURL();
  EXPECT_FALSE(model->phishingResetShown());
}

}  // namespace
}  // namespace halcyte
