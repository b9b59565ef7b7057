/*
 * Judges from the files in the storage folder whether a Linux guest image can be used, and
 * describes the virtual machine that boots it. The checks build on each other: the boot files must
 * be present before the version stamp or the capability file is read and compared. An answer holds
 * only for the moment of the call, as files may change afterwards. The machine description runs
 * none of these checks and merely names the paths, so it is returned even when the files are
 * missing.
 */
#include "SandboxEngine/image/linux_image_manager.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Platform/core/outside_json.h"
#include "Platform/core/paths.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/base/source_resources.h"
#include "SandboxEngine/catalog/image_promotion.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {
namespace fs = std::filesystem;
namespace {

// An error while looking counts as absent instead of throwing.
bool imageFilePresent(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Returns a view into the caller's text, which must outlive it. Stamp files may end in a newline,
// which this removes.
std::string_view linuxImageManagerTrimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  auto begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// Accepts a whole decimal number with optional white space around it: " +504\n" gives 504, while
// "504a", an empty text and a value too large for long long give nothing.
std::optional<long long> parseDecimal(std::string_view text) {
  text = linuxImageManagerTrimmed(text);
  // std::from_chars does not accept a plus sign, so one is removed beforehand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A JSON number that converts to the integer `wanted`.
bool numberIs(const nlohmann::json& object, const char* key, long long wanted) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return false;
  // A whole number written as a float also matches, so 1.0 equals 1 but 1.5 does not.
  if (it->is_number_float()) return it->get<double>() == double(wanted);
  return it->get<long long>() == wanted;
}

std::optional<nlohmann::json> readAcceptedCapabilities(const fs::path& file) {
  auto bytes = readFile(file);
  // Validation comes first, so an object returned here has configVersion 1 and names both required
  // backends.
  if (!bytes || !LinuxImageManager::validGraphicsCapabilities(*bytes)) return std::nullopt;
  return parseOutsideJSON(*bytes, LinuxImageManager::kMaxCapabilitiesNesting);
}

}  // namespace

LinuxImageManager::LinuxImageManager(std::optional<fs::path> storageDir)
    : storageDir_(storageDir.value_or(VMConfig::defaultStorageDirectory())) {
  // An interrupted promotion is rolled back before anything looks at the image files.
  ImagePromotion::recover(storageDir_);
}

// Looks at the disk alone; it says nothing about kernel, initrd or version.
bool LinuxImageManager::hasImageFiles() const { return imageFilePresent(linuxDiskURL()); }

bool LinuxImageManager::hasBootFiles() const {
  // While a promotion journal exists, the three files may come from different images, so they do
  // not count as a bootable set even if all are there.
  return !imageFilePresent(promotionJournalURL()) && imageFilePresent(linuxDiskURL()) && imageFilePresent(linuxKernelURL()) &&
         imageFilePresent(linuxInitrdURL());
}

bool LinuxImageManager::hasProvisioner() const {
  return imageFilePresent(provisionerKernelURL()) && imageFilePresent(provisionerInitrdURL());
}

std::optional<std::string> LinuxImageManager::versionStamp() const {
  auto text = readFile(imageVersionURL());
  if (!text) return std::nullopt;
  return *text;
}

bool LinuxImageManager::baseImageExists() const {
  if (!hasBootFiles()) return false;
  auto stamp = versionStamp();
  // Compares text, not numbers: "504\n" matches after trimming, but "0504" does not, although
  // isBootable would take it.
  return stamp && linuxImageManagerTrimmed(*stamp) == imageVersion;
}

bool LinuxImageManager::bootableImageExists() const {
  if (!hasBootFiles()) return false;
  auto stamp = versionStamp();
  // Looser than baseImageExists: an image stamped 503 passes here and fails there.
  return stamp && isBootable(*stamp);
}

bool LinuxImageManager::isBootable(std::string_view stamp) {
  auto value = parseDecimal(stamp);
  auto minimum = parseDecimal(minimumBootableImageVersion);
  auto current = parseDecimal(imageVersion);
  // Both ends are included, so 503 and 504 pass while 502 and 505 fail. An unreadable number on
  // any side gives false.
  return value && minimum && current && *minimum <= *value && *value <= *current;
}

bool LinuxImageManager::validGraphicsCapabilities(std::string_view bytes) {
  // The size is checked before parsing, so an oversized file costs no parsing work.
  if (bytes.size() > kMaxCapabilitiesBytes) return false;
  auto json = parseOutsideJSON(bytes, kMaxCapabilitiesNesting);
  if (!json.is_object() || !numberIs(json, "configVersion", 1)) return false;
  auto backends = json.find("graphicsBackends");
  if (backends == json.end() || !backends->is_array()) return false;
  bool software = false, virgl = false;
  // Unknown names and repeats are tolerated, but one entry that is not a string refuses the whole
  // file. ["software", "virgl", "x"] passes, ["virgl"] does not.
  for (auto& backend : *backends) {
    if (!backend.is_string()) return false;
    software |= backend == "software";
    virgl |= backend == "virgl";
  }
  return software && virgl;
}

bool LinuxImageManager::supportsExperimentalVirgl() const {
  if (!hasBootFiles()) return false;
  auto capabilities = readAcceptedCapabilities(graphicsCapabilitiesURL());
  // Both values must match exactly, and a missing key counts as a mismatch.
  return capabilities && numberIs(*capabilities, "pointerProtocolVersion", 1) &&
         numberIs(*capabilities, "pointerPort", 5821);
}

bool LinuxImageManager::supportsSharedWindows() const {
  if (!supportsExperimentalVirgl()) return false;
  // The file is read a second time because the check above returns only a yes or no.
  auto capabilities = readAcceptedCapabilities(graphicsCapabilitiesURL());
  return capabilities && numberIs(*capabilities, "sharedWindowProtocolVersion", 1) &&
         numberIs(*capabilities, "controllerPort", 5832);
}

VirtualMachineConfiguration LinuxImageManager::buildLinuxVMConfig(
    const fs::path& diskURL, const VMConfig& config, bool readOnlyDisk,
    std::optional<VirtualMachineConfiguration::NetworkAttachment> networkAttachment,
    const std::optional<std::string>& macAddress, const UserDefaults& defaults) const {
  VirtualMachineConfiguration vm;
  vm.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{
      linuxKernelURL(), linuxInitrdURL(), std::string(kKernelCommandLineBase) + config.extraKernelOptions};
  // Not clamped here: validate() reports values no backend can run.
  vm.cpuCount = static_cast<std::uint32_t>(std::max<std::int64_t>(config.cpuCount, 0));
  vm.memorySize = config.memorySize;
  vm.blockDevices = {{diskURL, readOnlyDisk, VirtualMachineConfiguration::DiskFormat::raw}};
  // The profile directory is shared into this device when a session claims the VM.
  vm.directoryShares = {};
  if (networkAttachment) {
    VirtualMachineConfiguration::NetworkDevice device{*networkAttachment, std::nullopt};
    if (macAddress && VirtualMachineConfiguration::isValidMACAddress(*macAddress)) device.macAddress = *macAddress;
    vm.networkDevices = {device};
  }
  // The inset is added to the height before the limit applies, so a height of 1000 with an inset
  // of 50 gives 1050, and a negative sum gives 0.
  vm.displays = {{static_cast<std::uint32_t>(std::max<std::int64_t>(config.displayWidth, 0)),
                  static_cast<std::uint32_t>(std::max<std::int64_t>(config.displayHeight + config.nativeChromeInset, 0)),
                  0}};
  // An unset switch reads as false, so the sound device is present with both flags on unless a
  // setting says otherwise.
  if (!defaults.boolValue("vm.gpuTestOmitSoundDevice").value_or(false)) {
    bool outputOnly = defaults.boolValue("vm.gpuTestOutputOnlySoundDevice").value_or(false);
    vm.audio = VirtualMachineConfiguration::Audio{true, !outputOnly};
  }
  vm.usbKeyboard = true;
  vm.usbPointer = true;
  vm.entropy = true;
  vm.memoryBalloon = true;
  vm.socketDevice = true;
  vm.clipboardSharing = config.enableClipboardSharing;
  return vm;
}

fs::path LinuxImageManager::resourceDirectory() {
  // A value given here is used without checking that the folder exists; an empty one counts as
  // unset.
  if (const char* dir = std::getenv("HALCYTE_RESOURCES"); dir && *dir) return dir;
  std::error_code ec;
  auto executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Going up twice drops the file name and its folder: /usr/bin/app leads to
    // /usr/share/halcyte/resources.
    auto installed = executable.parent_path().parent_path() / "share" / "halcyte" / "resources";
    if (imageFilePresent(installed)) return installed;
  }
  return fs::path(built::kSourceResources);
}

}  // namespace halcyte
