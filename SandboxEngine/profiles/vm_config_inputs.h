#pragma once

// Everything besides a profile's settings that the VM configuration of its
// windows depends on: the profile's secrets, the app-wide user defaults, the
// host's desktop settings and size, and the test-suite switch.

#include <cstdint>
#include <set>

#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "SandboxEngine/profiles/profile_settings.h"

namespace halcyte {

struct HostFacts {
  std::uint64_t physicalMemory = 0;  // bytes
  std::int64_t processorCount = 1;

  // This host's, read afresh.
  static HostFacts current();
};

struct VMConfigInputs {
  VPNKeychain& secrets;
  const UserDefaults& defaults;
  HostSettings& host;
  HostFacts hostFacts;
  bool testSuite = false;  // HALCYTE_TEST_SUITE is present
  // The profile's secret settings the user cleared whose keyring item may
  // remain (ProfileManager::clearedSecrets): such an item is stale, never read.
  std::set<SecretSetting> clearedSecrets;

  // The running host's inputs, with the standard user defaults.
  static VMConfigInputs current(VPNKeychain& secrets);
};

}  // namespace halcyte
