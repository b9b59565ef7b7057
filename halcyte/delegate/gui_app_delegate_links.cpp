// The delegate's link routing: links handed to the application, links a
// session's guest asks to open elsewhere, the chooser, the hand-off to
// another browser and opening a profile by identifier.

#include <QApplication>

#include "Platform/core/log.h"
#include "halcyte/delegate/gui_app_delegate.h"
#include "halcyte/delegate/web_url.h"
#include "halcyte/setup/setup_model.h"

namespace halcyte {

namespace {
// Log tag for links handed to the application and for the hand-off to another browser; guest links
// use the separate tag "Links", so the two sources can be told apart in the log.
constexpr const char* kGuiAppDelegateLinksTag = "URL";
constexpr const char* kDefaultProfileKey = "links.defaultProfileID";
}  // namespace

// Collects the state that matters into a plain snapshot, lets routeIncomingLinks decide, and then
// only carries out the returned route. The route names a session by its position, and the
// chooser's target names a profile or browser by its index, so the lists behind them must keep
// their order until the route is done.
void GUIAppDelegate::applicationOpen(const std::vector<std::string>& urls) {
  LinkRoutingState snapshot;
  snapshot.ready = state_->phase().kind == AppState::Phase::Kind::ready;
  snapshot.phaseName = SetupModel::phaseName(state_->phase().kind);
  snapshot.profiles = state_->profileManager().allProfiles();
  // Null while no window of the application is active. The key test in the loop then marks no
  // session as the key one.
  QWidget* key = QApplication::activeWindow();
  // Closing sessions and sessions without a profile are listed too. Skipping one would shift
  // route.sessionIndex against sessions_: with the first of three left out, index 1 would mean the
  // third.
  for (auto& session : sessions_) {
    snapshot.sessions.push_back({session->profile() ? std::optional<UUID>(session->profile()->id()) : std::nullopt,
                                 session->closing(), key && session->window() == key});
  }
  snapshot.defaultProfileID = env_.defaults.stringValue(kDefaultProfileKey);
  snapshot.pickerUp = env_.launchPicker->isUp();
  // The other browsers matter only when the user is asked.
  std::vector<ExternalBrowser> externals;
  if (snapshot.ready && env_.otherBrowsers) externals = env_.otherBrowsers->list();
  snapshot.otherBrowserCount = externals.size();

  LinkRoute route = routeIncomingLinks(urls, snapshot);
  for (auto& line : route.log) logLine(kGuiAppDelegateLinksTag, line);
  // The copy also shares ownership, so the indexed session stays alive through navigateTo even if
  // that call changes sessions_.
  auto sessions = sessions_;  // the snapshot's order
  switch (route.kind) {
    case LinkRoute::Kind::drop:
      return;
    case LinkRoute::Kind::navigateSession:
      return sessions[route.sessionIndex]->navigateTo(route.url);
    case LinkRoute::Kind::openProfile:
      return openNewBrowser(*route.profile, route.url, std::nullopt);
    case LinkRoute::Kind::openWithoutProfile:
      return openNewBrowser(std::optional<std::string>(route.url));
    case LinkRoute::Kind::waitForPicker:
      // A plain assignment: a further link that takes this path replaces the one already waiting.
      pendingURL_ = route.url;
      return env_.launchPicker->bringToFront();
    case LinkRoute::Kind::pending:
      pendingURL_ = route.url;
      if (env_.launchPicker->isUp()) return env_.launchPicker->bringToFront();
      return showSetupWindow();
    case LinkRoute::Kind::askUser: {
      // The answer's index counts within exactly these two lists, so the same vectors go on to
      // routeChosenTarget instead of being fetched again after the dialog.
      auto target = promptTargetForURL(route.url, snapshot.profiles, externals);
      if (!target) return logLine(kGuiAppDelegateLinksTag, "user cancelled picker");
      return routeChosenTarget(route.url, *target, snapshot.profiles, externals, true);
    }
  }
}

// Carries out a chooser's answer. The kind selects the list that target.index counts in: {profile,
// 1} is the second profile, {externalApp, 1} the second browser, and at() throws if the index is
// past the end. A profile's live session is preferred to a new window. The flag logged changes
// only the log lines: true for links given to the application, false for guest links.
void GUIAppDelegate::routeChosenTarget(const std::string& url, const LinkChooser::Target& target,
                                       const std::vector<Profile>& profiles,
                                       const std::vector<ExternalBrowser>& externals, bool logged) {
  if (target.kind == LinkChooser::TargetKind::externalApp) {
    const auto& browser = externals.at(target.index);
    if (logged) logLine(kGuiAppDelegateLinksTag, "opening in external app '" + browser.name + "'");
    return openInExternalApp(url, browser);
  }
  const Profile& profile = profiles.at(target.index);
  // The sessions as they are now, after the user has answered.
  for (auto& session : std::vector(sessions_)) {
    // Profiles are matched by identifier, so a renamed profile still finds its session. The first
    // match in sessions_ order takes the link.
    if (session->closing() || !session->profile() || session->profile()->id() != profile.id()) continue;
    if (logged) logLine(kGuiAppDelegateLinksTag, "sending to existing session for profile '" + profile.name + "'");
    return session->navigateTo(url);
  }
  if (logged) logLine(kGuiAppDelegateLinksTag, "opening new browser for profile '" + profile.name + "' with URL");
  openNewBrowser(profile, url, std::nullopt);
}

// All refusals come before anything is shown. The limiter is asked last, so a link dropped for its
// phase, its scheme or an open chooser never reaches admit. The source pointer is not dereferenced
// here, only handed to admit.
void GUIAppDelegate::handleOpenInProfile(const std::string& url, const BrowserSession* source) {
  if (state_->phase().kind != AppState::Phase::Kind::ready) {
    logLine("Links", "a guest link arrived before the application was ready; dropped");
    return;
  }
  if (!isWebURL(url)) return logLine("Links", "a guest link that is not http(s) was dropped");
  // A guest may not flood the host with windows or choosers.
  if (guestChooserUp_) return logLine("Links", "a guest link arrived while the chooser was up; dropped");
  if (!guestLinks_.admit(source, env_.executor.now())) {
    return logLine("Links", "a window's guest asked to open too many links; dropped");
  }
  auto profiles = state_->profileManager().allProfiles();
  std::vector<ExternalBrowser> externals;
  if (env_.otherBrowsers) externals = env_.otherBrowsers->list();
  // Only one profile and no other browser: its window, without asking (rate-limited above).
  if (profiles.size() == 1 && externals.empty()) {
    // This target is built by hand: index 0 is the only profile, so no dialog is needed.
    return routeChosenTarget(url, {LinkChooser::TargetKind::profile, 0}, profiles, externals, false);
  }
  if (profiles.empty() && externals.empty()) return;
  // A host application never receives a guest's link without the user's choice.
  guestChooserUp_ = true;
  // The flag is up exactly as long as the modal call, and is cleared before routing, so a
  // cancelled and an answered chooser both let the next link through.
  auto target = promptTargetForURL(url, profiles, externals);
  guestChooserUp_ = false;
  if (target) routeChosenTarget(url, *target, profiles, externals, false);
}

std::optional<LinkChooser::Target> GUIAppDelegate::promptTargetForURL(const std::string& url,
                                                                      const std::vector<Profile>& profiles,
                                                                      const std::vector<ExternalBrowser>& externals) {
  // The chooser has to outlive the modal run: it owns the alert that is shown and afterwards turns
  // the response into a target, or into nothing when the user cancels.
  LinkChooser chooser = makeLinkChooser(url, profiles, externals);
  return chooser.answer(env_.alerts.runModal(chooser.alert));
}

void GUIAppDelegate::openInExternalApp(const std::string& url, const ExternalBrowser& browser) {
  if (!env_.otherBrowsers) return;
  // open returns an error text on failure and nothing on success. A failure is logged and the link
  // goes nowhere else.
  if (auto error = env_.otherBrowsers->open(url, browser)) logLine(kGuiAppDelegateLinksTag, "external app open failed: " + *error);
}

// Opens at once if the pool is ready, else records the request in pendingLaunch_. An unknown
// identifier does nothing. Pool and phase are tested apart: in the ready phase with the pool not
// yet ready, the request is recorded without bringing up the setup window.
void GUIAppDelegate::openWindow(const UUID& profileID, std::optional<std::string> initialURL) {
  auto profile = state_->profileManager().profile(profileID);
  if (!profile) return;
  if (state_->pool() && state_->poolReady()) return openNewBrowser(*profile, std::move(initialURL), std::nullopt);
  pendingLaunch_ = PendingLaunch::profile(profileID, std::move(initialURL), std::nullopt);
  if (state_->phase().kind != AppState::Phase::Kind::ready) showSetupWindow();
}

}  // namespace halcyte
