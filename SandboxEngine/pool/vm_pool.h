#pragma once

// Owner of the Linux session VMs: boots them (clone, MAC address, network
// filter, hardware, console, boot detection, network probe), keeps at most one
// pre-warmed VM for command-line runners and tests, hands a VM to each
// session with its configuration pushed, and gives every resource back when a
// VM retires. Lives on the main sequence; long operations are Tasks.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/core/uuid.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "Platform/vm/virtual_machine.h"
#include "Platform/vm/virtual_machine_configuration.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/vm/boot_detector.h"
#include "SandboxEngine/vm/ephemeral_disk.h"
#include "SandboxEngine/vm/mac_address_pool.h"
#include "SandboxEngine/vm/session_config_document.h"
#include "SandboxEngine/vm/session_config_push.h"
#include "SandboxEngine/vm/vm_network.h"
#include "SandboxEngine/vm/warm_vm.h"
#include "SandboxEngine/vmconfig/managed_mtls_material.h"
#include "SandboxEngine/vmconfig/managed_profile_lookup.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

// The pool's collaborators, chosen once where the pool is built.
struct VMPoolEnvironment {
  MainExecutor& executor;
  UserDefaults& defaults;
  HostSettings& host;
  MACAddressPool& macPool;
  std::shared_ptr<VMNetworkProvider> network;
  std::shared_ptr<HostGraphicsSessionFactory> graphics = HostGraphicsSessionFactory::unavailable();
  // Creates (does not start) a machine from a validated configuration.
  std::function<Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure>(VirtualMachineConfiguration)> makeMachine;
  DiskCloner cloneDisk = platformDiskCloner();
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeBytes = EphemeralDisk::freeBytes;
  std::shared_ptr<ManagedProfileLookup> managedProfiles;  // none: no managed profiles

  // Time limits (injectable so tests and slow emulated guests can adjust them).
  BootTimings boot;
  PushTimings push;
  MainExecutor::Duration networkProbeTimeout = std::chrono::seconds(15);
  MainExecutor::Duration releaseLimit = std::chrono::seconds(30);
  MainExecutor::Duration pollInterval = std::chrono::milliseconds(50);
  MainExecutor::Duration warmPauseDelay = std::chrono::seconds(30);
  MainExecutor::Duration shutdownSettle = std::chrono::milliseconds(500);
  // A stop the platform refuses (the machine was between states, or its
  // control channel failed) is asked again after stopRetryInterval; after
  // stopAttempts refusals the retirement ends the VM's process (forceStop)
  // and gives the resources back once it has ended. A process that cannot
  // be ended keeps its clone, MAC address and filter until it stops: none
  // of them is free while it may still run.
  int stopAttempts = 3;
  MainExecutor::Duration stopRetryInterval = std::chrono::seconds(1);
};

struct VMPoolSettings {
  std::optional<std::filesystem::path> storageDir;
  bool isolatePeers = true;
  bool requireImageVersion = true;
  std::optional<std::uint8_t> pinnedOctet;
  std::optional<bool> experimentalGPU;  // none: the user's renderer preference
  bool automaticallyReplenishes = false;
};

struct ClaimRequest {
  VMConfig config;
  std::optional<UUID> profileID;
  std::optional<std::filesystem::path> profileImageDir;
  std::optional<std::string> profileDiskKey;  // secret
  bool restoreSession = false;
  std::function<void()> onColdBoot;
  // A managed profile's mTLS material, read from the keychain off the main
  // sequence before the claim (secret); none: the session gets none.
  std::optional<ManagedMTLSMaterial> mtls;
};

class VMPool : public std::enable_shared_from_this<VMPool> {
 public:
  static constexpr const char* kBootCommand = "/usr/local/bin/on-boot.sh";

  static std::shared_ptr<VMPool> create(VMConfig config, VMPoolSettings settings, VMPoolEnvironment environment);
  ~VMPool();

  // Boots the pre-warmed VM unless one exists, is booting, or the pool is shut down.
  Task<void> warmUp(std::optional<VMConfig> requestedConfig = std::nullopt);
  void scheduleWarmUp(MainExecutor::Duration delay);

  // A VM prepared for the session, or none (then lastClaimError() says why,
  // when there is a reason to tell).
  Task<std::optional<WarmVM>> claim(ClaimRequest request);

  // Gives every resource of `vm` back once it has stopped (after
  // stopAttempts refused stops, once its process was ended); true when done
  // within the release limit. Safe to call any number of times.
  Task<bool> releaseResources(WarmVM vm);
  Task<void> retire(WarmVM vm);
  Task<void> discardWarmVM();
  Task<void> shutdown();

  std::optional<WarmVM> currentWarmVM() const { return warmVM_; }
  bool hasWarmVM() const { return warmVM_.has_value(); }
  const std::exception_ptr& lastClaimError() const { return lastClaimError_; }
  std::optional<std::string> lastClaimErrorDescription() const;
  bool baseImageExists() const { return imageManager_.baseImageExists(); }
  void updateConfig(VMConfig config) { config_ = std::move(config); }
  const LinuxImageManager& imageManager() const { return imageManager_; }
  bool shutdownRequested() const { return shutdownRequested_; }

  // The camera's resolution for the configuration push; installed by the application.
  static std::function<std::pair<std::int64_t, std::int64_t>(const std::optional<std::string>&, WebcamQuality)>&
  webcamResolutionProbe();

  // Exposed for tests of the boot itself.
  // `sharedDirectory` is shared into the guest under the tag "share" (a
  // directory share is fixed when the VM starts).
  Task<WarmVM> bootVM(std::optional<std::string> bridgedInterface, std::optional<VMConfig> requestedConfig,
                      std::optional<std::filesystem::path> sharedDirectory = std::nullopt);

 private:
  VMPool(VMConfig config, VMPoolSettings settings, VMPoolEnvironment environment);

  // The rest of a boot once the clone and the address exist: network filter,
  // hardware, console, start and boot detection.
  Task<WarmVM> startMachine(WarmVM warm, std::optional<std::string> bridgedInterface, VMConfig config,
                            std::optional<std::filesystem::path> sharedDirectory);
  std::optional<std::string> defaultBridgedInterface() const;
  bool sessionWantsRenderer(const VMConfig& config) const;
  bool warmVMSuits(const WarmVM& warm, const std::string& requestedMode, const VMConfig& config) const;
  Task<std::optional<WarmVM>> prepare(WarmVM vm, const ClaimRequest& request, bool logSteps);
  void deflateBalloon(const WarmVM& vm);
  void applyNetworkFiltering(const WarmVM& vm, const VMConfig& config);
  Task<bool> applyConfig(const VMConfig& config, const WarmVM& vm, const ClaimRequest& request);
  Task<void> retirementTask(WarmVM vm);
  void cancelSuspendTimer();

  VMConfig config_;
  VMPoolSettings settings_;
  VMPoolEnvironment env_;
  LinuxImageManager imageManager_;
  bool experimentalGPU_;

  std::optional<WarmVM> warmVM_;
  bool shutdownRequested_ = false;
  bool isWarming_ = false;
  MainExecutor::TimerId suspendTimer_ = 0;
  std::exception_ptr lastClaimError_;
};

}  // namespace halcyte
