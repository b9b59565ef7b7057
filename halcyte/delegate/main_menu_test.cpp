/*
 * Drives the application's menus against a fake host, fake browser sessions and a fake executor,
 * and compares the menu trees as dumped text. A test sets plain fields on the host or a session,
 * then causes an update by opening a menu, calling validate or a rebuild, or advancing the
 * executor. Guest answers and the GPU refresh arrive only when the executor advances, so a check
 * placed before the advance sees the cached state and one after it sees the refreshed state.
 * Triggered commands end up in the host's list of performed commands, where the tests read the
 * command and the data its item carried.
 */
#include "halcyte/delegate/main_menu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QUuid>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/fake_main_executor.h"
#include "testing/fake_menu_session.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using testing::FakeMenuSession;

// Answers the menu's questions straight from public fields. Changing a field notifies nobody: the
// menu sees the new value when it next validates, rebuilds or refreshes.
struct FakeHost final : MainMenuHost {
  bool isReady() const override { return ready; }
  std::vector<std::shared_ptr<BrowserSession>> menuSessions() const override {
    // A vector of derived pointers does not convert to a vector of base pointers, so the range is
    // copied element by element, which keeps the opening order.
    return {sessions.begin(), sessions.end()};
  }
  std::shared_ptr<BrowserSession> keyWindowSession() const override { return key; }
  std::vector<ProfileMenuEntry> profileMenuEntries(std::optional<UUID>) const override { return entries; }
  std::optional<Profile> startupProfile() const override { return startup; }
  bool isManaged(const UUID& id) const override { return managed.count(id) > 0; }
  bool metalRendererAvailable() const override { return gpuAvailable; }
  bool metalRendererEnabled() const override { return gpuEnabled; }
  void perform(MenuCommand command, const QVariant& represented) override {
    performed.emplace_back(command, represented);
  }

  bool ready = true;
  std::vector<std::shared_ptr<FakeMenuSession>> sessions;
  // Independent of `sessions`: adding a session does not make it key, and null stands for no key
  // window.
  std::shared_ptr<BrowserSession> key;
  std::vector<ProfileMenuEntry> entries;
  std::optional<Profile> startup;
  std::set<UUID> managed;
  // While this is false the renderer item is expected disabled and unchecked, even though
  // `gpuEnabled` starts out true.
  bool gpuAvailable = false;
  bool gpuEnabled = true;
  std::vector<std::pair<MenuCommand, QVariant>> performed;
};

// Member order matters: the menu is created from the executor and the host and keeps references to
// both, so they must be declared before it and are destroyed after it. The destructor's body runs
// while all three are still alive.
struct MenuRig {
  testing::FakeMainExecutor executor;
  FakeHost host;
  std::shared_ptr<MainMenu> menu = MainMenu::create(host, executor);

  // A guest request the test left unanswered runs out, so that its
  // coroutine ends and lets its window go.
  ~MenuRig() { executor.advance(testing::FakeTabBridge::kTimeout); }

  // Adds an open window without making it key. Without an argument the window has no profile,
  // which sends the menu to the start-up profile.
  std::shared_ptr<FakeMenuSession> addSession(std::optional<Profile> profile = std::nullopt) {
    auto session = FakeMenuSession::make(executor, std::move(profile));
    host.sessions.push_back(session);
    return session;
  }
  // Opens `m` as the user does (the menu's about-to-show handling) and dumps it.
  std::string opened(QMenu* m) {
    menu->menuWillOpen(m);
    return MainMenu::dump(*m);
  }
};

// Inheriting the rig lets test bodies use `menu`, `host` and `executor` directly, with a fresh set
// for every test.
struct MainMenuTest : ::testing::Test, MenuRig {};

Profile profileNamed(const std::string& name, bool persistent = false, bool printing = true) {
  ProfileSettings settings;
  settings.persistent = persistent;
  settings.allowPrinting = printing;
  return Profile(name, "", ProfileColor::blue, settings);
}

// The whole bar, with its keys and enabled states, as the user first sees it.
TEST_F(MainMenuTest, TheMenuBarMatchesItsGoldenDump) {
  std::string actual = menu->dump();
  auto golden = testing::sourceDirectory() / "halcyte/delegate/testdata/main_menu.txt";
  // The temporary stream is flushed and closed at the end of this statement, before the file is
  // read back. With the variable set, the comparison below therefore reads what was just written.
  if (std::getenv("HALCYTE_UPDATE_GOLDENS")) std::ofstream(golden) << actual;
  std::ifstream in(golden);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

// Every replayed guest shortcut names a command of the key table; hiding
// applications is not one.
TEST_F(MainMenuTest, ReplayedGuestShortcutsTriggerTheirCommands) {
  struct Row {
    const char* name;
    // Empty when the replay must return false.
    std::optional<MenuCommand> command;
  };
  for (auto row : {Row{"n", MenuCommand::newWindow}, Row{"private-window", MenuCommand::newPrivateWindow},
                   Row{"o", MenuCommand::openTraceFile}, Row{"app-settings", MenuCommand::showSettings},
                   Row{"quit", MenuCommand::quit}, Row{"bookmarks-manager", MenuCommand::openBookmarksManager},
                   Row{"hide-others", std::nullopt}, Row{"x", std::nullopt}}) {
    // Cleared per row so that the size check below counts this row's command alone.
    host.performed.clear();
    // The bookmarks manager item is disabled without a key window, so every row gets one with
    // chrome.
    auto key = addSession();
    key->withChrome();
    host.key = key;
    bool ran = menu->replayShortcut(row.name);
    EXPECT_EQ(ran, row.command.has_value()) << row.name;
    if (row.command) {
      ASSERT_EQ(host.performed.size(), 1u) << row.name;
      EXPECT_EQ(host.performed[0].first, *row.command) << row.name;
    }
  }
  // A disabled item does not run from a replay either.
  host.ready = false;
  host.performed.clear();
  // The same name ran in the first row, so the refusal comes from the disabled item and not from
  // an unknown name.
  EXPECT_FALSE(menu->replayShortcut("n"));
  EXPECT_TRUE(host.performed.empty());
}

// The validation table: each row a window situation and what the items show.
TEST_F(MainMenuTest, ValidationEnablesAndRetitlesByTheKeyWindow) {
  auto work = profileNamed("Work");
  auto managed = profileNamed("Corp");
  auto noPrint = profileNamed("Kiosk", false, false);
  // A row lists only the items it is about; the state of the others goes unchecked.
  struct Row {
    const char* name;
    std::function<void(MenuRig&)> arrange;
    std::map<MenuCommand, bool> enabled;
    std::map<MenuCommand, std::string> titles;
  };
  std::vector<Row> rows = {
      {"no window, no profile",
       [](MenuRig&) {},
       {{MenuCommand::print, false},
        {MenuCommand::openBookmarksManager, false},
        {MenuCommand::showFullHistory, false},
        {MenuCommand::toggleFileDrawer, false},
        {MenuCommand::editProfile, false},
        {MenuCommand::deleteProfile, false},
        {MenuCommand::newWindow, true},
        {MenuCommand::openTraceFile, true}},
       {{MenuCommand::editProfile, "Edit Profile…"}, {MenuCommand::deleteProfile, "Delete Profile…"}}},
      {"key window with chrome, drawer and a printing profile",
       [work](MenuRig& t) {
         auto s = t.addSession(work);
         s->withChrome();
         // Together with the key window this turns the file drawer item on; the first row has
         // neither and expects it off.
         s->fileTransfer = true;
         t.host.key = s;
       },
       {{MenuCommand::print, true},
        {MenuCommand::bookmarkThisTab, true},
        {MenuCommand::showFullHistory, true},
        {MenuCommand::toggleFileDrawer, true},
        {MenuCommand::editProfile, true},
        {MenuCommand::deleteProfile, true}},
       {{MenuCommand::editProfile, "Edit “Work”…"}, {MenuCommand::deleteProfile, "Delete “Work”…"}}},
      {"printing not allowed",
       [noPrint](MenuRig& t) {
         // The window has chrome as in the row above, so printing is off because of the profile's
         // `allowPrinting`.
         auto s = t.addSession(noPrint);
         s->withChrome();
         t.host.key = s;
       },
       {{MenuCommand::print, false}},
       {}},
      {"a managed target profile",
       [managed](MenuRig& t) {
         // The captured copy keeps the profile's identifier, so the id marked as managed is the
         // key window's own. Deleting is disabled but its item is still retitled, while editing
         // stays enabled and turns into viewing.
         t.host.key = t.addSession(managed);
         t.host.managed.insert(managed.id());
       },
       {{MenuCommand::editProfile, true}, {MenuCommand::deleteProfile, false}, {MenuCommand::print, false}},
       {{MenuCommand::editProfile, "View “Corp” Settings…"}, {MenuCommand::deleteProfile, "Delete “Corp”…"}}},
      {"profile-less key window: the start-up profile",
       [work](MenuRig& t) {
         t.host.key = t.addSession();
         t.host.startup = work;
       },
       {{MenuCommand::editProfile, true}},
       {{MenuCommand::editProfile, "Edit “Work”…"}}},
      {"not ready",
       [](MenuRig& t) { t.host.ready = false; },
       {{MenuCommand::newWindow, false},
        {MenuCommand::newPrivateWindow, false},
        {MenuCommand::showSettings, true},
        {MenuCommand::manageProfiles, true},
        {MenuCommand::newProfile, true},
        {MenuCommand::openTraceFile, true},
        {MenuCommand::recreateBaseImage, true},
        {MenuCommand::quit, true}},
       {}},
  };
  for (auto& row : rows) {
    // A rig per row, in place of the fixture's own, because item titles survive a validation
    // without a target and would leak from one row into the next.
    MenuRig t;
    row.arrange(t);
    t.menu->rebuildHistoryMenu();  // "Show Full History" exists once the menu was filled
    t.menu->validate();
    for (auto& [command, enabled] : row.enabled)
      EXPECT_EQ(t.menu->action(command)->isEnabled(), enabled) << row.name << " item " << int(command);
    for (auto& [command, title] : row.titles)
      EXPECT_EQ(t.menu->action(command)->text().toStdString(), title) << row.name;
  }
}

// Without a target the profile items keep the title they had.
TEST_F(MainMenuTest, ProfileItemsKeepTheirLastTitleWithoutTarget) {
  host.startup = profileNamed("Home");
  // This first pass puts "Home" into the title; the second, with no target left, must disable the
  // item and leave that text alone.
  menu->validate();
  host.startup.reset();
  menu->validate();
  EXPECT_FALSE(menu->action(MenuCommand::editProfile)->isEnabled());
  EXPECT_EQ(menu->action(MenuCommand::editProfile)->text().toStdString(), "Edit “Home”…");
}

TEST_F(MainMenuTest, ProfilesSubmenuListsEveryProfileAndCarriesItsIdentifier) {
  auto a = profileNamed("Persistent", true);
  auto b = profileNamed("Plain");
  // The third entry has an empty name, hence the two spaces in "New  Window" below.
  host.entries = {{a.id(), "Persistent", ProfileColor::red, false, true, false, true},
                  {b.id(), "Plain", std::nullopt, false, false, false, true},
                  {UUID::random(), "", std::nullopt, false, true, false, false}};
  EXPECT_EQ(opened(menu->profilesSubmenu()), "Show Persistent Window\nNew Plain Window\nNew  Window\n");
  host.ready = false;
  EXPECT_EQ(opened(menu->profilesSubmenu()),
            "Show Persistent Window  [off]\nNew Plain Window  [off]\nNew  Window  [off]\n");
  host.ready = true;
  // Opened again so that the items are enabled once more; triggering a disabled action does
  // nothing.
  menu->menuWillOpen(menu->profilesSubmenu());
  menu->profilesSubmenu()->actions()[0]->trigger();
  ASSERT_EQ(host.performed.size(), 1u);
  EXPECT_EQ(host.performed[0].first, MenuCommand::openProfileWindow);
  // QUuid prints lower-case digits, in braces by default, so both are normalised before comparing
  // with the profile's own upper-case form.
  EXPECT_EQ(host.performed[0].second.value<QUuid>().toString(QUuid::WithoutBraces).toUpper().toStdString(),
            a.id().string());
}

TabBridge::BookmarkNode bookmark(std::string name, std::string url) { return {std::move(name), std::move(url), {}}; }
// A node without a URL is a folder, even when it has no children.
TabBridge::BookmarkNode folder(std::string name, std::vector<TabBridge::BookmarkNode> children) {
  return {std::move(name), std::nullopt, std::move(children)};
}

// The Bookmarks menu opens from the window's cache, is refilled in place
// when the guest answers, and keeps the cache when it does not.
TEST_F(MainMenuTest, BookmarksComeFromTheCacheThenFromTheGuest) {
  auto key = addSession(profileNamed("Work"));
  key->withChrome();
  host.key = key;
  key->cachedBookmarkTree = TabBridge::BookmarkTree{{bookmark("Cached", "https://cached.example/")}, {}};
  // Covers the title fallbacks: a nameless bookmark shows its URL, a nameless folder "Untitled
  // Folder", and a folder without children a disabled "(Empty)" item. The second list goes under
  // "Other Bookmarks".
  key->bridge->bookmarks =
      TabBridge::BookmarkTree{{bookmark("", "https://example.org/" + std::string(120, 'a')),
                               folder("", {}), folder("Deep", {folder("Deeper", {bookmark("Leaf", "https://leaf.example/")})})},
                              {bookmark("Other one", "https://other.example/")}};
  std::string fixed =
      "Open Bookmarks Manager  <Meta+Alt+B>\nToggle Bookmarks Bar  <Meta+Shift+B>\nBookmark This Tab  <Meta+D>\n";
  // The guest's tree is already set but the executor has not advanced, so only the cached bookmark
  // may show.
  EXPECT_EQ(opened(menu->bookmarksMenu()), fixed + "----\nCached\n");
  executor.advance(std::chrono::milliseconds(100));
  // The URL has 20 + 120 = 140 characters. The title keeps the first 99 (20 + 79) and adds the
  // ellipsis, which makes 100.
  std::string longTitle = "https://example.org/" + std::string(79, 'a') + "…";
  EXPECT_EQ(MainMenu::dump(*menu->bookmarksMenu()), fixed + "----\n" + longTitle +
                                                        "\nUntitled Folder\n  (Empty)  [off]\nDeep\n  Deeper\n    Leaf\n"
                                                        "Other Bookmarks\n  Other one\n");
  // The bookmark item carries its URL; triggering it asks the host.
  menu->bookmarksMenu()->actions()[4]->trigger();
  // The item triggered is the first guest bookmark: positions 0 to 2 hold the fixed commands and 3
  // the separator.
  ASSERT_EQ(host.performed.size(), 1u);
  // The item's data is the full URL, not the shortened title.
  EXPECT_EQ(host.performed[0].second.toString().toStdString(), "https://example.org/" + std::string(120, 'a'));

  // A silent guest: after 5 s the menu still shows the cache.
  key->bridge->bookmarks.reset();
  menu->menuWillOpen(menu->bookmarksMenu());
  executor.advance(std::chrono::seconds(5));
  // One request per opening so far; dumping the menu and triggering an item ask the guest nothing.
  EXPECT_EQ(key->bridge->bookmarkRequests, 2);
  // "Other one" came with the first answer, so that answer has replaced the original cache with
  // its "Cached" entry.
  EXPECT_NE(MainMenu::dump(*menu->bookmarksMenu()).find("Other one"), std::string::npos);

  // An empty answer replaces the cache: only the fixed items remain, without separator.
  key->bridge->bookmarks = TabBridge::BookmarkTree{};
  menu->menuWillOpen(menu->bookmarksMenu());
  executor.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(MainMenu::dump(*menu->bookmarksMenu()), fixed);
}

TEST_F(MainMenuTest, HistoryShowsItsSectionsAndAlwaysShowFullHistory) {
  auto key = addSession();
  key->withChrome();
  host.key = key;
  EXPECT_EQ(opened(menu->historyMenu()), "Show Full History  <Meta+Y>\n");
  // The first list is empty and must leave no heading behind. In the second, the nameless entry
  // falls back to its URL.
  key->bridge->history = TabBridge::HistoryLists{{}, {{"", "https://a.example/"}, {"B", "https://b.example/"}}};
  EXPECT_EQ(opened(menu->historyMenu()), "Show Full History  <Meta+Y>\n") << "nothing cached yet";
  executor.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(MainMenu::dump(*menu->historyMenu()),
            "== Recently Visited ==\nhttps://a.example/\nB\n----\nShow Full History  <Meta+Y>\n");
  // Without a key window the items are there but disabled.
  host.key.reset();
  // The cached entries belong to the key window, so they disappear with it and only the fixed item
  // is left.
  menu->rebuildHistoryMenu();
  EXPECT_EQ(MainMenu::dump(*menu->historyMenu()), "Show Full History  <Meta+Y>  [off]\n");
}

// The GPU menu's title follows the key window or the last visible one, and
// its items stay as they are while it is open.
TEST_F(MainMenuTest, GraphicsMenuShowsRendererStatesAndIsNotRebuiltWhileOpen) {
  // No time has passed yet: this is the state from the fill done at creation.
  EXPECT_EQ(menu->graphicsMenu()->title().toStdString(), "GPU");
  EXPECT_EQ(MainMenu::dump(*menu->graphicsMenu()),
            "No browser window active  [off]\n----\nUse OpenGL Renderer  [off]\n");

  host.gpuAvailable = true;
  auto software = addSession(profileNamed("Soft"));
  auto starting = addSession(profileNamed("Start"));
  auto metal = addSession(profileNamed("Fast"));
  auto unavailable = addSession(profileNamed("Broken"));
  // With the middle flag true, a last value of 0 reads as "Starting GPU" and 12 as "OpenGL"; with
  // the flag false the name is "GPU unavailable". The first session has no device set and counts
  // as software.
  starting->device = BrowserSession::GraphicsDeviceStatus{"virgl", true, 0};
  metal->device = BrowserSession::GraphicsDeviceStatus{"virgl", true, 12};
  unavailable->device = BrowserSession::GraphicsDeviceStatus{"virgl", false, 0};
  for (auto& s : host.sessions) s->window()->show();
  // Hiding the newest window makes "Fast" the last visible one, so it supplies the title, and it
  // keeps "Broken" out of the list below.
  unavailable->window()->hide();
  executor.advance(MainMenu::kGraphicsRefreshInterval);
  EXPECT_EQ(menu->graphicsMenu()->title().toStdString(), "OpenGL") << "the last visible window, none being key";
  EXPECT_FALSE(menu->graphicsMenuItem()->icon().isNull()) << "the badge of an OpenGL window";
  EXPECT_EQ(MainMenu::dump(*menu->graphicsMenu()),
            "Renderer: OpenGL  [off]\n----\nUse OpenGL Renderer  [x]\n----\nSoft: Software  [off]\n"
            "Start: Starting GPU  [off]\nFast: OpenGL  [off]\n");
  // Asked of the session directly, since a hidden window has no line in the menu.
  EXPECT_EQ(unavailable->rendererDisplayName(), "GPU unavailable");

  menu->menuWillOpen(menu->graphicsMenu());
  // "Fast" is still visible, so a title of "Software" shows that the key window takes precedence
  // over the last visible one.
  host.key = software;
  starting->markClosing();
  executor.advance(MainMenu::kGraphicsRefreshInterval);
  EXPECT_EQ(menu->graphicsMenu()->title().toStdString(), "Software") << "the title follows while open";
  EXPECT_NE(MainMenu::dump(*menu->graphicsMenu()).find("Renderer: OpenGL"), std::string::npos)
      << "the items stay while open";
  menu->menuDidClose(menu->graphicsMenu());
  // The items catch up with pending work alone, without waiting for another refresh interval.
  // "Start" is gone because it is closing.
  executor.runPending();
  EXPECT_EQ(MainMenu::dump(*menu->graphicsMenu()),
            "Renderer: Software  [off]\n----\nUse OpenGL Renderer  [x]\n----\nSoft: Software  [off]\n"
            "Fast: OpenGL  [off]\n");
  for (auto& s : host.sessions) s->window()->hide();
}

TEST_F(MainMenuTest, EveryBrowserWindowGetsTheSameMenus) {
  QMainWindow a, b;
  menu->attachTo(a);
  menu->attachTo(b);
  // Attaching the same window twice must not add the menus again: the count below stays 8, not 16.
  menu->attachTo(a);
  ASSERT_TRUE(a.menuBar() && b.menuBar());
  EXPECT_EQ(a.menuBar()->actions().size(), 8);
  // Compares action pointers in order, so both bars must hold the very same menus and not equal
  // copies.
  EXPECT_EQ(a.menuBar()->actions(), b.menuBar()->actions());
}

}  // namespace
}  // namespace halcyte
