/*
 * Decides what becomes of a web link and builds the alert that lets the user pick a target for
 * one. routeIncomingLinks tries its rules in order over a snapshot and returns at the first that
 * fits, so the order of its blocks is their priority. makeLinkChooser fills two parallel lists,
 * the alert's entries and their targets, and LinkChooser::answer maps a chosen entry back through
 * the second. GuestLinkLimiter alone keeps state between calls: the times of admitted requests,
 * per source pointer.
 */
#include "halcyte/delegate/link_routing.h"

#include <algorithm>

#include "Platform/http/url.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/delegate/web_url.h"

namespace halcyte {

namespace {

// The scheme compared exactly as written ("HTTP:" is not taken), and only a
// link with a host, which is all a browser window can be opened on.
bool isHTTPScheme(const std::string& url) {
  // rfind from position 0 can match only at the start, so this is a prefix test that does not
  // search the rest of the link.
  if (url.rfind("http:", 0) != 0 && url.rfind("https:", 0) != 0) return false;
  return isWebURL(url);
}

std::string printedList(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) out += (i ? ", " : "") + urls[i];
  return out + "]";
}

// Byte offsets of the first `count` code points of UTF-8 `text` (the whole when shorter).
std::size_t prefixBytes(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  // Each outer pass takes a first byte and then its continuation bytes (10xxxxxx), so the cut
  // stays between characters: for "aé" and a count of 2, i goes 0, 1, 3.
  while (i < text.size() && count > 0) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return i;
}

std::size_t codePoints(const std::string& text) {
  return std::size_t(std::count_if(text.begin(), text.end(),
                                    [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<std::size_t> sessionOfProfile(const std::vector<RoutingSession>& sessions, const UUID& profileID) {
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // A session without a profile holds nullopt, which equals no UUID, so it is passed over here.
    if (!sessions[i].closing && sessions[i].profileID == profileID) return i;
  }
  return std::nullopt;
}

LinkRoute routeIncomingLinks(const std::vector<std::string>& urls, const LinkRoutingState& state) {
  LinkRoute route;
  route.log.push_back("application(open:) called with " + printedList(urls));
  auto web = std::find_if(urls.begin(), urls.end(), isHTTPScheme);
  if (web == urls.end()) {
    route.log.push_back("no http/https URLs found");
    return route;
  }
  route.url = *web;
  route.log.push_back("sessions=" + std::to_string(state.sessions.size()) + ", phase=" + state.phaseName);

  auto profileRoute = [&](const Profile& profile, const std::string& existing, const std::string& fresh) {
    // An open window of the profile is reused; one that is closing does not count, and the profile
    // then gets a new window.
    if (auto index = sessionOfProfile(state.sessions, profile.id())) {
      route.log.push_back(existing);
      route.kind = LinkRoute::Kind::navigateSession;
      route.sessionIndex = *index;
    } else {
      route.log.push_back(fresh);
      route.kind = LinkRoute::Kind::openProfile;
      route.profile = profile;
    }
    return route;
  };

  // The default profile wins over the picker, the chooser and the key window. An id that matches
  // no listed profile is no error: the loop ends and the later rules decide.
  if (state.ready && state.defaultProfileID && !state.defaultProfileID->empty()) {
    for (auto& profile : state.profiles) {
      if (profile.id().string() != *state.defaultProfileID) continue;
      return profileRoute(profile, "default profile '" + profile.name + "' → existing session",
                          "default profile '" + profile.name + "' → new browser");
    }
  }

  // Closing sessions do not count as open, so a picker shown while the last window goes away still
  // receives the link.
  bool anyOpen = std::any_of(state.sessions.begin(), state.sessions.end(), [](auto& s) { return !s.closing; });
  if (state.pickerUp && !anyOpen) {
    route.log.push_back("profile chooser is up — link waits for its choice");
    route.kind = LinkRoute::Kind::waitForPicker;
    return route;
  }

  // Profiles and other browsers count together: one profile and one browser make 2 and ask the
  // user, one profile alone goes on to the rules below.
  if (state.ready && state.profiles.size() + state.otherBrowserCount > 1) {
    route.kind = LinkRoute::Kind::askUser;
    return route;
  }

  std::optional<std::size_t> open;
  for (std::size_t i = 0; i < state.sessions.size(); ++i) {
    if (!state.sessions[i].closing && state.sessions[i].isKey) {
      open = i;
      break;
    }
  }
  // Without a key session the latest open one is taken. The index is unsigned, so i runs from size
  // down to 1 and i - 1 is read; `!open` skips the loop when the key session was found.
  for (std::size_t i = state.sessions.size(); !open && i > 0; --i) {
    if (!state.sessions[i - 1].closing) open = i - 1;
  }
  if (open) {
    route.log.push_back("sending to existing session");
    route.kind = LinkRoute::Kind::navigateSession;
    route.sessionIndex = *open;
    return route;
  }
  if (state.ready && state.profiles.size() == 1) {
    route.log.push_back("opening new browser for single profile '" + state.profiles[0].name + "' with URL");
    route.kind = LinkRoute::Kind::openProfile;
    route.profile = state.profiles[0];
    return route;
  }
  // The profile list is empty here: one profile has returned just above, and two or more have
  // asked the user.
  if (state.ready) {
    route.log.push_back("opening new browser with URL (no profiles)");
    route.kind = LinkRoute::Kind::openWithoutProfile;
    return route;
  }
  route.log.push_back("storing as pending URL");
  route.kind = LinkRoute::Kind::pending;
  return route;
}

std::string shortLinkForm(const std::string& url) {
  if (codePoints(url) < 61) return url;
  // 57 code points and three dots make 60, the length of the longest link that is left unchanged.
  return url.substr(0, prefixBytes(url, 57)) + "...";
}

std::string colorMarker(std::optional<ProfileColor> color) {
  if (!color) return "";
  switch (*color) {
    case ProfileColor::blue:
      return "\U0001F535 ";
    case ProfileColor::red:
      return "\U0001F534 ";
    case ProfileColor::green:
      return "\U0001F7E2 ";
    case ProfileColor::orange:
      return "\U0001F7E0 ";
    case ProfileColor::purple:
      return "\U0001F7E3 ";
    case ProfileColor::pink:
      return "\U0001FA77 ";
    case ProfileColor::teal:
      return "\U0001FA75 ";
    case ProfileColor::gray:
      return "\u26AA ";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "";
}

std::string wrappableLink(const std::string& url) {
  std::string out;
  // A starting size, not a bound: each zero-width space takes three bytes in UTF-8, and the string
  // grows by itself when there are many.
  out.reserve(url.size() * 2);
  for (char c : url) {
    out += c;
    if (c == '/' || c == '.' || c == '-' || c == '?' || c == '&' || c == '=' || c == '#') out += "\u200B";
  }
  return out;
}

LinkChooser makeLinkChooser(const std::string& url, const std::vector<Profile>& profiles,
                            const std::vector<ExternalBrowser>& browsers) {
  LinkChooser chooser;
  Alert& alert = chooser.alert;
  alert.style = Alert::Style::informational;
  alert.messageText = AppState::tr("Choose where to open this link");
  std::string question = AppState::tr("Which application should open %@?");
  auto at = question.find("%@");
  // A translation without the placeholder is shown as it stands, without the link.
  if (at != std::string::npos) question.replace(at, 2, shortLinkForm(url));
  alert.informativeText = question;
  alert.buttons = {AppState::tr("Open"), AppState::tr("Cancel")};
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    alert.choices.push_back({colorMarker(profiles[i].color) + profiles[i].name});
    // Every entry added to the choices needs its counterpart in targets, because answer uses the
    // entry's position as the index there.
    chooser.targets.push_back(LinkChooser::Target{LinkChooser::TargetKind::profile, i});
  }
  if (!browsers.empty()) {
    if (!profiles.empty()) {
      // The separator and the header take up positions but lead nowhere. With two profiles and one
      // browser, entries 0 and 1 are profiles, 2 the separator, 3 the header, and 4 the browser
      // with index 0.
      alert.choices.push_back({"", false, true});
      chooser.targets.push_back(std::nullopt);
      alert.choices.push_back({AppState::tr("Other browsers"), false});
      chooser.targets.push_back(std::nullopt);
    }
    for (std::size_t i = 0; i < browsers.size(); ++i) {
      alert.choices.push_back({browsers[i].name, true, false, browsers[i].iconName});
      chooser.targets.push_back(LinkChooser::Target{LinkChooser::TargetKind::externalApp, i});
    }
  }
  // The preselected entry is the first with a target; with no profiles and no browsers
  // initialChoice is left as it was.
  for (std::size_t i = 0; i < chooser.targets.size(); ++i) {
    if (chooser.targets[i]) {
      alert.initialChoice = i;
      break;
    }
  }
  alert.detailText = wrappableLink(url);
  return chooser;
}

std::optional<LinkChooser::Target> LinkChooser::answer(const AlertResponse& response) const {
  // Button 0 is Open, following the order of alert.buttons. The range check comes before targets
  // is indexed.
  if (response.button != 0 || !response.choice || *response.choice >= targets.size()) return std::nullopt;
  return targets[*response.choice];
}

bool GuestLinkLimiter::admit(const void* source, MainExecutor::Clock::time_point now) {
  // A source seen for the first time gets an empty list here, and the entry stays until forget is
  // called for it.
  auto& times = recent_[source];
  // A time exactly one window old is dropped as well: after three requests at 0 s, one at 10 s is
  // admitted.
  std::erase_if(times, [&](auto t) { return now - t >= kGuestLinkWindow; });
  // A refused request is not recorded, so repeated attempts do not lengthen the wait.
  if (times.size() >= kGuestLinkBurst) return false;
  times.push_back(now);
  return true;
}

}  // namespace halcyte
