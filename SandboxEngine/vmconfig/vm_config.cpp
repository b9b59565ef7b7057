/*
 * Fills in the host-dependent defaults of a VM configuration, names the files in its storage
 * folder, lists bridgeable interfaces and converts the base image record to and from JSON.
 * Construction takes each host-derived value from the caller or, failing that, from detection. The
 * path functions share one rule: the given folder, otherwise the storage root. Reading the base
 * image record is all or nothing, so one missing or malformed field yields no record.
 */
#include "SandboxEngine/vmconfig/vm_config.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "Platform/core/encoding.h"
#include "Platform/core/iso8601.h"
#include "Platform/core/paths.h"

#ifndef HALCYTE_HOME_PAGE_HOST
// The host of the welcome page; a build setting (cmake -DHALCYTE_HOME_PAGE_HOST=...).
#define HALCYTE_HOME_PAGE_HOST "halcyte.app"
#endif

namespace halcyte {
namespace fs = std::filesystem;

const char* rawValue(GuestOS os) { return os == GuestOS::macOS ? "macOS" : "linux"; }

// The match is exact and case-sensitive: "macos" gives nullopt.
std::optional<GuestOS> guestOSFromRawValue(std::string_view raw) {
  if (raw == "macOS") return GuestOS::macOS;
  if (raw == "linux") return GuestOS::linux;
  return std::nullopt;
}

VMConfig::VMConfig() : VMConfig(HostDefaults{}) {}

// Runs after the member initialisers, replacing their "us", true and "en_US". The conditionals
// call detection only for absent values, which value_or would not do, as it evaluates its argument
// first.
VMConfig::VMConfig(const HostDefaults& given) {
  cpuCount = given.cpuCount ? *given.cpuCount : defaultCPUCount(::sysconf(_SC_NPROCESSORS_CONF));
  keyboardLayout = given.keyboardLayout ? *given.keyboardLayout : detectKeyboardLayout();
  naturalScrolling = given.naturalScrolling ? *given.naturalScrolling : detectNaturalScrolling();
  locale = given.locale ? *given.locale : detectLocale();
}

// Integer halving between the limits: 7 gives 3 and 25 gives 12. The first test also turns
// sysconf's error result of -1 into 2.
std::int64_t VMConfig::defaultCPUCount(std::int64_t processors) {
  if (processors <= 3) return 2;
  if (processors >= 26) return 12;
  return processors / 2;
}

std::string VMConfig::defaultExtraKernelOptions() {
#if defined(__aarch64__)
  return "arm64.nosme";
#else
  return "";
#endif
}

// The parts join as adjacent string literals, so the macro must expand to a quoted string.
std::string VMConfig::defaultHomePage() { return "https://" HALCYTE_HOME_PAGE_HOST "/hello"; }

fs::path VMConfig::defaultStorageDirectory() { return storageRoot(); }

fs::path VMConfig::baseImageURL(const std::optional<fs::path>& folder) {
  return folder.value_or(defaultStorageDirectory()) / "base.img";
}

fs::path VMConfig::baseAuxURL(const std::optional<fs::path>& folder) {
  return folder.value_or(defaultStorageDirectory()) / "base-aux.img";
}

fs::path VMConfig::baseMetadataURL(const std::optional<fs::path>& folder) {
  return folder.value_or(defaultStorageDirectory()) / "base.json";
}

fs::path VMConfig::savedStateURL(const std::optional<fs::path>& folder, GuestOS guestOS) {
  // The raw name is part of the file name, as in "linux-vm.state", so changing it would leave
  // existing state files unfound.
  return folder.value_or(defaultStorageDirectory()) / (std::string(rawValue(guestOS)) + "-vm.state");
}

std::vector<VMConfig::BridgedInterface> VMConfig::bridgedInterfaces() {
  // Physical links only: an interface backed by a device, not loopback,
  // bridges, TAPs or veths.
  std::vector<BridgedInterface> result;
  std::error_code ec;
  std::vector<fs::path> entries;
  // Given ec, the constructor reports a directory it can't open by yielding an end iterator, so
  // the list comes out empty.
  for (auto& entry : fs::directory_iterator("/sys/class/net", ec)) entries.push_back(entry.path());
  // Directory iteration order is unspecified; sorting the paths keeps the offered list stable.
  std::sort(entries.begin(), entries.end());
  for (auto& path : entries) {
    if (!fs::exists(path / "device", ec)) continue;
    std::string id = path.filename().string();
    bool wireless = fs::exists(path / "wireless", ec) || fs::exists(path / "phy80211", ec);
    result.push_back({id, std::string(wireless ? "Wi-Fi" : "Ethernet")});
  }
  return result;
}

BaseImageMetadata::BaseImageMetadata(std::string hardwareModel, std::string machineIdentifier, std::string version)
    : hardwareModelData(std::move(hardwareModel)),
      machineIdentifierData(std::move(machineIdentifier)),
      createdAt(static_cast<std::int64_t>(currentTimeSeconds())),
      macOSVersion(std::move(version)) {}

std::string BaseImageMetadata::toJSON() const {
  // The two byte strings may not be valid UTF-8, which dump() rejects with an exception, hence
  // base64.
  nlohmann::ordered_json json = {
      {"hardwareModelData", base64Encode(hardwareModelData)},
      {"machineIdentifierData", base64Encode(machineIdentifierData)},
      {"createdAt", formatISO8601(double(createdAt))},
      {"macOSVersion", macOSVersion},
  };
  return json.dump(2);
}

std::optional<BaseImageMetadata> BaseImageMetadata::fromJSON(std::string_view text) {
  // With exceptions turned off, bad text yields a discarded value, which fails the object test
  // below.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  // Treats a key of the wrong type like a missing one, so get() is never called on a non-string.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto hardware = text_of("hardwareModelData");
  auto machine = text_of("machineIdentifierData");
  auto created = text_of("createdAt");
  auto version = text_of("macOSVersion");
  if (!hardware || !machine || !created || !version) return std::nullopt;
  auto hardwareBytes = base64Decode(*hardware);
  auto machineBytes = base64Decode(*machine);
  auto createdAt = parseISO8601(*created);
  // Text that is present can still fail to decode; checking here keeps the dereferences below
  // valid.
  if (!hardwareBytes || !machineBytes || !createdAt) return std::nullopt;
  BaseImageMetadata metadata;
  metadata.hardwareModelData = std::move(*hardwareBytes);
  metadata.machineIdentifierData = std::move(*machineBytes);
  metadata.createdAt = static_cast<std::int64_t>(*createdAt);
  metadata.macOSVersion = std::move(*version);
  return metadata;
}

}  // namespace halcyte
