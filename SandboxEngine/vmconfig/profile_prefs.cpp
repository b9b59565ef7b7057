/*
 * Stores two per-profile choices in the user defaults, under keys built from the profile's UUID.
 * Readers, writers and clear() all take their keys from the same two key functions, so they stay
 * in step. A choice at its default is represented by a missing key, which is why the setters
 * remove as well as write.
 */
#include "SandboxEngine/vmconfig/profile_prefs.h"

#include <algorithm>
#include <cctype>

namespace halcyte {
namespace {

std::string keyPrefix(const UUID& profileID) {
  std::string id = profileID.string();
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return "profilePrefs." + id + ".";
}

}  // namespace

std::string ProfilePrefs::restoreTabsKey(const UUID& profileID) { return keyPrefix(profileID) + "restoreTabs"; }

std::string ProfilePrefs::skipCloseConfirmKey(const UUID& profileID) {
  return keyPrefix(profileID) + "skipCloseConfirm";
}

std::optional<ProfilePrefs::RestoreDecision> ProfilePrefs::restoreTabsDecision(const UUID& profileID) const {
  // An absent value is an empty optional, which equals neither text and so ends as nullopt.
  auto value = defaults_.stringValue(restoreTabsKey(profileID));
  if (value == "restore") return RestoreDecision::restore;
  if (value == "fresh") return RestoreDecision::fresh;
  return std::nullopt;
}

void ProfilePrefs::setRestoreTabsDecision(std::optional<RestoreDecision> decision, const UUID& profileID) {
  if (!decision) return defaults_.remove(restoreTabsKey(profileID));
  defaults_.set(restoreTabsKey(profileID), *decision == RestoreDecision::restore ? "restore" : "fresh");
}

bool ProfilePrefs::skipCloseConfirm(const UUID& profileID) const {
  // A missing key reads as false, matching the setter, which removes the key for false.
  return defaults_.boolValue(skipCloseConfirmKey(profileID)).value_or(false);
}

void ProfilePrefs::setSkipCloseConfirm(bool skip, const UUID& profileID) {
  if (!skip) return defaults_.remove(skipCloseConfirmKey(profileID));
  defaults_.set(skipCloseConfirmKey(profileID), true);
}

void ProfilePrefs::clear(const UUID& profileID) {
  defaults_.remove(restoreTabsKey(profileID));
  defaults_.remove(skipCloseConfirmKey(profileID));
}

}  // namespace halcyte
