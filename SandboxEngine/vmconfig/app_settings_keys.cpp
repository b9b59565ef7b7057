/*
 * Holds the table of application settings and answers every typed read from it. A read first asks
 * the user defaults for a stored value of the wanted type, then falls back to the table entry, and
 * last to false, 0 or an empty string. The same table produces the object registered as defaults,
 * so both routes agree. Automatic memory and processor counts are computed separately from host
 * figures passed in by the caller.
 */
#include "SandboxEngine/vmconfig/app_settings_keys.h"

#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

const std::vector<AppSetting>& AppSettingsKeys::all() {
  using T = AppSetting::Type;
  // Built once, on the first call, and kept for the life of the program, so the pointers that
  // find() returns stay valid.
  static const std::vector<AppSetting> table = {
      {kMemoryGB, T::integer, 0},
      {kCPUCount, T::integer, 0},
      // A PC keyboard's Control key already is Control: swapping Super and Control is opt-in.
      {kSwapCmdCtrl, T::boolean, false},
      {kAppearance, T::string, "system"},
      {kDNSServers, T::string, ""},
      {kNetworkMode, T::string, "nat"},
      {kBridgedInterface, T::string, ""},
      {kExtraKernelOptions, T::string, VMConfig::defaultExtraKernelOptions()},
      {kMetalRenderer, T::boolean, true},
      {kEnergyMode, T::string, "automatic"},
      {kPhishingServerURL, T::string, defaultPhishingServerURL()},
      {kAutomationEnabled, T::boolean, false},
      {kAutomationPort, T::integer, kDefaultAutomationPort},
      {kAutomationBindAddress, T::string, "127.0.0.1"},
      {kLinksProfileID, T::string, ""},
      {kLaunchProfileID, T::string, ""},
      {kKeyboardLayout, T::string, nullptr, false},
      {kNaturalScrolling, T::boolean, nullptr, false},
      {kDisplayScale, T::integer, nullptr, false},
  };
  return table;
}

const AppSetting* AppSettingsKeys::find(const std::string& key) {
  for (const auto& setting : all()) {
    if (key == setting.key) return &setting;
  }
  return nullptr;
}

nlohmann::json AppSettingsKeys::defaults() {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& setting : all()) {
    // A null default is left out so that the key stays absent and its reader can still turn to the
    // host.
    if (!setting.defaultValue.is_null()) object[setting.key] = setting.defaultValue;
  }
  return object;
}

void AppSettingsKeys::registerDefaults(UserDefaults& defaults) { defaults.registerDefaults(AppSettingsKeys::defaults()); }

namespace {

const nlohmann::json& defaultOf(const char* key) {
  // A default-constructed JSON value is null, so for an unknown key the type checks in the callers
  // fail and they return their zero value.
  static const nlohmann::json none;
  const AppSetting* setting = AppSettingsKeys::find(key);
  return setting ? setting->defaultValue : none;
}

}  // namespace

bool AppSettingsKeys::boolValue(const UserDefaults& defaults, const char* key) {
  // The test is for presence, not truth: a stored false is returned and does not fall through to a
  // default of true.
  if (auto stored = defaults.boolValue(key)) return *stored;
  const auto& fallback = defaultOf(key);
  return fallback.is_boolean() && fallback.get<bool>();
}

std::int64_t AppSettingsKeys::integerValue(const UserDefaults& defaults, const char* key) {
  if (auto stored = defaults.integerValue(key)) return *stored;
  const auto& fallback = defaultOf(key);
  return fallback.is_number_integer() ? fallback.get<std::int64_t>() : 0;
}

std::string AppSettingsKeys::stringValue(const UserDefaults& defaults, const char* key) {
  if (auto stored = defaults.stringValue(key)) return *stored;
  const auto& fallback = defaultOf(key);
  return fallback.is_string() ? fallback.get<std::string>() : std::string();
}

std::int64_t AppSettingsKeys::automaticMemoryGB(std::uint64_t physicalMemoryBytes) {
  constexpr std::uint64_t GiB = 1ull << 30;
  // A 16 GiB host gives 2, a 32 GiB host 3 and a 64 GiB host 4; exactly 18 GiB already gives 3.
  if (physicalMemoryBytes < 18 * GiB) return 2;
  if (physicalMemoryBytes < 36 * GiB) return 3;
  return 4;
}

std::int64_t AppSettingsKeys::automaticCPUCount(std::int64_t processors) { return VMConfig::defaultCPUCount(processors); }

std::string AppSettingsKeys::defaultPhishingServerURL() {
  return std::string("https://") + HALCYTE_PHISHING_ANALYSIS_HOST + "/api";
}

}  // namespace halcyte
