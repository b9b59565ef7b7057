// The road from a window request to a session window: requests that wait
// for the pool, the pending launch's retry, reuse of open windows, a
// persistent profile's disk, key and restore decision, shared windows, the
// audio defaults and the remembered window size.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Platform/core/encoding.h"
#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/profiles/profile_disk.h"
#include "SandboxEngine/vmconfig/profile_prefs.h"
#include "halcyte/delegate/gui_app_delegate_test_support.h"
#include "testing/hanging_keychain.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::DelegateFixture;
using testing::FakeBrowserSession;

struct DelegateWindows : DelegateFixture {
  // Profiles exist, the delegate has started, but no base image: every request waits.
  void startWaiting() {
    makeReady();
    makeDelegate();
    delegate->applicationDidFinishLaunching();
  }
  // The image appears and the pool becomes ready; the waiting requests run.
  void becomeReady() {
    writeBootableImage();
    state->checkState();
    ASSERT_TRUE(state->poolReady());
  }
  // Lets every claim that is coming run to its end.
  void settle() {
    for (int i = 0; i < 20; ++i) executor.advance(100ms);
    pumpUntil([&] { return !state->isLaunching() && sessionsPending() == 0; });
  }
  std::size_t sessionsPending() const { return claimsStarted() - sessionFactory.made.size() - failedClaims; }
  std::size_t failedClaims = 0;
};

// What waits before the pool is ready, and what opens once it is.
constexpr const char* kStartLink = "https://example.org/start";
struct WaitingRow {
  std::string name;
  std::function<void(DelegateWindows&, Profile& work, Profile& home)> act;
  std::optional<std::string> openedProfile;  // "" for a window without profile
  std::optional<std::string> homePage;
  std::optional<std::string> network;
};
struct DelegateWaiting : DelegateWindows, ::testing::WithParamInterface<WaitingRow> {};

TEST_P(DelegateWaiting, RequestsWaitUntilThePoolIsReady) {
  const auto& row = GetParam();
  startWaiting();
  auto work = addProfile("Work");
  auto home = addProfile("Home");
  row.act(*this, work, home);
  EXPECT_EQ(claimsStarted(), 0u);
  becomeReady();
  settle();
  if (!row.openedProfile) {
    EXPECT_EQ(claimsStarted(), 0u);
    return;
  }
  ASSERT_EQ(sessionFactory.made.size(), 1u);
  const auto& request = sessionFactory.made[0]->request;
  EXPECT_EQ(request.profile ? request.profile->name : "", *row.openedProfile);
  if (row.homePage) {
    EXPECT_EQ(request.config.homePage, *row.homePage);
  }
  EXPECT_EQ(request.config.networkInterface, row.network);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelegateWaiting,
    ::testing::Values(
        // A profile, then a link: the profile opens on the link, with its network.
        WaitingRow{"profileThenLink",
                   [](auto& f, Profile& work, Profile&) {
                     f.delegate->openNewBrowser(work, std::nullopt, std::string("nat"));
                     f.delegate->applicationOpen({"mailto:x@example.org", kStartLink});
                   },
                   "Work", kStartLink, "nat"},
        // A profile with a link: only the link waits; once ready it is routed like
        // any incoming link, and with several profiles the chooser asks (here
        // cancelled, so nothing opens: no profile launch was kept).
        WaitingRow{"profileWithLink",
                   [](auto& f, Profile& work, Profile&) {
                     f.delegate->openNewBrowser(work, kStartLink, std::nullopt);
                     f.alerts.answer(1);
                   },
                   std::nullopt, std::nullopt, std::nullopt},
        WaitingRow{"twoProfilesOnlyTheSecond",
                   [](auto& f, Profile& work, Profile& home) {
                     f.delegate->openNewBrowser(work);
                     f.delegate->openNewBrowser(home);
                   },
                   "Home", std::nullopt, std::nullopt},
        WaitingRow{"profileDeletedWhileWaiting",
                   [](auto& f, Profile& work, Profile&) {
                     f.delegate->openNewBrowser(work);
                     f.state->profileManager().deleteProfile(work.id());
                   },
                   std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The picker waits for the profile store, looking again every 250 ms; with
// no picker to show, the start-up profile opens.
struct DelegatePendingPicker : DelegateWindows, ::testing::WithParamInterface<bool> {};

TEST_P(DelegatePendingPicker, WaitsForTheProfileStore) {
  bool showsPicker = GetParam();
  // The profile store settles only when the test lets it.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  customize = [inner = customize, opened](AppState::Environment& env) {
    inner(env);
    env.cloudContainer = [opened]() -> std::optional<std::filesystem::path> {
      opened.wait_for(std::chrono::seconds(10));
      return std::nullopt;
    };
  };
  writeBootableImage();
  make();
  makeDelegate();
  picker->showsPicker = showsPicker;
  delegate->applicationDidFinishLaunching();
  state->setPoolReady(true);  // a ready pool before the profiles (the state itself waits for both)
  delegate->performPendingLaunch();
  executor.advance(250ms);
  EXPECT_TRUE(picker->shows.empty());
  gate->set_value();
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return state->profileManager().isReady();
  }));
  EXPECT_TRUE(picker->shows.empty());
  executor.advance(250ms);
  EXPECT_EQ(picker->shows.size(), 1u);
  if (!showsPicker) {
    ASSERT_TRUE(waitForSessions(1));  // the start-up profile's window
    ASSERT_TRUE(sessionFactory.made[0]->request.profile);
    EXPECT_EQ(sessionFactory.made[0]->request.profile->id(), delegate->startupProfile()->id());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DelegatePendingPicker, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "picker" : "noPicker"; });

// An open window of a persistent profile, or of a shared VM, is brought
// forward (and navigated); otherwise, or when it is closing, a new VM opens.
struct ReuseRow {
  std::string name;
  bool persistent;
  bool shared;
  bool closing;
  bool reused;
};
struct DelegateReuse : DelegateWindows, ::testing::WithParamInterface<ReuseRow> {};

TEST_P(DelegateReuse, ReusesOpenWindowsOfPersistentProfilesAndSharedVMs) {
  const auto& row = GetParam();
  startReady();
  auto profile = addProfile("Work", row.persistent);
  ProfilePrefs(defaults).setRestoreTabsDecision(ProfilePrefs::RestoreDecision::fresh, profile.id());
  delegate->openNewBrowser(profile);
  ASSERT_TRUE(waitForSessions(1));
  auto first = sessionFactory.made[0];
  first->sharedOwner = row.shared;
  if (row.closing) first->markClosing();
  first->window()->showMinimized();

  delegate->openNewBrowser(profile, std::string("https://example.org/again"));
  EXPECT_EQ(state->isLaunching(), !row.reused);
  if (row.reused) {
    EXPECT_EQ(first->navigations, std::vector<std::string>{"https://example.org/again"});
    EXPECT_FALSE(first->window()->isMinimized());
    EXPECT_EQ(claimsStarted(), 1u);
  } else {
    ASSERT_TRUE(waitForSessions(2));
    EXPECT_TRUE(first->navigations.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DelegateReuse,
                         ::testing::Values(ReuseRow{"persistent", true, false, false, true},
                                           ReuseRow{"sharedVM", false, true, false, true},
                                           ReuseRow{"ownVM", false, false, false, false},
                                           ReuseRow{"persistentButClosing", true, false, true, false}),
                         [](const auto& info) { return info.param.name; });

// A persistent profile's first window creates its 1 GiB disk and asks
// nothing; later windows follow the remembered decision or ask, remembering
// the answer only when told to. The decision reaches the shared-window start.
using Decision = ProfilePrefs::RestoreDecision;
struct RestoreRow {
  std::string name;
  bool diskExists;
  std::optional<Decision> remembered;
  std::optional<std::pair<std::size_t, bool>> answer;  // button, remember
  bool restored;
  std::optional<Decision> rememberedAfter;
};
struct DelegateRestore : DelegateWindows, ::testing::WithParamInterface<RestoreRow> {};

TEST_P(DelegateRestore, PersistentDiskAndRestoreDecisions) {
  const auto& row = GetParam();
  startReady();
  sessionFactory.prepareRequest = [](GUIAppDelegate::SessionRequest& request) {
    request.warmVM.graphicsSession = std::make_shared<testing::FakeGraphicsSession>(2);
  };
  auto profile = addProfile("Work", true);
  auto image = state->profileManager().profileDiskURL(profile.id());
  if (row.diskExists) {
    std::filesystem::create_directories(image.parent_path());
    (void)writeFileAtomically(image, "");
  }
  ProfilePrefs prefs(defaults);
  prefs.setRestoreTabsDecision(row.remembered, profile.id());
  if (row.answer) alerts.answer(row.answer->first, row.answer->second);

  LogCapture log;
  delegate->openNewBrowser(profile);
  ASSERT_TRUE(waitForSessions(1));
  EXPECT_EQ(alerts.shown().size(), row.answer ? 1u : 0u);
  if (row.answer) {
    EXPECT_EQ(alerts.shown()[0].alert.messageText, "Restore previous tabs?");
    EXPECT_EQ(alerts.shown()[0].alert.buttons, (std::vector<std::string>{"Restore", "Start Fresh"}));
  }
  EXPECT_EQ(sessionFactory.log->front(), std::string("startSharedWindows A") + (row.restored ? " restore" : ""));
  EXPECT_EQ(prefs.restoreTabsDecision(profile.id()), row.rememberedAfter);
  if (!row.diskExists) {
    EXPECT_EQ(std::filesystem::file_size(image), 1ull << 30);
    EXPECT_TRUE(log.contains("[Profile] Created persistent disk for 'Work' at " + image.string()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelegateRestore,
    ::testing::Values(RestoreRow{"firstUse", false, std::nullopt, std::nullopt, false, std::nullopt},
                      RestoreRow{"rememberedFresh", true, Decision::fresh, std::nullopt, false, Decision::fresh},
                      RestoreRow{"rememberedRestore", true, Decision::restore, std::nullopt, true, Decision::restore},
                      RestoreRow{"askedRestoreRemembered", true, std::nullopt, std::pair<std::size_t, bool>{0, true},
                                 true, Decision::restore},
                      RestoreRow{"askedStartFresh", true, std::nullopt, std::pair<std::size_t, bool>{1, false}, false,
                                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A key the keyring refuses leaves no disk behind: the next window of the
// profile makes its disk afresh and asks nothing about tabs it never had.
TEST_F(DelegateWindows, ARefusedDiskKeyLeavesNoDiskThatLooksUsed) {
  startReady();
  auto profile = addProfile("Work", true);
  auto image = state->profileManager().profileDiskURL(profile.id());
  keychain.failWrites = true;
  LogCapture log;
  delegate->openNewBrowser(profile);
  ASSERT_TRUE(waitForSessions(1));
  EXPECT_TRUE(log.contains("[Profile] Failed to create persistent disk"));
  EXPECT_FALSE(ProfileDisk::diskExists(image));
  sessionFactory.made[0]->markClosing();

  keychain.failWrites = false;
  delegate->openNewBrowser(profile);
  ASSERT_TRUE(waitForSessions(2));
  EXPECT_TRUE(alerts.shown().empty()) << alerts.shown()[0].alert.messageText;
  EXPECT_EQ(std::filesystem::file_size(image), 1ull << 30);
}

// The keyring hangs past a window's time limit while the window reads its
// VPN password or its disk key: the window gives up and says so. When the
// keyring answers after all, that window makes no disk (and, when it gave up
// before asking for the key, no key), and the profile's next window makes
// its disk afresh and asks nothing about tabs it never had.
struct DelegateHangingKeyring : DelegateWindows, ::testing::WithParamInterface<bool> {
  testing::HangingKeychain hanging;  // outlives the delegate
};

TEST_P(DelegateHangingKeyring, AWindowThatTimedOutLeavesNoDiskForTheNext) {
  const bool hangsOnVPNPassword = GetParam();
  delegateKeychain = &hanging;
  startReady();
  ProfileSettings settings;
  settings.persistent = true;
  if (hangsOnVPNPassword) {
    settings.vpnMode = VPNMode::ikev2;
    settings.ikev2Server = "vpn.example.org";
  }
  auto profile = state->profileManager().createProfile("Work", "", std::nullopt, settings);
  auto image = state->profileManager().profileDiskURL(profile.id());
  hanging.hang();
  alerts.answer(0);

  delegate->openNewBrowser(profile);
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return hanging.calls() > 0;
  })) << "the window's gathering is inside the keyring";
  executor.advance(KeychainWorker::shared().timeLimit() + 1s);
  ASSERT_TRUE(pumpUntil([&] { return !alerts.shown().empty(); }));
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "Cannot open browser");
  EXPECT_NE(alerts.shown()[0].alert.informativeText.find("did not answer in time"), std::string::npos)
      << alerts.shown()[0].alert.informativeText;
  EXPECT_EQ(claimsStarted(), 0u);

  hanging.release();
  awaitKeychainWorker();  // the late answer has come
  executor.runPending();
  EXPECT_FALSE(ProfileDisk::diskExists(image)) << "the window that gave up made its disk later";
  if (hangsOnVPNPassword) {
    EXPECT_EQ(hanging.calls(), 1) << "the window that gave up went on asking the keyring";
    EXPECT_FALSE(*hanging.inner.read(ProfileDisk::keyService, profile.id().string()));
  }

  delegate->openNewBrowser(profile);
  ASSERT_TRUE(waitForSessions(1));
  EXPECT_EQ(alerts.shown().size(), 1u) << alerts.shown().back().alert.messageText;
  EXPECT_EQ(std::filesystem::file_size(image), 1ull << 30);
}

INSTANTIATE_TEST_SUITE_P(Cases, DelegateHangingKeyring, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "onTheVPNPassword" : "onTheDiskKey"; });

// A proxy password given at creation is in the keyring, never in the file,
// and a window opened after the profiles are read again carries it, whether
// the store's own read or the window's brought it.
TEST_F(DelegateWindows, ASecretGivenAtCreationReachesALaterWindow) {
  startReady();
  ProfileSettings settings;
  settings.proxyHost = "proxy.example.org";
  settings.proxyPort = 3128;
  settings.proxyPassword = "pp";
  auto created = state->profileManager().createProfile("Proxied", "", std::nullopt, settings);
  awaitKeychainWorker();
  EXPECT_EQ(VPNKeychain(keychain).retrieve(created.id(), VPNKeychain::proxyPassword), "pp");
  auto file = readFile(state->profileManager().localDir() / created.id().string() / "profile.json");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->find("\"pp\""), std::string::npos);

  for (bool storeReadFirst : {true, false}) {
    state->profileManager().reload();
    if (storeReadFirst) awaitKeychainWorker();
    EXPECT_EQ(state->profileManager().secretsLoaded(created.id()), storeReadFirst);
    auto listed = *state->profileManager().profile(created.id());
    delegate->openNewBrowser(listed);
    std::size_t count = storeReadFirst ? 1 : 2;
    ASSERT_TRUE(waitForSessions(count));
    EXPECT_EQ(sessionFactory.made[count - 1]->request.config.proxyPassword, "pp");
    sessionFactory.made[count - 1]->markClosing();
  }
}

// A session's guest-link count goes with the session: what a later session
// at the same address sends is counted afresh.
TEST_F(DelegateWindows, AClosedSessionsGuestLinkCountIsDropped) {
  startReady();
  addProfile("Work");
  delegate->openNewBrowser(state->profileManager().allProfiles()[0]);
  ASSERT_TRUE(waitForSessions(1));
  auto session = sessionFactory.made[0];
  for (std::size_t i = 0; i <= GuestLinkLimiter::kGuestLinkBurst; ++i) alerts.answer(1);  // Cancel each chooser
  {
    LogCapture log;
    for (std::size_t i = 0; i <= GuestLinkLimiter::kGuestLinkBurst; ++i)
      session->onOpenInProfile("https://guest.example/" + std::to_string(i));
    ASSERT_TRUE(log.contains("too many links; dropped"));
  }
  ASSERT_EQ(alerts.shown().size(), GuestLinkLimiter::kGuestLinkBurst);

  session->onClosed(*session);
  LogCapture after;
  session->onOpenInProfile("https://guest.example/after");
  EXPECT_FALSE(after.contains("too many links; dropped"));
  EXPECT_EQ(alerts.shown().size(), GuestLinkLimiter::kGuestLinkBurst + 1) << "the later link was asked about";
  settle();
}

// An encrypting profile opens with its disk and key or not at all: a key the
// keychain cannot read, or one it refuses to store (so that no disk is made),
// opens nothing and says why; with a working keychain the key is made once and
// the window opens.
struct EncryptedDiskRow {
  std::string name;
  bool diskExists;
  bool keychainUnavailable;
  bool keychainRefusesWrites;
  bool opens;
};
struct DelegateEncryptedDisk : DelegateWindows, ::testing::WithParamInterface<EncryptedDiskRow> {};

TEST_P(DelegateEncryptedDisk, NeedsItsDiskAndKey) {
  const auto& row = GetParam();
  startReady();
  auto profile = addProfile("Vault", true, true);
  auto image = state->profileManager().profileDiskURL(profile.id());
  if (row.diskExists) {
    std::filesystem::create_directories(image.parent_path());
    (void)writeFileAtomically(image, "");
  }
  ProfilePrefs(defaults).setRestoreTabsDecision(ProfilePrefs::RestoreDecision::fresh, profile.id());
  keychain.unavailable = row.keychainUnavailable;
  keychain.failWrites = row.keychainRefusesWrites;
  if (!row.opens) alerts.answer(0);

  delegate->openNewBrowser(profile);
  if (row.opens) {
    ASSERT_TRUE(waitForSessions(1));
    auto key = keychain.read(ProfileDisk::keyService, profile.id().string());
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->size(), 64u);
    EXPECT_TRUE(ProfileDisk::diskExists(image));
    return;
  }
  // The key is asked for on the keychain worker: the answer comes on a later turn of the loop.
  ASSERT_TRUE(pumpUntil([&] { return !alerts.shown().empty(); }));
  EXPECT_FALSE(state->isLaunching());
  EXPECT_EQ(claimsStarted(), 0u) << "no VM is claimed without the disk and its key";
  EXPECT_TRUE(sessionFactory.made.empty());
  EXPECT_EQ(ProfileDisk::diskExists(image), row.diskExists) << "a refused key leaves no disk";
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "Cannot open browser");
  const auto& reason = alerts.shown()[0].alert.informativeText;
  EXPECT_NE(reason.find("key"), std::string::npos) << reason;
  if (row.keychainRefusesWrites) {
    EXPECT_NE(reason.find("refuses writes"), std::string::npos) << reason;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DelegateEncryptedDisk,
                         ::testing::Values(EncryptedDiskRow{"keychainUp", true, false, false, true},
                                           EncryptedDiskRow{"firstUse", false, false, false, true},
                                           EncryptedDiskRow{"noSecretService", true, true, false, false},
                                           EncryptedDiskRow{"keyRefusedBeforeTheDisk", false, false, true, false}),
                         [](const auto& info) { return info.param.name; });

// A managed profile's window brings its mTLS material, read on the keychain
// worker before the claim, to its guest; a profile that is not managed never
// has it asked for.
TEST_F(DelegateWindows, AManagedProfilesMaterialIsReadOffTheLoopBeforeItsClaim) {
  InMemoryManagedProfileSource managedSource;
  ManagedProfile managed;
  managed.installId = "inst-1";
  managed.orgSlug = "acme";
  managed.name = "Acme Secure";
  managedSource.put(managed);
  customize = [this, inner = customize, &managedSource](AppState::Environment& env) {
    inner(env);
    env.managedSource = &managedSource;
  };
  renewal->material[managed.id] = {"CERT", "KEY", "CA"};
  startReady();
  ASSERT_TRUE(state->profileManager().isManaged(managed.id));
  auto work = addProfile("Work");

  // The document the claimed guest's configuration agent got, from its "sim: config <length> <hex>" line.
  auto pushed = [&](std::size_t session) -> nlohmann::json {
    auto serial = sessionFactory.made[session]->request.warmVM.serialWaiter;
    if (!pumpUntil([&] { return serial->bufferedText().find("sim: config ") != std::string::npos; })) return nullptr;
    std::istringstream line(serial->bufferedText().substr(serial->bufferedText().find("sim: config ") + 12));
    std::size_t length = 0;
    std::string hex;
    line >> length >> hex;
    return nlohmann::json::parse(hexDecode(hex).value_or(""), nullptr, false);
  };

  delegate->openNewBrowser(*state->profileManager().profile(managed.id));
  ASSERT_TRUE(waitForSessions(1));
  auto document = pushed(0);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["mtls"]["certPem"], "CERT");
  EXPECT_EQ(document["mtls"]["keyPem"], "KEY");
  {
    std::lock_guard lock(renewal->mutex);
    ASSERT_EQ(renewal->askedOn.size(), 1u);
    EXPECT_NE(renewal->askedOn[0], std::this_thread::get_id()) << "asked on the main sequence";
  }

  delegate->openNewBrowser(work);
  ASSERT_TRUE(waitForSessions(2));
  auto plain = pushed(1);
  ASSERT_TRUE(plain.is_object());
  EXPECT_FALSE(plain.contains("mtls"));
  std::lock_guard lock(renewal->mutex);
  EXPECT_EQ(renewal->askedOn.size(), 1u) << "the material of a profile that is not managed was asked for";
}

// Shared windows start only on a graphics session with more than one output;
// each further window joins the list; a failed start keeps one window.
struct SharedRow {
  std::string name;
  std::int64_t outputs;
  bool fails;
  bool started;
};
struct DelegateSharedWindows : DelegateWindows, ::testing::WithParamInterface<SharedRow> {};

TEST_P(DelegateSharedWindows, NeedSeveralOutputs) {
  const auto& row = GetParam();
  startReady();
  sessionFactory.prepareRequest = [&](GUIAppDelegate::SessionRequest& request) {
    request.warmVM.graphicsSession = std::make_shared<testing::FakeGraphicsSession>(row.outputs);
  };
  sessionFactory.prepare = [&](FakeBrowserSession& s) { s.failSharedWindows = row.fails; };
  LogCapture log;
  delegate->openNewBrowser(std::optional<std::string>());
  ASSERT_TRUE(waitForSessions(1));
  auto root = sessionFactory.made[0];
  EXPECT_EQ(bool(root->onWindowCreated), row.started);
  EXPECT_EQ(log.contains("[shared-window] Failed to initialize owner: no shared-window controller"), row.fails);
  if (root->onWindowCreated) {
    GUIAppDelegate::SessionRequest second{*root->warmVM(), root->request.config};
    root->onWindowCreated(std::make_shared<FakeBrowserSession>(executor, second, sessionFactory.log, "A2"));
    EXPECT_EQ(delegate->sessions().size(), 2u);
    EXPECT_EQ(state->sessionCount(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DelegateSharedWindows,
                         ::testing::Values(SharedRow{"oneOutput", 1, false, false},
                                           SharedRow{"twoOutputs", 2, false, true},
                                           SharedRow{"ownerFails", 4, true, false}),
                         [](const auto& info) { return info.param.name; });

// A profile's microphone and speaker are the defaults while its window is
// open and the previous ones come back when it closes.
TEST_F(DelegateWindows, AudioDefaultsComeBackWhenTheWindowCloses) {
  using Direction = MediaDevices::Direction;
  media->devices[Direction::input] = {"builtin-mic", "headset-mic"};
  media->devices[Direction::output] = {"speakers", "headset"};
  media->defaults = {{Direction::input, "builtin-mic"}, {Direction::output, "speakers"}};
  startReady();
  ProfileSettings settings;
  settings.enableMicrophone = true;
  settings.microphoneDeviceID = "headset-mic";
  settings.speakerDeviceID = "headset";
  auto profile = state->profileManager().createProfile("Calls", "", std::nullopt, settings);
  delegate->openNewBrowser(profile);
  ASSERT_TRUE(waitForSessions(1));
  // The sound server is asked off the main sequence.
  EXPECT_TRUE(testing::waitUntil([&] {
    return media->defaultFor(Direction::input) == "headset-mic" && media->defaultFor(Direction::output) == "headset";
  }));

  auto session = sessionFactory.made[0];
  session->onClosed(*session);
  EXPECT_TRUE(delegate->sessions().empty());
  EXPECT_EQ(delegate->retiredSessions().size(), 1u);
  EXPECT_TRUE(testing::waitUntil([&] {
    return media->defaultFor(Direction::input) == "builtin-mic" && media->defaultFor(Direction::output) == "speakers";
  }));
}

// Only finite remembered sizes of at least 800 x 600 are restored, within
// the screen's available area less 50 points, never below 600 high.
TEST(WindowSizeMemory, RestoresWithinTheScreen) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::optional<double> width, height;
    std::optional<QRect> area;
    std::optional<QSize> size;
  };
  const QRect laptop(0, 0, 1440, 900);
  for (const auto& row : {
           Row{1200, 800, laptop, QSize(1200, 800)},
           Row{700, 900, laptop, std::nullopt},
           Row{800, 600, laptop, QSize(800, 600)},
           Row{2000, 1400, laptop, QSize(1440, 850)},
           Row{2000, 1400, std::nullopt, QSize(1440, 850)},
           Row{1000, 900, QRect(0, 0, 1000, 500), QSize(1000, 600)},
           Row{std::nullopt, 900, laptop, std::nullopt},
           Row{nan, 900, laptop, std::nullopt},
           Row{1200, inf, laptop, std::nullopt},
           Row{-1200, -900, laptop, std::nullopt},
       }) {
    EXPECT_EQ(BrowserSession::rememberedContentSize(row.width, row.height, row.area), row.size)
        << row.width.value_or(-1) << " x " << row.height.value_or(-1);
  }
}

}  // namespace
}  // namespace halcyte
