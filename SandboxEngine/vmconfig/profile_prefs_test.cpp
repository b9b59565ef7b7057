#include "SandboxEngine/vmconfig/profile_prefs.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

const char* kLower = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Keys use the lower-case UUID whichever case the caller's text had; other texts read as none.
TEST(ProfilePrefs, RestoreDecisionUsesLowerCaseKeys) {
  UserDefaults defaults("");
  ProfilePrefs prefs(defaults);
  UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  prefs.setRestoreTabsDecision(ProfilePrefs::RestoreDecision::fresh, id);
  EXPECT_EQ(defaults.stringValue(std::string("profilePrefs.") + kLower + ".restoreTabs"), "fresh");
  EXPECT_EQ(prefs.restoreTabsDecision(*UUID::parse(kLower)), ProfilePrefs::RestoreDecision::fresh);

  defaults.set(ProfilePrefs::restoreTabsKey(id), "Restore");
  EXPECT_EQ(prefs.restoreTabsDecision(id), std::nullopt);
  prefs.setRestoreTabsDecision(std::nullopt, id);
  EXPECT_FALSE(defaults.hasStoredValue(ProfilePrefs::restoreTabsKey(id)));
}

// The close-confirmation choice is stored only as true, and clear removes both keys.
TEST(ProfilePrefs, SkipCloseConfirmIsStoredOnlyAsTrue) {
  UserDefaults defaults("");
  ProfilePrefs prefs(defaults);
  UUID id = UUID::random();
  prefs.clear(id);  // nothing to clear
  EXPECT_FALSE(prefs.skipCloseConfirm(id));
  prefs.setSkipCloseConfirm(true, id);
  EXPECT_TRUE(prefs.skipCloseConfirm(id));
  prefs.setSkipCloseConfirm(false, id);
  EXPECT_FALSE(defaults.hasStoredValue(ProfilePrefs::skipCloseConfirmKey(id)));

  prefs.setSkipCloseConfirm(true, id);
  prefs.setRestoreTabsDecision(ProfilePrefs::RestoreDecision::restore, id);
  prefs.clear(id);
  EXPECT_TRUE(defaults.storedKeys("profilePrefs.").empty());
}

}  // namespace
}  // namespace halcyte
