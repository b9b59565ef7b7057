#pragma once

// Where a link goes: the decision the application delegate takes for links
// handed to the application and for links a session's guest asks to open
// elsewhere, the chooser alert that asks the user, and the limit on guest
// requests. Pure functions over a snapshot of the delegate's state, so each
// rule is testable on its own; the delegate carries the decision out.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "SandboxEngine/profiles/profile.h"
#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/delegate/other_browsers.h"

namespace halcyte {

// One open window as the routing sees it.
struct RoutingSession {
  std::optional<UUID> profileID;
  bool closing = false;
  bool isKey = false;
};

struct LinkRoutingState {
  bool ready = false;
  std::string phaseName;
  std::vector<Profile> profiles;  // most recently used first
  std::vector<RoutingSession> sessions;  // in opening order
  std::optional<std::string> defaultProfileID;  // links.defaultProfileID
  bool pickerUp = false;
  std::size_t otherBrowserCount = 0;
};

struct LinkRoute {
  enum class Kind {
    drop,                // nothing (no web link)
    navigateSession,     // session `sessionIndex` navigates to the link
    openProfile,         // a new window of `profile`
    openWithoutProfile,  // a window without profile
    waitForPicker,       // pendingURL, the picker comes to the front
    pending,             // pendingURL; the picker to the front when up, else the setup window
    askUser,             // the chooser
  };
  Kind kind = Kind::drop;
  std::string url;
  std::size_t sessionIndex = 0;
  std::optional<Profile> profile;
  std::vector<std::string> log;  // the "[URL]" lines, without the tag
};

// The decision for links handed to the application (every step up to the
// chooser; the chooser's answer goes through routeChosenProfile).
LinkRoute routeIncomingLinks(const std::vector<std::string>& urls, const LinkRoutingState& state);
// The first session of `profileID` that is not closing.
std::optional<std::size_t> sessionOfProfile(const std::vector<RoutingSession>& sessions, const UUID& profileID);

// The link shortened for a sentence: under 61 characters unchanged, else
// its first 57 and "...". Counted in code points.
std::string shortLinkForm(const std::string& url);
// The colour marker put before a profile's name ("🔵 "); empty without colour.
std::string colorMarker(std::optional<ProfileColor> color);
// The link with a zero-width space after every / . - ? & = #, so that it wraps there.
std::string wrappableLink(const std::string& url);

// The chooser alert: entries for the profiles, then (after a separator and
// a disabled "Other browsers" when a profile is listed) the other browsers.
struct LinkChooser {
  enum class TargetKind { profile, externalApp };
  struct Target {
    TargetKind kind;
    std::size_t index;  // into the profiles or the browsers
  };
  Alert alert;
  std::vector<std::optional<Target>> targets;  // per Alert::choices entry
  // The target of an answer: Open with a target-carrying entry.
  std::optional<Target> answer(const AlertResponse& response) const;
};
LinkChooser makeLinkChooser(const std::string& url, const std::vector<Profile>& profiles,
                            const std::vector<ExternalBrowser>& browsers);

// Guest requests to open a link elsewhere: at most kGuestLinkBurst per
// session within kGuestLinkWindow; the excess is dropped.
class GuestLinkLimiter {
 public:
  static constexpr std::size_t kGuestLinkBurst = 3;
  static constexpr MainExecutor::Duration kGuestLinkWindow = std::chrono::seconds(10);

  // True when a request from `source` at `now` is within the limit (and counts it).
  bool admit(const void* source, MainExecutor::Clock::time_point now);
  void forget(const void* source) { recent_.erase(source); }

 private:
  std::map<const void*, std::vector<MainExecutor::Clock::time_point>> recent_;
};

}  // namespace halcyte
