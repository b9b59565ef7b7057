/*
 * Tests the routing rules, the chooser alert, the shortened and wrappable link forms, the guest
 * limit and the list of other browsers. Routing and chooser cases are tables whose rows hold an
 * input and the expected outcome, with the row's name printed on failure. The browser list is
 * checked in a child process against desktop entries written to a temporary folder, and the child
 * reports its result through its exit code.
 */
#include "halcyte/delegate/link_routing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "testing/test_support.h"

namespace halcyte {
namespace {

// The rows tell profiles apart by id(), so two profiles made here must not share an id.
Profile named(const std::string& name, std::optional<ProfileColor> color = std::nullopt) {
  return Profile(name, "", color, ProfileSettings());
}

const std::string kLink = "https://example.org/page";

// One routing case. The state is a function of the profile list, so that a row can put the ids of
// those same profiles into its sessions and default. `session` and `profile` are compared only for
// the kind named beside them, and an empty lastLog is not compared.
struct RouteRow {
  const char* name;
  std::vector<std::string> urls;
  std::function<LinkRoutingState(const std::vector<Profile>&)> state;
  LinkRoute::Kind kind;
  std::size_t session = 0;        // navigateSession
  std::string profile;            // openProfile
  // A row that expects no link must set this to empty, because a dropped route carries no URL.
  std::string url = kLink;
  std::string lastLog;            // the last "[URL]" line
};

// Three profiles every row can use: P0 "Work", P1 "Home", P2 "Solo".
std::vector<Profile> profiles() { return {named("Work"), named("Home"), named("Solo")}; }

// The common starting point; rows for the time before readiness build this state and then clear
// `ready`.
LinkRoutingState ready(std::vector<Profile> list, std::vector<RoutingSession> sessions = {}) {
  LinkRoutingState state;
  state.ready = true;
  state.phaseName = "ready";
  state.profiles = std::move(list);
  state.sessions = std::move(sessions);
  return state;
}

TEST(LinkRouting, IncomingLinksFollowTheRoutingSteps) {
  // Made once and handed to every row, so the ids in a row's sessions match those in its profile
  // list.
  auto p = profiles();
  std::vector<RouteRow> rows = {
      {"only the second URL is http", {"ftp://files.example/x", kLink},
       [](auto& p) { return ready({p[0]}); }, LinkRoute::Kind::openProfile, 0, "Work", kLink,
       "opening new browser for single profile 'Work' with URL"},
      {"two https URLs: the first", {kLink, "https://second.example/"},
       [](auto& p) { return ready({p[0]}); }, LinkRoute::Kind::openProfile, 0, "Work"},
      {"no web link at all", {"mailto:a@example.org", "file:///etc/passwd", "HTTPS://upper.example/"},
       [](auto& p) { return ready({p[0]}); }, LinkRoute::Kind::drop, 0, "", "", "no http/https URLs found"},
      {"default profile with its session", {kLink},
       [](auto& p) {
         // The sessions stand in the reverse order of the profiles, so the expected 1 shows that
         // the session's position is returned and not the profile's.
         auto s = ready(p, {{p[1].id(), false, false}, {p[0].id(), false, false}});
         s.defaultProfileID = p[0].id().string();
         return s;
       },
       LinkRoute::Kind::navigateSession, 1, "", kLink, "default profile 'Work' → existing session"},
      {"default profile whose session is closing", {kLink},
       [](auto& p) {
         // The profile's only session is closing, so it is not reused and a new window is
         // expected.
         auto s = ready(p, {{p[0].id(), true, false}});
         s.defaultProfileID = p[0].id().string();
         return s;
       },
       LinkRoute::Kind::openProfile, 0, "Work", kLink, "default profile 'Work' → new browser"},
      {"default profile while warming up, a session open", {kLink},
       [](auto& p) {
         // The default rule needs readiness, so P0 is not considered and the open session of P1
         // takes the link.
         auto s = ready(p, {{p[1].id(), false, false}});
         s.ready = false;
         s.defaultProfileID = p[0].id().string();
         return s;
       },
       LinkRoute::Kind::navigateSession, 0, "", kLink, "sending to existing session"},
      {"a default that names no profile is ignored", {kLink},
       [](auto& p) {
         // The random id matches none of the three profiles, and the count rule then sees 3 + 0 >
         // 1.
         auto s = ready(p);
         s.defaultProfileID = UUID::random().string();
         return s;
       },
       LinkRoute::Kind::askUser},
      {"picker up without open session", {kLink},
       [](auto& p) {
         // Two rules compete here: three profiles would ask the user, but the picker rule comes
         // earlier and the one session is closing.
         auto s = ready(p, {{p[0].id(), true, false}});
         s.pickerUp = true;
         return s;
       },
       LinkRoute::Kind::waitForPicker, 0, "", kLink, "profile chooser is up — link waits for its choice"},
      {"one profile and one other browser: the chooser", {kLink},
       [](auto& p) {
         // 1 + 1 exceeds 1, although the profile alone would have been opened without asking.
         auto s = ready({p[0]});
         s.otherBrowserCount = 1;
         return s;
       },
       LinkRoute::Kind::askUser},
      {"no profile, no browser, ready", {kLink}, [](auto&) { return ready({}); },
       LinkRoute::Kind::openWithoutProfile, 0, "", kLink, "opening new browser with URL (no profiles)"},
      {"two profiles, not ready, one session", {kLink},
       [](auto& p) {
         // Two profiles do not raise the chooser before readiness, so the open session is used.
         auto s = ready({p[0], p[1]}, {{p[1].id(), false, false}});
         s.ready = false;
         return s;
       },
       LinkRoute::Kind::navigateSession, 0},
      {"two sessions, none key: the later", {kLink},
       [](auto& p) {
         // Searched from the end: index 2 is closing and skipped, index 1 is taken although it has
         // no profile.
         auto s = ready({p[0]}, {{p[0].id(), false, false}, {std::nullopt, false, false}, {p[0].id(), true, false}});
         return s;
       },
       LinkRoute::Kind::navigateSession, 1},
      {"the key window's session first", {kLink},
       [](auto& p) { return ready({p[0]}, {{p[0].id(), false, true}, {p[0].id(), false, false}}); },
       LinkRoute::Kind::navigateSession, 0},
      {"not ready, nothing open: pending", {kLink},
       [](auto& p) {
         // With no session and no readiness, each earlier rule falls through to the last one.
         auto s = ready(p);
         s.ready = false;
         return s;
       },
       LinkRoute::Kind::pending, 0, "", kLink, "storing as pending URL"},
  };
  for (auto& row : rows) {
    auto route = routeIncomingLinks(row.urls, row.state(p));
    EXPECT_EQ(route.kind, row.kind) << row.name;
    EXPECT_EQ(route.url, row.url) << row.name;
    // An assertion and not an expectation, because front() and back() below need at least one
    // line.
    ASSERT_FALSE(route.log.empty());
    EXPECT_EQ(route.log.front().rfind("application(open:) called with [", 0), 0u) << row.name;
    if (row.kind == LinkRoute::Kind::navigateSession) { EXPECT_EQ(route.sessionIndex, row.session) << row.name; }
    if (row.kind == LinkRoute::Kind::openProfile) {
      // Stops before the dereference in the next line when no profile was set.
      ASSERT_TRUE(route.profile) << row.name;
      EXPECT_EQ(route.profile->name, row.profile) << row.name;
    }
    if (!row.lastLog.empty()) { EXPECT_EQ(route.log.back(), row.lastLog) << row.name; }
  }
}

TEST(LinkRouting, ChooserListsProfilesThenOtherBrowsers) {
  std::vector<ExternalBrowser> browsers = {{"Firefox", "firefox.desktop", "firefox"},
                                           {"Epiphany", "epiphany.desktop", ""}};
  // `titles` holds the expected entry titles in order, with an empty one for the separator.
  struct Row {
    const char* name;
    std::vector<Profile> profiles;
    std::vector<ExternalBrowser> browsers;
    std::vector<std::string> titles;
  };
  std::vector<Row> rows = {
      {"profiles and a browser", {named("Work", ProfileColor::blue), named("Plain")}, {browsers[0]},
       {"\U0001F535 Work", "Plain", "", "Other browsers", "Firefox"}},
      {"browsers only: no header", {}, browsers, {"Firefox", "Epiphany"}},
      {"every colour marker",
       {named("a", ProfileColor::red), named("b", ProfileColor::green), named("c", ProfileColor::orange),
        named("d", ProfileColor::purple), named("e", ProfileColor::pink), named("f", ProfileColor::teal),
        named("g", ProfileColor::gray)},
       {},
       {"\U0001F534 a", "\U0001F7E2 b", "\U0001F7E0 c", "\U0001F7E3 d", "\U0001FA77 e", "\U0001FA75 f", "\u26AA g"}},
  };
  for (auto& row : rows) {
    auto chooser = makeLinkChooser(kLink, row.profiles, row.browsers);
    std::vector<std::string> titles;
    for (auto& choice : chooser.alert.choices) titles.push_back(choice.title);
    EXPECT_EQ(titles, row.titles) << row.name;
    // In each row entry 0 is a profile or a browser, so it is the preselected one.
    EXPECT_EQ(chooser.alert.initialChoice, std::optional<std::size_t>(0)) << row.name;
  }
  // The first row again, for details the titles do not show. Its entries are 0 Work, 1 Plain, 2
  // separator, 3 header, 4 Firefox.
  auto chooser = makeLinkChooser(kLink, rows[0].profiles, rows[0].browsers);
  EXPECT_EQ(chooser.alert.messageText, "Choose where to open this link");
  EXPECT_EQ(chooser.alert.buttons, (std::vector<std::string>{"Open", "Cancel"}));
  EXPECT_FALSE(chooser.alert.choices[3].enabled) << "the header cannot be chosen";
  EXPECT_TRUE(chooser.alert.choices[2].separator);
  EXPECT_EQ(chooser.alert.choices[4].iconName, "firefox");
  // Answers: Open with the browser; Open on the header; Cancel.
  auto browser = chooser.answer({0, false, 4});
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->kind, LinkChooser::TargetKind::externalApp);
  // The index counts within the browser list, so entry 4 of the alert gives 0.
  EXPECT_EQ(browser->index, 0u);
  EXPECT_FALSE(chooser.answer({0, false, 3}));
  EXPECT_FALSE(chooser.answer({1, false, 0}));
  // A position past the last entry gives no target.
  EXPECT_FALSE(chooser.answer({0, false, 99}));
}

TEST(LinkRouting, ShortFormAndWrappedLink) {
  // 60 is the greatest length that stays whole; 61 would be cut.
  std::string sixty(60, 'a');
  EXPECT_EQ(shortLinkForm(sixty), sixty) << "under 61 characters unchanged";
  // 20 characters of address and 180 of filler make 200.
  std::string long200 = "https://example.org/" + std::string(180, 'x');
  EXPECT_EQ(shortLinkForm(long200), long200.substr(0, 57) + "...");
  // Replacing one byte by the two-byte "é" gives 71 bytes but 70 code points. The first 57 code
  // points are 55 a's, the "é" and one more a, 58 bytes in all; counting bytes would lose that
  // last a.
  std::string accented = std::string(70, 'a').replace(55, 1, "é");
  EXPECT_EQ(shortLinkForm(accented), std::string(55, 'a') + "é" + "a" + "...") << "cut between characters";
  auto chooser = makeLinkChooser(long200, {named("a"), named("b")}, {});
  EXPECT_EQ(chooser.alert.informativeText, "Which application should open " + long200.substr(0, 57) + "...?");
  EXPECT_EQ(wrappableLink("https://a.b/c?d=e&f#g-h"),
            "https:/\u200B/\u200Ba.\u200Bb/\u200Bc?\u200Bd=\u200Be&\u200Bf#\u200Bg-\u200Bh");
  // The detail text carries the whole link, while the question above it has the short form.
  EXPECT_EQ(*chooser.alert.detailText, wrappableLink(long200));
}

TEST(LinkRouting, GuestRequestsAreLimitedPerSession) {
  GuestLinkLimiter limiter;
  // The limiter uses a source only as a map key and does not read through it, so the addresses of
  // two local variables serve as sessions.
  int a = 0, b = 0;
  MainExecutor::Clock::time_point t{};
  for (std::size_t i = 0; i < GuestLinkLimiter::kGuestLinkBurst; ++i) EXPECT_TRUE(limiter.admit(&a, t));
  EXPECT_FALSE(limiter.admit(&a, t)) << "a flood is dropped";
  EXPECT_TRUE(limiter.admit(&b, t)) << "another window has its own allowance";
  // The three times at t are now exactly one window old, which is enough for admit to drop them.
  EXPECT_TRUE(limiter.admit(&a, t + GuestLinkLimiter::kGuestLinkWindow)) << "the window moves on";
}

// Other browsers from the desktop's applications: fixtures in a temporary
// XDG_DATA_DIRS, this application and names with its name left out, a
// broken entry skipped.
// GIO reads the application folders once per process: the check runs in a
// fresh process of this binary, which exits 0 when every expectation holds.
void checkDesktopBrowsers() {
  testing::TempDir dir;
  auto apps = dir.path() / "applications";
  std::filesystem::create_directories(apps);
  // The stream is a temporary, so the file is flushed and closed at the end of each call, before
  // the list is read.
  auto entry = [&](const std::string& file, const std::string& body) { std::ofstream(apps / file) << body; };
  std::string handler = "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  entry("fixture-browser.desktop", "[Desktop Entry]\nType=Application\nName=Fixture Browser\nIcon=fixture\n"
                                   "Exec=/bin/true %U\n" + handler);
  // The displayed name gives no hint of this application, so this entry has to be recognised by
  // its file name.
  entry("halcyte.desktop", "[Desktop Entry]\nType=Application\nName=Sandbox\nExec=/bin/true %U\n" + handler);
  // The reverse case: a neutral file name, and the application's name inside the displayed one in
  // capitals, so the comparison must ignore case.
  entry("mirror.desktop", "[Desktop Entry]\nType=Application\nName=My HALCYTE Mirror\nExec=/bin/true %U\n" + handler);
  // The group header lacks its closing bracket, which makes the file unreadable as a desktop
  // entry.
  entry("broken.desktop", "[Desktop Entry\nName=Broken\n" + handler);
  // A valid application that handles only mail links and so must not be listed as a browser.
  entry("mail.desktop", "[Desktop Entry]\nType=Application\nName=Mail\nExec=/bin/true %U\n"
                        "MimeType=x-scheme-handler/mailto;\n");
  // The index the desktop's package tools keep beside the entries.
  entry("mimeinfo.cache", "[MIME Cache]\nx-scheme-handler/https=fixture-browser.desktop;halcyte.desktop;"
                          "mirror.desktop;broken.desktop;\nx-scheme-handler/mailto=mail.desktop;\n");
  // Set before the first call to OtherBrowsers. The two user folders are redirected too, so that
  // applications and defaults of whoever runs the test do not join the list.
  setenv("XDG_DATA_DIRS", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  auto browsers = OtherBrowsers::desktop()->list();
  // Comparing the whole list checks that the other four entries are absent as well as that the
  // fixture has its name, id and icon.
  bool listed = browsers == std::vector<ExternalBrowser>{{"Fixture Browser", "fixture-browser.desktop", "fixture"}};
  if (!listed) {
    for (auto& b : browsers) fprintf(stderr, "listed: %s %s\n", b.name.c_str(), b.id.c_str());
    // The exit codes tell the failures apart: 1 for a wrong list, 2 for a browser that did not
    // start, 3 for a missing application that gave no error. _exit ends the child at once, without
    // returning into the test runner.
    _exit(1);
  }
  if (OtherBrowsers::desktop()->open(kLink, browsers[0])) _exit(2);  // started: no error
  if (!OtherBrowsers::desktop()->open(kLink, {"Gone", "gone.desktop", ""})) _exit(3);
  _exit(0);
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(OtherBrowsersDeathTest, DesktopApplicationsForHTTPSWithoutThisOne) {
  // This style starts the test binary anew for the child. The "fast" style only forks, and the
  // child would inherit whatever GIO had already read in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checkDesktopBrowsers(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halcyte
