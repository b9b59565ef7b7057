#pragma once

// Owner of the Linux guest image in the storage root: the names of its files,
// the version stamps it accepts and the capability checks the VM pool asks
// before it boots. Every check reads the file system afresh; nothing throws.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/vm/virtual_machine_configuration.h"

namespace halcyte {

struct VMConfig;
class UserDefaults;

class LinuxImageManager {
 public:
  static constexpr const char* imageVersion = "504";                // written by every build and download
  static constexpr const char* minimumBootableImageVersion = "503";  // oldest stamp session VMs still boot
  static constexpr const char* alpineVersion = "3.22";
  static constexpr const char* alpineRelease = "3.22.3";
  static constexpr const char* ubuntuVersion = "24.04";
  static constexpr const char* ubuntuRelease = "noble";
  static constexpr const char* imageDescription = "Ubuntu 24.04 + Chromium";
  // Capability files above this size are refused unread.
  static constexpr std::size_t kMaxCapabilitiesBytes = 8192;

  // Uses the application's storage root when no folder is given. An
  // interrupted promotion of image files is rolled back first.
  explicit LinuxImageManager(std::optional<std::filesystem::path> storageDir = std::nullopt);

  const std::filesystem::path& storageDir() const { return storageDir_; }

  std::filesystem::path linuxDiskURL() const { return storageDir_ / "linux-base.img"; }
  std::filesystem::path linuxKernelURL() const { return storageDir_ / "vmlinuz"; }
  std::filesystem::path linuxInitrdURL() const { return storageDir_ / "initrd"; }
  std::filesystem::path imageVersionURL() const { return storageDir_ / "image-version"; }
  std::filesystem::path provisionerKernelURL() const { return storageDir_ / "provisioner-vmlinuz"; }
  std::filesystem::path provisionerInitrdURL() const { return storageDir_ / "provisioner-initrd"; }
  std::filesystem::path graphicsCapabilitiesURL() const { return storageDir_ / "graphics-capabilities.json"; }
  std::filesystem::path promotionJournalURL() const { return storageDir_ / ".promotion.json"; }

  bool hasImageFiles() const;
  bool hasBootFiles() const;
  bool hasProvisioner() const;
  bool baseImageExists() const;      // boot files and the current version stamp
  bool bootableImageExists() const;  // boot files and a bootable stamp
  bool supportsExperimentalVirgl() const;
  bool supportsSharedWindows() const;

  // The fixed start of every session VM's kernel command line; the session's
  // extra options follow it directly.
  static constexpr const char* kKernelCommandLineBase =
      "console=tty1 console=hvc0 root=/dev/vda rootfstype=ext4 modules=virtio_blk,virtiofs,loop,dm-crypt rw "
      "net.ifnames=0 ";

  // The virtual hardware of a session VM booted from `diskURL`. Returned
  // unvalidated: the caller adds the console port (and GPU devices) and then
  // validates. Without a network attachment the VM gets no network device; a
  // MAC address that does not parse leaves the choice to the backend.
  VirtualMachineConfiguration buildLinuxVMConfig(
      const std::filesystem::path& diskURL, const VMConfig& config, bool readOnlyDisk,
      std::optional<VirtualMachineConfiguration::NetworkAttachment> networkAttachment,
      const std::optional<std::string>& macAddress, const UserDefaults& defaults) const;

  // minimum <= stamp <= current, compared as decimal integers.
  static bool isBootable(std::string_view stamp);
  static bool validGraphicsCapabilities(std::string_view bytes);

  // Directory of the engine's resources (guest scripts under "vm-setup", the
  // baseline image catalog): $HALCYTE_RESOURCES, else resources/ beside the
  // executable's install prefix, else the source tree's resources/.
  static std::filesystem::path resourceDirectory();

 private:
  std::optional<std::string> versionStamp() const;

  std::filesystem::path storageDir_;
};

}  // namespace halcyte
