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
#include <vector>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/task.h"
#include "Platform/vm/virtual_machine_configuration.h"
#include "SandboxEngine/base/progress_event.h"
#include "SandboxEngine/catalog/image_catalog.h"
#include "SandboxEngine/catalog/image_catalog_store.h"
#include "SandboxEngine/image/image_install_services.h"
#include "SandboxEngine/image/image_personalization.h"
#include "SandboxEngine/image/installer_environment.h"

namespace halcyte {

struct VMConfig;
class UserDefaults;
struct BuildVMServices;

class LinuxImageManager {
 public:
  static constexpr const char* imageVersion = "504";                // written by every build and download
  static constexpr const char* minimumBootableImageVersion = "503";  // oldest stamp session VMs still boot
  static constexpr const char* alpineVersion = "3.22";
  static constexpr const char* alpineRelease = "3.22.3";
  // Debian's own Chromium package is a real browser binary that installs
  // into an image being built.
  static constexpr const char* debianVersion = "12";
  static constexpr const char* debianRelease = "bookworm";
  static constexpr const char* imageDescription = "Debian 12 + Chromium";
  // Capability files above this size are refused unread.
  static constexpr std::size_t kMaxCapabilitiesBytes = 8192;
  // The guest writes the capabilities: one object with a list of backends,
  // three levels; a few spare.
  static constexpr int kMaxCapabilitiesNesting = 8;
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


  // ---- Build VMs ----
  // Each blocking operation below waits for its VM on the main sequence of
  // `services`: run it on a worker thread, one image operation at a time.

  // One run of a provisioner-style build VM (see runProvisioner).
  struct ProvisionerRun {
    InstallerEnvironment environment = InstallerEnvironment::netboot();
    std::string stage;     // prefix of every progress message, e.g. "Customizing the image"
    std::string runLabel;  // names the main command, e.g. "packing"
    std::optional<std::filesystem::path> targetDisk;    // raw, read-write, the only block device
    std::string command;                                // typed after the setup
    std::optional<std::filesystem::path> stepShareDir;  // "postinstall", read-only
    std::optional<std::filesystem::path> outShareDir;   // "out", read-write
    bool shareFonts = false;                            // "fonts" and "userfonts", read-only
    std::string successMarker;
    std::string failureMarker;
    double markerTimeout = 1200;  // seconds of console silence
    Progress progress;
  };

  // Boots a build VM in `run.environment` (a shimmed copy of its initramfs),
  // signs in as root on its console, mounts the setup share, types the
  // command (with the package proxy's base in ALPINE_REPO_BASE when the
  // proxy runs) and waits for a marker; powers the VM off and releases
  // everything it made on every path. Throws the shim's, the VM's and the
  // waits' errors.
  Task<void> runProvisioner(const BuildVMServices& services, ProvisionerRun run) const;

  // The netboot kernel and initramfs in the storage root, downloaded when
  // either is missing.
  void ensureNetbootFiles(const BuildVMServices& services, const Progress& progress) const;

  // Builds "provisioner-vmlinuz" and "provisioner-initrd" in a netboot VM.
  // An earlier pair is replaced only by a complete new one.
  void buildProvisioner(const BuildVMServices& services, const Progress& progress) const;

  // One post-install run on `targetDisk` (blocking). Returns the guest's
  // graphics capabilities when it left acceptable ones. Refuses steps whose
  // uuids repeat before any VM starts.
  std::optional<std::string> runPostinstall(const BuildVMServices& services, const std::vector<PostinstallStep>& steps,
                                            const std::filesystem::path& targetDisk, bool copyFonts,
                                            const std::optional<Personalization>& personalize,
                                            const std::optional<InstallerEnvironment>& environmentOverride,
                                            const Progress& progress) const;

  // Runs further catalog steps on a copy of the live disk, puts the copy in
  // place, stores the capabilities and records the steps as applied.
  void applyPostinstallSteps(const BuildVMServices& services, const std::vector<PostinstallStep>& steps,
                             const Progress& progress) const;

  // Boots the given files once and waits for the root prompt on the console,
  // then powers the VM off. Does not touch the storage root.
  Task<void> verifyImageBoots(const BuildVMServices& services, std::filesystem::path diskURL,
                              std::filesystem::path kernelURL, std::filesystem::path initrdURL, double timeout,
                              Progress progress) const;

  // ---- Local build ----

  struct LocalBuild {
    std::uint64_t diskSizeMB = 5120;
    std::optional<std::string> keyboardLayout;
    std::optional<bool> naturalScrolling;
    std::optional<std::string> locale;
    std::optional<std::int64_t> displayScale;
    std::string extraKernelOptions;
    bool fossOnly = false;
    std::vector<PostinstallStep> postinstallSteps;
  };

  // Builds the image from the netboot environment in an installer VM, boots
  // it once to its root prompt and promotes it (blocking).
  void createBaseImage(const BuildVMServices& services, const LocalBuild& build, const Progress& progress) const;

  // Whether `name` is one of the progress steps of createBaseImage (the
  // setup window tells a local build from a download by them).
  static bool isLocalBuildStep(std::string_view name);

  // The installer VM: installs the image onto `targetDisk` and leaves the
  // installed boot files on the transfer disk.
  Task<void> installLinux(const BuildVMServices& services, std::filesystem::path netbootKernel,
                          std::filesystem::path netbootInitrd, std::filesystem::path targetDisk, LocalBuild build,
                          Progress progress) const;
 private:
  std::optional<std::string> versionStamp() const;
  // `build` with each host setting it leaves open detected on this host.
  static LocalBuild withHostSettings(LocalBuild build);
  // The installer's setup line, after the package proxy's base when there is
  // one. Throws SandboxError::diskCreationFailed when no Debian mirror is
  // known, or when the line is longer than the build VM's console takes.
  static std::string installerSetupLine(const BuildVMServices& services, const LocalBuild& build,
                                        const std::optional<std::string>& proxyBase);

  std::filesystem::path storageDir_;
};

}  // namespace halcyte
