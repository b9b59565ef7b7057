// A window's native chrome against a fake tab agent on a manual clock: the
// input gate, a command per chrome action, the prefetch, a child window's
// scoped bridge and the profile chip.

#include "halcyte/session/native_chrome_wiring.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QToolBar>

#include "halcyte/chrome/views/active_tab_pill.h"
#include "halcyte/chrome/views/native_compact_bar_view.h"
#include "halcyte/chrome/views/native_tab_bar_chrome.h"
#include "halcyte/chrome/views/site_info_popover.h"
#include "halcyte/session/native_chrome_cropper.h"
#include "halcyte/session/native_chrome_test_support.h"
#include "halcyte/session/navigation_text.h"
#include "halcyte/session/session_header_row.h"
#include "testing/test_certificates.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::tab;

// The tests share one fixture, which supplies the executor with its manual clock, the host and the
// fake tab bridges in the order they were made. Work posted to the executor waits for runPending
// or advance, so a test decides when answers and timers arrive.
class NativeChromeWiringTest : public ::testing::Test {
 protected:
  testing::ChromeSessionFixture fixture;
};

// Two reports separate the cases: the gate opens on a non-empty list, not on the first report of
// whatever kind.
TEST_F(NativeChromeWiringTest, TheGuestsFirstNonEmptyTabListOpensInputAndGivesTheViewTheKeyboard) {
  auto session = fixture.make();
  testing::ChromeSessionFixture::showActive(*session);
  PrecisionScrollVMView* view = session->precisionView();
  auto& bridge = *fixture.bridges.at(0);
  EXPECT_FALSE(view->inputReady());

  // An empty list replaces the tabs but neither opens input nor moves the keyboard.
  session->nativeTabBar()->setTabs({tab("old")});
  bridge.reportTabs({});
  EXPECT_TRUE(session->nativeTabBar()->tabs().empty());
  EXPECT_FALSE(view->inputReady());
  EXPECT_NE(session->window()->focusWidget(), view);

  bridge.reportTabs({tab("a", true)});
  EXPECT_TRUE(view->inputReady());
  EXPECT_EQ(session->window()->focusWidget(), view);
  EXPECT_EQ(session->nativeTabBar()->tabs().size(), 1u);
}

TEST_F(NativeChromeWiringTest, AGuestThatNeverReportsATabGetsInputAfterTwentySecondsButNotTheKeyboard) {
  auto session = fixture.make();
  testing::ChromeSessionFixture::showActive(*session);
  PrecisionScrollVMView* view = session->precisionView();
  // kInputFallback is 20 s, so the clock first stops at 19.99 s with the gate still closed, and
  // the next 10 ms land exactly on the deadline.
  fixture.executor.advance(NativeChromeWiring::kInputFallback - 10ms);
  EXPECT_FALSE(view->inputReady());
  fixture.executor.advance(10ms);
  EXPECT_TRUE(view->inputReady());
  EXPECT_NE(session->window()->focusWidget(), view);
}

// The fake records commands as text, so one list comparison checks their order, their target tabs
// and that no action sent a second command.
TEST_F(NativeChromeWiringTest, EveryChromeActionBecomesOneTabCommand) {
  auto session = fixture.make(std::nullopt, nullptr, std::nullopt, 56);
  auto& bridge = *fixture.bridges.at(0);
  NativeTabBarModel& model = *session->nativeTabBar();
  bridge.reportTabs({tab("a", true), tab("b")});
  bridge.suggestions = {{"Example", "https://example.com/"}};

  model.onActivate()("b");
  EXPECT_EQ(model.activeTab()->id, "b");  // before the guest confirms
  model.onClose()("a");
  model.onReload()("b");
  model.onBack()("b");
  model.onForward()("b");
  session->cropper()->onExit();
  std::vector<TabBridge::HistoryEntry> suggestions;
  // The answer comes through a callback that needs the executor to be pumped. A missing answer
  // leaves the vector empty, which the size check below then catches.
  spawn(model.fetchHistorySuggestions()("exa"), [&](std::optional<std::vector<TabBridge::HistoryEntry>> answer,
                                                   std::exception_ptr) { suggestions = answer.value_or(suggestions); });
  fixture.executor.runPending();
  EXPECT_EQ(suggestions.size(), 1u);
  EXPECT_EQ(bridge.commands(), (std::vector<std::string>{"activate b", "close a", "reload b", "back b", "forward b",
                                                         "mouse_park", "query_history exa"}));
  // Seven entries are recorded but six sends are counted: the five tab actions and mouse_park
  // count, while query_history, which waits for an answer, does not.
  EXPECT_EQ(bridge.willSends(), 6);  // every command, not the request
}

TEST_F(NativeChromeWiringTest, NavigatingNormalisesTheTextAndTargetsTheActiveTabElseOpensOne) {
  auto session = fixture.make();
  auto& bridge = *fixture.bridges.at(0);
  NativeTabBarModel& model = *session->nativeTabBar();
  PrecisionScrollVMView* view = session->precisionView();

  // The active tab is the second one, so a command for b cannot come from simply taking the first
  // tab.
  bridge.reportTabs({tab("a"), tab("b", true)});
  // Set by hand, so that the check after navigating shows that the navigation itself clears it.
  view->setDeclinesFirstResponder(true);
  model.onNavigate()("  example.com \n");
  EXPECT_EQ(model.navigatingTabID(), std::optional<std::string>("b"));
  EXPECT_FALSE(view->declinesFirstResponder());  // the keyboard goes back to the page

  model.onNavigate()("chrome://settings");
  // With no tab left there is no active one to navigate, so the next text goes out as a "new"
  // command. It has a space and no passing prefix, so it becomes the search address followed by
  // "two%20words".
  bridge.reportTabs({});
  model.onNavigate()("two words");
  EXPECT_EQ(bridge.commands(),
            (std::vector<std::string>{"navigate b https://example.com", "navigate b chrome://settings",
                                      "new " + std::string(webSearchAddress()) + "two%20words"}));
}

TEST_F(NativeChromeWiringTest, ANewTabFromTheChromeOpensBlankAndAsksForTheAddressField) {
  auto session = fixture.make();
  auto& bridge = *fixture.bridges.at(0);
  NativeTabBarModel& model = *session->nativeTabBar();
  model.onWillFocusAddressField()();
  EXPECT_TRUE(session->precisionView()->declinesFirstResponder());
  // Reset after the first callback, so that the last check proves onNewTab sets the flag again by
  // itself.
  session->precisionView()->setDeclinesFirstResponder(false);

  model.onNewTab()();
  EXPECT_EQ(bridge.commands(), std::vector<std::string>{"new about:blank"});
  // The guest has reported no tab yet, so the request for the address field can only be pending at
  // this point.
  EXPECT_TRUE(model.pendingFocusOnActiveChange());
  EXPECT_TRUE(session->precisionView()->declinesFirstResponder());
}

TEST_F(NativeChromeWiringTest, EachConnectionPrefetchesBookmarksAndHistoryAndAnUnansweredOneKeepsTheLast) {
  auto session = fixture.make();
  auto& bridge = *fixture.bridges.at(0);
  TabBridge::BookmarkTree tree;
  tree.bookmarkBar.push_back({"Docs", "https://docs.example/", {}});
  TabBridge::HistoryLists lists;
  lists.recentlyVisited.push_back({"Visited", "https://visited.example/"});
  bridge.bookmarks = tree;
  bridge.history = lists;
  // Connecting is what starts the prefetch. The fake's replies are set beforehand, and runPending
  // delivers them into the session's caches.
  bridge.connect();
  fixture.executor.runPending();
  // Both caches are optional, so this has to stop the test before the lines below dereference
  // them.
  ASSERT_TRUE(session->cachedBookmarkTree && session->cachedHistory);
  EXPECT_EQ(session->cachedBookmarkTree->bookmarkBar.at(0).name, "Docs");

  // From here the fake has no answer to give. The second connection still asks for both lists,
  // which makes four recorded requests, but the cached values from the first one must survive.
  bridge.bookmarks.reset();
  bridge.history.reset();
  bridge.connect();
  fixture.executor.runPending();
  EXPECT_EQ(bridge.commands(),
            (std::vector<std::string>{"get_bookmarks", "get_history", "get_bookmarks", "get_history"}));
  ASSERT_TRUE(session->cachedHistory);
  EXPECT_EQ(session->cachedHistory->recentlyVisited.at(0).url, "https://visited.example/");
}

TEST_F(NativeChromeWiringTest, AChildWindowsBridgeIsScopedOverTheRootsAndCommandsOnlyItsWindow) {
  auto root = fixture.make();
  // The child is made with the root session and window id 2, and its bridge is derived from the
  // root's instead of from a socket device.
  auto child = fixture.make(std::nullopt, root, 2);
  ASSERT_EQ(fixture.bridges.size(), 1u);  // the child makes no bridge of its own
  auto& rootBridge = *fixture.bridges[0];
  ASSERT_EQ(rootBridge.children.size(), 1u);
  EXPECT_EQ(rootBridge.children[0]->windowID, std::optional<std::int64_t>(2));
  EXPECT_EQ(child->chromeTabBridge(), rootBridge.children[0]);

  rootBridge.children[0]->reportTabs({tab("x", true)});
  child->nativeTabBar()->onReload()("x");
  // The child's command travels through the root's bridge and is recorded there with the prefix
  // "@2", its window id.
  EXPECT_EQ(rootBridge.commands(), std::vector<std::string>{"@2 reload x"});
  // The report went to the child's scoped bridge, so the root's model must not have picked up tab
  // x.
  EXPECT_TRUE(root->nativeTabBar()->tabs().empty());
}

TEST_F(NativeChromeWiringTest, TheProfileChipShowsTheProfileAndItsMenuReachesTheApplication) {
  Profile profile = testing::ChromeSessionFixture::profile("Work");
  fixture.host->managed = true;
  auto session = fixture.make(profile);
  NativeTabBarModel& model = *session->nativeTabBar();
  EXPECT_EQ(model.profileName(), std::optional<std::string>("Work"));
  EXPECT_EQ(model.profileID(), std::optional<UUID>(profile.id()));
  EXPECT_EQ(model.profileColor(), std::optional<ProfileColor>(ProfileColor::teal));
  EXPECT_TRUE(model.profileIsManaged());

  // The stored copy gets another name than the one the window opened with. The "settings Work
  // renamed" entry below then shows that editing looks the profile up again instead of using the
  // window's own copy.
  fixture.host->stored = profile;
  fixture.host->stored->name = "Work renamed";
  model.onOpenDifferentProfile()();
  model.onManageProfiles()();
  model.onEditProfile()();
  model.onDeleteProfile()();
  fixture.host->stored.reset();  // deleted since the window opened
  model.onEditProfile()();
  // Without an editor, managing profiles must do nothing.
  fixture.host->hasEditor = false;
  model.onManageProfiles()();
  // Six chip actions ran but four calls are expected: the edit of the deleted profile and the
  // manage action without an editor leave no entry.
  EXPECT_EQ(fixture.host->calls, (std::vector<std::string>{"choose none", "picker", "settings Work renamed",
                                                           "delete " + profile.id().string()}));

  // A window without a profile has no name, and its chip callbacks are left empty, so code that
  // calls them must test them first.
  auto anonymous = fixture.make();
  NativeTabBarModel& bare = *anonymous->nativeTabBar();
  EXPECT_FALSE(bare.profileName());
  EXPECT_FALSE(bare.onEditProfile());
  EXPECT_FALSE(bare.onOpenDifferentProfile());
}

TEST_F(NativeChromeWiringTest, TheChromesToolbarSitsInTheHeaderRowAndLeavesWithTheView) {
  auto session = fixture.make();
  NativeChromeWiring* chrome = session->nativeChrome();
  ASSERT_NE(chrome, nullptr);
  EXPECT_EQ(session->headerRow()->chromeToolbar(), &chrome->chrome().toolbar());
  EXPECT_TRUE(chrome->hasKeyMonitors());
  session->detachView();
  QApplication::processEvents();  // the old view is deleted later
  // Deferred deletions are dispatched explicitly, because processEvents alone does not run them
  // outside a running event loop. Without this the old view could still be the toolbar's parent.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(chrome->chrome().toolbar().parentWidget(), nullptr);  // the chrome keeps it
}

// The site information of a page the guest trusts through the profile's
// own root says the connection is secure; a window without that root does not.
TEST_F(NativeChromeWiringTest, ThePopoverTrustsTheProfilesRootCertificates) {
  // The leaf is signed by this root and names a.test, the host of the page reported below. The
  // root's presence in the profile is therefore the one thing that differs between the two rounds.
  auto root = testing::makeTestCertificate({{{"CN", "Profile Root"}}, "", true}, nullptr);
  auto leaf = testing::makeTestCertificate({{{"CN", "a.test"}}, "DNS:a.test", false}, &root);
  for (bool withRoot : {true, false}) {
    // Set before the session is made, because the wiring takes the certificates as one of its
    // construction inputs.
    fixture.rootCAs = withRoot ? std::vector<std::string>{root.certificatePEM} : std::vector<std::string>{};
    auto session = fixture.make();
    // Each round adds a bridge to the fixture, so the current session's bridge is the last one,
    // not the first.
    auto* bridge = fixture.bridges.back();
    bridge->certificates = {testing::certificateDER(leaf.certificatePEM)};
    bridge->reportTabs({tab("t", true, "https://a.test/page")});
    fixture.executor.runPending();
    auto* pill = dynamic_cast<ActiveTabPill*>(session->nativeChrome()->chrome().compactBar().pill("t"));
    ASSERT_NE(pill, nullptr);
    pill->toggleSiteInfo();
    ASSERT_NE(pill->siteInfo(), nullptr);
    // The certificate check finishes later, so the wait pumps the executor on each poll. Reading
    // the title while it is still loading would test an unfinished state.
    EXPECT_TRUE(testing::waitUntil([&] {
      fixture.executor.runPending();
      return !pill->siteInfo()->loadingCertificate();
    }));
    EXPECT_EQ(pill->siteInfo()->securityTitle(), withRoot ? "Connection is secure" : "Connection is not secure")
        << withRoot;
    // Closes the popover again before the session goes away at the end of the round.
    pill->toggleSiteInfo();
  }
}

TEST_F(NativeChromeWiringTest, AWindowWithoutSocketDeviceHasNoChrome) {
  auto machine = std::make_shared<testing::FakeSessionMachine>();
  // The environment is built by hand so that the machine can lack a socket device. Native chrome
  // is still switched on in the config, so the null results below come from the missing device and
  // not from the setting.
  machine->hasSocketDevice = false;
  BrowserSessionWindow::Environment env{fixture.executor, fixture.defaults, fixture.alerts, fixture.keyWindows, {},
                                        std::make_shared<testing::LowPowerOff>()};
  WarmVM warm;
  warm.vm = machine;
  VMConfig config;
  config.nativeChrome = true;
  auto session = BrowserSessionWindow::create(env, {warm, config, std::nullopt});
  EXPECT_EQ(session->nativeChrome(), nullptr);
  EXPECT_EQ(session->tabBridge(), nullptr);
  session->performNativeChromeShortcut("t");  // nothing to do, and no crash
}

}  // namespace
}  // namespace halcyte
