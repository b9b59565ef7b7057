#pragma once

// The application-wide settings: every key of the user defaults that the
// Settings window, the VM pool, the session configuration, the delegate and
// scripts share, with its type and its default. The one place those keys and
// defaults are fixed; readers go through the typed reads below, which give the
// default for an absent key and for a value of another type.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Platform/settings/user_defaults.h"

namespace halcyte {

struct AppSetting {
  enum class Type { boolean, integer, string };

  const char* key;
  Type type;
  // The value of an absent key; null for a setting whose default is read
  // from the host each time (keyboard layout, natural scrolling, display scale).
  nlohmann::json defaultValue;
  // False for the three settings the Settings window keeps a local copy of.
  bool bound = true;
};

class AppSettingsKeys {
 public:
  // The sixteen settings bound by the Settings window.
  static constexpr const char* kMemoryGB = "vm.memoryGB";
  static constexpr const char* kCPUCount = "vm.cpuCount";
  static constexpr const char* kSwapCmdCtrl = "vm.swapCmdCtrl";
  static constexpr const char* kAppearance = "vm.appearance";
  static constexpr const char* kDNSServers = "vm.dnsServers";
  static constexpr const char* kNetworkMode = "vm.networkMode";
  static constexpr const char* kBridgedInterface = "vm.bridgedInterface";
  static constexpr const char* kExtraKernelOptions = "vm.extraKernelOptions";
  static constexpr const char* kMetalRenderer = "vm.experimentalGPU";
  static constexpr const char* kEnergyMode = "vm.energyMode";
  static constexpr const char* kPhishingServerURL = "phishingAnalysis.serverURL";
  static constexpr const char* kAutomationEnabled = "automation.enabled";
  static constexpr const char* kAutomationPort = "automation.port";
  static constexpr const char* kAutomationBindAddress = "automation.bindAddress";
  static constexpr const char* kLinksProfileID = "links.defaultProfileID";
  static constexpr const char* kLaunchProfileID = "launch.defaultProfileID";
  // Written by the Settings window through its own copies.
  static constexpr const char* kKeyboardLayout = "vm.keyboardLayout";
  static constexpr const char* kNaturalScrolling = "vm.naturalScrolling";
  static constexpr const char* kDisplayScale = "vm.displayScale";

  // Every setting: the sixteen bound ones in the window's order, then the three copies.
  static const std::vector<AppSetting>& all();
  // The entry of `key`; null for a key outside the table.
  static const AppSetting* find(const std::string& key);

  // The defaults of the table as one object (settings with a host default left out).
  static nlohmann::json defaults();
  // Registers defaults() beneath the stored values.
  static void registerDefaults(UserDefaults& defaults);

  // Typed reads of table keys: the stored value when it has the table's type,
  // else the table's default (false, 0 or "" for a key without one).
  static bool boolValue(const UserDefaults& defaults, const char* key);
  static std::int64_t integerValue(const UserDefaults& defaults, const char* key);
  static std::string stringValue(const UserDefaults& defaults, const char* key);

  // What "automatic" gives a session VM: memory in GiB from the host's
  // physical memory (2 below 18 GiB, 3 below 36 GiB, else 4) and processors
  // from its count (2 below 4, half below 26, else 12). 0 stored for either
  // setting means automatic.
  static std::int64_t automaticMemoryGB(std::uint64_t physicalMemoryBytes);
  static std::int64_t automaticCPUCount(std::int64_t processors);

  // The built-in phishing-analysis service: "https://<host>/api".
  static std::string defaultPhishingServerURL();
  // The port the automation server listens on when 0 is stored.
  static constexpr std::int64_t kDefaultAutomationPort = 9222;
};

}  // namespace halcyte
