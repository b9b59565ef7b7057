#pragma once

// Owner of the Linux guest image in the storage root: the names of its files,
// the version stamps it accepts and the capability checks the VM pool asks
// before it boots. Every check reads the file system afresh; nothing throws.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/cancellation_token.h"
#include "Platform/vm/virtual_machine_configuration.h"
#include "SandboxEngine/catalog/image_catalog.h"
#include "SandboxEngine/catalog/image_catalog_store.h"
#include "SandboxEngine/image/image_install_services.h"
#include "SandboxEngine/image/image_personalization.h"
#include "SandboxEngine/image/progress_event.h"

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
  // An install starts only with this much free space (8 GiB) on the storage
  // volume, or when the volume cannot tell.
  static constexpr std::uint64_t minimumDownloadFreeBytes = 8589934592ull;

  using Personalization = ImagePersonalization;
  using Progress = std::function<void(const ProgressEvent&)>;
  using StepFilter = std::function<bool(const PostinstallStep&)>;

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
  std::filesystem::path imageStateURL() const { return storageDir_ / "image-state.json"; }
  std::filesystem::path transferDiskURL() const { return storageDir_ / "transfer.img"; }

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

  // ---- Image state ("image-state.json") ----

  // Absent when the file is missing, unreadable or not a state document.
  std::optional<BaseImageState> loadImageState() const;
  // Replaces the file atomically; a failure leaves the previous file and is
  // not reported.
  void writeImageState(const BaseImageState& state) const;
  // An install with boot files but no readable state gets one: no image
  // uuid, the trimmed "image-version" (or the current version when it
  // cannot be read) and every step of `baseline`, in catalog order. A
  // readable state is never replaced.
  void migrateLegacyImageStateIfNeeded(const ImageCatalog& baseline) const;

  // True when a failed prebuilt install broke on the download side (catalog,
  // transfer, digest, expansion), so that building the image locally may
  // help. A cancellation, including a transfer stopped by it, is not.
  static bool isDownloadSideFailure(const std::exception& error);
  static bool isDownloadSideFailure(const std::exception_ptr& error);

  // ---- Prebuilt image download ----

  // Installs the catalog's prebuilt image: refreshes the catalog, downloads,
  // verifies and expands disk, kernel and initrd into staged files (three
  // attempts, each from nothing), fetches the provisioner, personalises the
  // staged disk, promotes the three files as one unit and writes the version
  // stamp, the capability file and the image state. Nothing half-installed
  // survives a failure or a cancellation: until the promotion a reinstall
  // keeps the previous image untouched, and a failed first install leaves no
  // image files (unless a promotion journal awaits its recovery). Blocks the
  // calling thread: run it on a worker thread, one install at a time.
  // `includeStep` absent: every step. Throws the error that ended it
  // (OperationCancelled once `cancellation` fired).
  void downloadBaseImage(ImageCatalogStore& catalogStore, const Personalization& personalization,
                         const StepFilter& includeStep, const Progress& progress,
                         const ImageInstallServices& services,
                         const CancellationToken& cancellation = CancellationToken::none()) const;

  // ---- Local build staging ----

  // The files a local build writes before they replace the live image.
  struct StagedImage {
    std::filesystem::path disk;    // "linux-base.img.building"
    std::filesystem::path kernel;  // "vmlinuz.building"
    std::filesystem::path initrd;  // "initrd.building"
  };

  // Discards leftover staging files, runs `operation` and promotes the three
  // files it produced over the live ones in one journalled step. Any failure
  // (the operation's error, a cancellation, a missing file, the promotion's
  // error) removes the staging files and is rethrown unchanged; the live
  // files stay as they were.
  void withStagedImage(const std::function<void(const StagedImage&)>& operation,
                       const CancellationToken& cancellation = CancellationToken::none()) const;

 private:
  std::optional<std::string> versionStamp() const;

  std::filesystem::path storageDir_;
};

}  // namespace halcyte
