/*
 * Boots Linux guests on disk clones of their own, parks at most one as a warm VM, and hands a
 * session either that one or a dedicated boot after pushing its configuration. bootVM makes the
 * clone and the address, and startMachine adds network, GPU, console and machine; warmUp parks the
 * result, while claim takes it out or boots anew and then runs prepare. A booted VM is given up
 * through releaseResources, whose separate retirement task waits for the machine to end before
 * freeing what it held. The coroutines share warmVM_, isWarming_ and shutdownRequested_, and look
 * at the shutdown flag again after long waits because shutdown may have run meanwhile.
 */
#include "SandboxEngine/pool/vm_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>

#include "Platform/core/descriptor_io.h"
#include "Platform/core/log.h"
#include "Platform/core/worker_pool.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/vm/blocking_work.h"
#include "SandboxEngine/vm/vpn_endpoint_ports.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"

namespace halcyte {
namespace {

void vmPoolLog(const std::string& message) { logLine("VMPool", message); }

// An exception_ptr can be looked into only by rethrowing it. SandboxError is caught ahead of
// std::exception so that its description() is used, and a null pointer gives an empty text.
std::string vmPoolDescribe(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const SandboxError& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

int stateNumber(const VirtualMachine& vm) { return static_cast<int>(vm.state()); }

}  // namespace

// The newline is added after the length check, so a line of exactly kMaxLineBytes passes and one
// more byte is written. Returns false for a longer line, a closed input or a failed write.
bool ConsolePipes::type(const std::string& line) {
  if (line.size() > kMaxLineBytes) {
    logLine("VMPool", "Console line of " + std::to_string(line.size()) + " bytes refused (at most " +
                          std::to_string(kMaxLineBytes) + ")");
    return false;
  }
  return inputWrite && writeAll(inputWrite.get(), line + "\n");
}

// The reader stops before the descriptors close: boot detection was given inputWrite as a plain
// number, which after the close could name some other open file.
void ConsolePipes::close() {
  if (reader) reader->stop();
  outputRead.reset();
  outputWrite.reset();
  inputRead.reset();
  inputWrite.reset();
}

// One probe for the whole process, made empty on the first call. While it is empty, applyConfig
// skips the camera query; a caller sets it through the returned reference.
std::function<std::pair<std::int64_t, std::int64_t>(const std::optional<std::string>&, WebcamQuality)>&
VMPool::webcamResolutionProbe() {
  static std::function<std::pair<std::int64_t, std::int64_t>(const std::optional<std::string>&, WebcamQuality)> probe;
  return probe;
}

// The coroutines call shared_from_this, which works only while a shared_ptr owns the pool.
std::shared_ptr<VMPool> VMPool::create(VMConfig config, VMPoolSettings settings, VMPoolEnvironment environment) {
  return std::shared_ptr<VMPool>(new VMPool(std::move(config), std::move(settings), std::move(environment)));
}

// The later initializers read the members settings_ and env_, because the parameters have been
// moved from by then. Both members must therefore stay declared ahead of imageManager_ and
// experimentalGPU_.
VMPool::VMPool(VMConfig config, VMPoolSettings settings, VMPoolEnvironment environment)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      env_(std::move(environment)),
      imageManager_(settings_.storageDir),
      experimentalGPU_(settings_.experimentalGPU.value_or(MetalRendererPreference::isEnabled(env_.defaults))) {}

VMPool::~VMPool() { cancelSuspendTimer(); }

// Called when the warm VM is taken or given up. The timer's callback looks only at whatever is
// parked when it fires, so a timer left over would pause a later warm VM too early.
void VMPool::cancelSuspendTimer() {
  env_.executor.cancelTimer(suspendTimer_);
  suspendTimer_ = 0;
}

std::optional<std::string> VMPool::lastClaimErrorDescription() const {
  if (!lastClaimError_) return std::nullopt;
  return vmPoolDescribe(lastClaimError_);
}

// Callers read nullopt as NAT. A name comes back only when the mode is exactly "bridged" and an
// interface is set, so "bridged" with an empty interface still means NAT.
std::optional<std::string> VMPool::defaultBridgedInterface() const {
  if (AppSettingsKeys::stringValue(env_.defaults, AppSettingsKeys::kNetworkMode) != "bridged") return std::nullopt;
  auto name = AppSettingsKeys::stringValue(env_.defaults, AppSettingsKeys::kBridgedInterface);
  if (name.empty()) return std::nullopt;
  return name;
}

// ---------------------------------------------------------------- boot

Task<WarmVM> VMPool::bootVM(std::optional<std::string> bridgedInterface, std::optional<VMConfig> requestedConfig,
                            std::optional<std::filesystem::path> sharedDirectory) {
  const VMConfig config = requestedConfig.value_or(config_);
  auto& executor = env_.executor;

  bool imageReady = settings_.requireImageVersion ? imageManager_.bootableImageExists() : imageManager_.hasBootFiles();
  if (!imageReady) throw SandboxError::baseImageNotFound();

  WarmVM warm;
  warm.bootedMemorySize = config.memorySize;
  warm.ephemeralDisk = std::make_shared<EphemeralDisk>(imageManager_.linuxDiskURL(), UUID::random().string(),
                                                       std::nullopt, env_.cloneDisk, env_.freeBytes);
  // The clone (qemu-img may take its whole time limit) and the address
  // (fsync'ed writes under the pool's file lock) are made on a worker; the
  // main sequence goes on meanwhile.
  MACAddressPool& macPool = env_.macPool;
  auto provisioning = awaitBlocking<std::optional<std::string>>(
      executor, [disk = warm.ephemeralDisk, &macPool]() -> std::optional<std::string> {
        disk->create();  // diskFull, cloneFailed
        // Claimed only after create() succeeded, so a failed clone leaves no address to give back.
        return macPool.claim();
      });
  warm.macAddress = co_await provisioning;
  if (!warm.macAddress) throw SandboxError::macPoolExhausted();  // the clone goes with `warm`

  // Whatever fails from here on gives the address back, on a worker as well;
  // the clone and the filter are released with their owners.
  std::exception_ptr failure;
  try {
    auto starting = startMachine(warm, std::move(bridgedInterface), config, std::move(sharedDirectory));
    warm = co_await starting;
  } catch (...) {
    // co_await is not allowed inside a handler, so the error is kept and the release is awaited
    // after the block. startMachine got a copy of warm, so the address is still here to be
    // released.
    failure = std::current_exception();
  }
  if (failure) {
    auto releasing = awaitBlocking<void>(executor, [&macPool, mac = *warm.macAddress] { macPool.release(mac); });
    co_await releasing;
    std::rethrow_exception(failure);
  }
  co_return warm;
}

Task<WarmVM> VMPool::startMachine(WarmVM warm, std::optional<std::string> bridgedInterface, VMConfig config,
                                  std::optional<std::filesystem::path> sharedDirectory) {
  auto& executor = env_.executor;
  // A try that yields no attachment waits as many seconds as its number: 1 s after the first, 2 s
  // after the second, and none after the third, which throws. In bridged mode a try with the host
  // network down counts as well.
  for (int attempt = 1; attempt <= 3 && !warm.networkFilter; ++attempt) {
    bool hostUp = env_.network->hostNetworkAvailable();
    if (bridgedInterface) {
      if (hostUp) warm.networkFilter = env_.network->bridgedAttachment(*bridgedInterface, *warm.macAddress);
    } else {
      // One NAT try asks the switch first and a private attachment second. The bridged branch has
      // no such second choice, so a session that asked for an interface is not moved to another
      // network unasked.
      env_.network->prepareSwitch(settings_.isolatePeers, settings_.pinnedOctet);
      warm.networkFilter = env_.network->switchAttachment(*warm.macAddress);
      if (!warm.networkFilter) warm.networkFilter = env_.network->privateAttachment(*warm.macAddress);
    }
    if (!warm.networkFilter && attempt < 3) {
      vmPoolLog("NetworkFilter creation failed (attempt " + std::to_string(attempt) + "/3), retrying in " +
          std::to_string(attempt) + "s...");
      co_await sleepFor(executor, std::chrono::seconds(attempt));
    }
  }
  if (!warm.networkFilter) {
    vmPoolLog("Failed to create NetworkFilter after 3 attempts");
    throw SandboxError::networkFilterFailed();
  }
  // Stops the attachment on any exit by exception until the very end of the boot, where it is
  // disarmed and the duty passes to retirementTask.
  struct FilterGuard {
    std::shared_ptr<VMNetworkAttachment> filter;
    bool armed = true;
    ~FilterGuard() {
      if (armed && filter) filter->stop();
    }
  } filterGuard{warm.networkFilter};

  if (bridgedInterface) vmPoolLog("Booting VM with bridged networking on " + *bridgedInterface);
  auto hardware = imageManager_.buildLinuxVMConfig(
      warm.ephemeralDisk->ephemeralURL(), config, false,
      VirtualMachineConfiguration::FileHandleNetworkAttachment{warm.networkFilter->vmDescriptor()}, warm.macAddress,
      env_.defaults);
  // Entry 0 is taken to be the root disk. Its format must match the clone's file, or the guest
  // could not read its disk.
  hardware.blockDevices[0].format = warm.ephemeralDisk->format();
  if (sharedDirectory) hardware.directoryShares = {{"share", *sharedDirectory, false}};

  // The paravirtual GPU: on request and when a renderer exists, else software.
  warm.requestedMetalRenderer = sessionWantsRenderer(config);
  // The flag records the wish, not the outcome: it stays true when the code below falls back to
  // software. warmVMSuits compares it with the next session's wish, so such a VM can still serve a
  // session that wants the renderer.
  if (warm.requestedMetalRenderer) {
    std::vector<std::shared_ptr<HostGraphicsSession>> sessions;
    std::string problem;
    auto inRange = [](std::int64_t n) { return n >= 1 && n <= 16; };
    // Both counts must lie in 1 to 16 and at most one of them may exceed 1. Four GPUs with one
    // scanout pass, as does one GPU with four scanouts; two and two are refused. A refusal does
    // not fail the boot, it only selects software rendering.
    if (!inRange(config.experimentalGPUCount) || !inRange(config.sharedWindowScanoutCount) ||
        (config.experimentalGPUCount != 1 && config.sharedWindowScanoutCount != 1)) {
      problem = SandboxError::vmStartFailed("Experimental GPU count must be 1 through 16").description();
    }
    // The first session that cannot be made fills problem and ends the loop. The ones made before
    // it are stopped below, so the guest gets the full number of GPUs or none.
    for (std::int64_t i = 0; problem.empty() && i < config.experimentalGPUCount; ++i) {
      auto session = env_.graphics->create(config.displayWidth, config.displayHeight + config.nativeChromeInset,
                                           config.sharedWindowScanoutCount);
      if (!session) {
        problem = session.error();
      } else {
        sessions.push_back(*session);
      }
    }
    if (problem.empty()) {
      vmPoolLog("Sandboxed VirGL/Metal renderer selected (" + std::to_string(sessions.size()) + " GPU devices)");
      warm.graphicsSession = sessions.front();
      warm.additionalGraphicsSessions.assign(sessions.begin() + 1, sessions.end());
      for (auto& session : sessions) session->addDevice(hardware);
    } else {
      for (auto& session : sessions) session->stop();
      vmPoolLog("Experimental GPU unavailable; using software: " + problem);
    }
  }

  // Until the VM runs, a failure stops the GPU sessions again.
  struct GraphicsGuard {
    const WarmVM& warm;
    bool armed = true;
    ~GraphicsGuard() {
      if (armed)
        for (auto& session : warm.graphicsSessions()) session->stop();
    }
  } graphicsGuard{warm};

  // Serial console on two pipes.
  warm.console = std::make_shared<ConsolePipes>();
  // The guest reads in[0] and writes out[1]; the host types into in[1] and reads out[0]. O_CLOEXEC
  // keeps programs started by this process from inheriting the ends, which would hold a pipe open
  // after close().
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw SandboxError::vmStartFailed("cannot create the console pipes");
  warm.console->inputRead.reset(in[0]);
  warm.console->inputWrite.reset(in[1]);
  warm.console->outputRead.reset(out[0]);
  warm.console->outputWrite.reset(out[1]);
  hardware.serialPorts = {{warm.console->inputRead.get(), warm.console->outputWrite.get()}};

  if (auto valid = hardware.validate(); !valid) throw SandboxError::vmStartFailed(valid.error().description());
  auto machine = env_.makeMachine(std::move(hardware));
  if (!machine) throw SandboxError::vmStartFailed(machine.error().description());
  warm.vm = std::move(*machine);

  auto starting = awaitCallback<Result<void, VirtualMachineFailure>>(
      executor, [vm = warm.vm](std::function<void(Result<void, VirtualMachineFailure>)> resume) {
        vm->start(std::move(resume));
      });
  auto started = co_await starting;
  if (!started) throw SandboxError::vmStartFailed(started.error().description());
  graphicsGuard.armed = false;

  // Boot detection: the waiter receives all later console output.
  UniqueFd consoleOutput(::dup(warm.console->outputRead.get()));
  // The reader takes a duplicate of the output end, so it and ConsolePipes each close a descriptor
  // of their own. The callback's bool is ignored: the boot goes on with the waiter whatever it
  // says.
  auto booting = awaitCallback<std::shared_ptr<SerialWaiter>>(
      executor, [&](std::function<void(std::shared_ptr<SerialWaiter>)> resume) {
        warm.console->reader = BootDetector::start(
            executor, std::move(consoleOutput), warm.console->inputWrite.get(), kBootCommand, env_.boot,
            [resume](std::shared_ptr<SerialWaiter> waiter, bool) { resume(std::move(waiter)); });
      });
  std::shared_ptr<SerialWaiter> waiter = co_await booting;
  warm.serialWaiter = waiter;

  // The network probe runs on its own and writes only the box.
  probeNetwork(waiter, env_.networkProbeTimeout, [box = warm.networkDiagnosisBox](NetworkDiagnosis diagnosis) {
    box->resolve(diagnosis);
    if (diagnosis != NetworkDiagnosis::ok) vmPoolLog(std::string("Network diagnosis: ") + caseName(diagnosis));
  });

  // Unexpected stops are reported; the next claim finds and releases the dead VM.
  warm.vm->setGuestDidStopHandler([] { vmPoolLog("WARNING: pre-warmed VM stopped unexpectedly (guestDidStop)"); });
  warm.vm->setStopWithErrorHandler(
      [](const VirtualMachineFailure& failure) { vmPoolLog("WARNING: pre-warmed VM crashed: " + failure.description()); });

  // Either "nat" or the interface name, the same form claim gives requestedMode, so that
  // warmVMSuits can compare the two as plain strings.
  warm.bootedNetworkMode = bridgedInterface.value_or("nat");
  filterGuard.armed = false;
  co_return warm;
}

// Asked both at boot and at claim. If the answer changes in between, for instance because the
// renderer is no longer available, the parked VM stops suiting and claim boots another.
bool VMPool::sessionWantsRenderer(const VMConfig& config) const {
  // The host side of the paravirtual GPU is a renderer backend on this host.
  return experimentalGPU_ && config.enableGPU && config.enableMetalRenderer &&
         imageManager_.supportsExperimentalVirgl() && env_.graphics->available();
}

// ---------------------------------------------------------------- warm pool

Task<void> VMPool::warmUp(std::optional<VMConfig> requestedConfig) {
  if (shutdownRequested_ || isWarming_ || warmVM_) co_return;
  // Set before the first co_await, since other coroutines run while this one is suspended and a
  // second warm-up would otherwise boot a VM too.
  isWarming_ = true;
  std::optional<std::string> bridged;
  // An explicit "nat" leaves bridged empty even when the user's default is a bridge. Only an
  // absent or empty interface falls back to that default.
  if (requestedConfig && requestedConfig->networkInterface && !requestedConfig->networkInterface->empty()) {
    if (*requestedConfig->networkInterface != "nat") bridged = requestedConfig->networkInterface;
  } else {
    bridged = defaultBridgedInterface();
  }
  auto self = shared_from_this();
  WarmVM vm;
  try {
    vm = co_await bootVM(bridged, requestedConfig);
  } catch (...) {
    // Without this a single failed boot would block later warm-ups, which return at once while the
    // flag is set.
    isWarming_ = false;
    throw;
  }
  // shutdown() may have run during the boot, when warmVM_ was still empty and gave it nothing to
  // release. The new VM is therefore released here instead of being parked.
  if (shutdownRequested_) {
    co_await releaseResources(vm);
    isWarming_ = false;
    co_return;
  }
  warmVM_ = vm;
  cancelSuspendTimer();
  std::weak_ptr<VMPool> weak = self;
  // The weak pointer lets the pool go while the timer is pending. When it fires, the pause happens
  // only if a VM is still parked and running. A failed pause does no harm to a claim, which takes
  // running and paused machines alike.
  suspendTimer_ = env_.executor.startTimer(env_.warmPauseDelay, [weak] {
    auto pool = weak.lock();
    if (!pool || !pool->warmVM_ || pool->warmVM_->vm->state() != VirtualMachineState::running) return;
    pool->warmVM_->vm->pause([](Result<void, VirtualMachineFailure> result) {
      if (result) {
        vmPoolLog("Pre-warmed VM suspended to save CPU");
      } else {
        vmPoolLog("Pre-warmed VM suspend failed: " + result.error().description());
      }
    });
  });
  isWarming_ = false;
}

void VMPool::scheduleWarmUp(MainExecutor::Duration delay) {
  if (!settings_.automaticallyReplenishes || shutdownRequested_) return;
  auto self = shared_from_this();
  // Unlike the suspend timer, this one holds the pool until it fires and the warm-up ends. A
  // failed warm-up is dropped without a message, and a claim that finds no warm VM boots its own.
  env_.executor.startTimer(delay, [self] { spawn(self->warmUp(), [](std::exception_ptr) {}); });
}

// ---------------------------------------------------------------- claim

bool VMPool::warmVMSuits(const WarmVM& warm, const std::string& requestedMode, const VMConfig& config) const {
  if (warm.bootedNetworkMode != requestedMode) return false;
  bool wantsRenderer = sessionWantsRenderer(config);
  if (warm.requestedMetalRenderer != wantsRenderer) return false;
  // GPU and scanout counts matter only to a session that wants the renderer.
  if (!wantsRenderer) return true;
  auto g = static_cast<std::int64_t>(warm.graphicsSessions().size());
  auto n = config.experimentalGPUCount;
  // Counts below 2 are treated as equal, so a VM that fell back to software still fits a request
  // for one GPU: n=1, g=0 passes, as does n=4, g=4, but n=4, g=1 does not. Without a graphics
  // session, the last line then accepts only a request for a single scanout.
  if (!((n < 2 && g < 2) || n == g)) return false;
  auto s = config.sharedWindowScanoutCount;
  return warm.graphicsSession ? s == warm.graphicsSession->outputCapacity() : s == 1;
}

Task<std::optional<WarmVM>> VMPool::claim(ClaimRequest request) {
  auto self = shared_from_this();
  // Cleared so that lastClaimErrorDescription speaks of this claim and not an earlier one. A claim
  // turned away here because of shutdown leaves it null.
  lastClaimError_ = nullptr;
  if (shutdownRequested_) co_return std::nullopt;

  if (warmVM_) {
    auto state = warmVM_->vm->state();
    if (state != VirtualMachineState::running && state != VirtualMachineState::paused) {
      vmPoolLog("claim: discarding dead warm VM (state=" + std::to_string(stateNumber(*warmVM_->vm)) + ")");
      // Copied out and removed before the await, so that a claim or warm-up running during the
      // release does not meet the dead VM.
      WarmVM dead = *warmVM_;
      warmVM_.reset();
      cancelSuspendTimer();
      co_await releaseResources(dead);
    }
  }

  // The reference stays valid across the awaits because request was passed by value and lives in
  // the coroutine's frame.
  const VMConfig& config = request.config;
  std::optional<std::string> bridged;
  std::string requestedMode;
  // An interface "eth1" gives both requestedMode and bridged "eth1"; "nat" gives the mode alone
  // and leaves bridged empty, which bootVM takes as NAT.
  if (config.networkInterface && !config.networkInterface->empty()) {
    requestedMode = *config.networkInterface;
    if (requestedMode != "nat") bridged = requestedMode;
  } else if (warmVM_) {
    // The session takes whatever network the warm VM has; a dedicated boot then uses the default network.
    requestedMode = warmVM_->bootedNetworkMode;
  } else {
    bridged = defaultBridgedInterface();
    requestedMode = bridged.value_or("nat");
  }

  // A directory share is fixed at boot, so a session with a profile directory gets its own VM.
  bool suits = warmVM_ && !request.profileImageDir && warmVMSuits(*warmVM_, requestedMode, config);
  if (suits) {
    WarmVM vm = *warmVM_;
    // Taken out before the first await below, or a second claim could be handed the same VM.
    warmVM_.reset();
    cancelSuspendTimer();
    vmPoolLog("claim: got warm VM (state=" + std::to_string(stateNumber(*vm.vm)) + ")");
    // The suspend timer may have paused it. It has to run again before prepare, since a paused
    // guest cannot take part in the configuration push.
    if (vm.vm->state() == VirtualMachineState::paused) {
      auto resuming = awaitCallback<Result<void, VirtualMachineFailure>>(
          env_.executor, [machine = vm.vm](std::function<void(Result<void, VirtualMachineFailure>)> resume) {
            machine->resume(std::move(resume));
          });
      auto resumed = co_await resuming;
      if (!resumed) {
        vmPoolLog("Failed to resume pre-warmed VM: " + resumed.error().description());
        co_await releaseResources(vm);
        co_return std::nullopt;
      }
      vmPoolLog("Resumed pre-warmed VM for claim");
    }
    if (shutdownRequested_) {
      co_await releaseResources(vm);
      co_return std::nullopt;
    }
    auto prepared = co_await prepare(vm, request, true);
    if (prepared) vmPoolLog("claim: config applied, returning VM");
    co_return prepared;
  }

  if (request.onColdBoot) request.onColdBoot();
  vmPoolLog(warmVM_ ? "claim: profile network or renderer differs from pool \u2014 booting dedicated VM"
              : "claim: booting a VM for this session");
  // A pool that does not refill itself gives the unsuitable VM up before booting, so the two do
  // not hold resources side by side. A pool that refills keeps it parked for a later claim.
  if (!settings_.automaticallyReplenishes && warmVM_) {
    WarmVM unsuitable = *warmVM_;
    warmVM_.reset();
    cancelSuspendTimer();
    co_await releaseResources(unsuitable);
  }
  WarmVM vm;
  std::optional<VMConfig> sessionConfig = config;
  try {
    vm = co_await bootVM(bridged, sessionConfig, request.profileImageDir);
  } catch (...) {
    // Kept rather than thrown: the caller gets nullopt and can read the reason from
    // lastClaimErrorDescription.
    lastClaimError_ = std::current_exception();
    vmPoolLog("claim: dedicated VM boot failed: " + vmPoolDescribe(lastClaimError_));
    co_return std::nullopt;
  }
  if (shutdownRequested_) {
    co_await releaseResources(vm);
    co_return std::nullopt;
  }
  auto prepared = co_await prepare(vm, request, false);
  if (!prepared) co_return std::nullopt;
  vmPoolLog("claim: dedicated VM ready");
  // The delay starts after the session's VM is ready. If an unsuitable warm VM is still parked by
  // then, warmUp returns without booting.
  if (settings_.automaticallyReplenishes) scheduleWarmUp(std::chrono::seconds(3));
  co_return prepared;
}

// Balloon, filtering and the configuration push; a push that fails gives the VM up.
Task<std::optional<WarmVM>> VMPool::prepare(WarmVM vm, const ClaimRequest& request, bool logSteps) {
  deflateBalloon(vm);
  if (logSteps) vmPoolLog("claim: balloon deflated");
  applyNetworkFiltering(vm, request.config);
  if (logSteps) vmPoolLog("claim: network filtering applied");
  if (logSteps) vmPoolLog("claim: fs share configured, applying config...");
  bool pushed = co_await applyConfig(request.config, vm, request);
  if (!pushed || shutdownRequested_) {
    // The wait for the release can take up to releaseLimit, so a claim that fails here may return
    // that much later.
    co_await releaseResources(vm);
    co_return std::nullopt;
  }
  co_return vm;
}

void VMPool::deflateBalloon(const WarmVM& vm) {
  // The full size is what this VM was booted with, not the pool's default.
  if (!vm.vm->setMemoryBalloonTarget(vm.bootedMemorySize)) return;
  // Bytes to MB: 2147483648 / 1048576 = 2048.
  if (halcyteDebug()) vmPoolLog("Balloon deflated: guest has full " + std::to_string(vm.bootedMemorySize / 1048576) + " MB");
}

// The two filters are independent, and each is switched on only if the configuration asks for it.
// prepare calls this ahead of the push, so the limits are in place before the guest gets its
// session.
void VMPool::applyNetworkFiltering(const WarmVM& vm, const VMConfig& config) {
  if (!vm.networkFilter) return;
  if (config.isolateFromLAN) vm.networkFilter->activateFiltering();
  if (config.allowedPorts) vm.networkFilter->activatePortFiltering(portListWithVPN(*config.allowedPorts, config));
}

Task<bool> VMPool::applyConfig(const VMConfig& config, const WarmVM& vm, const ClaimRequest& request) {
  auto started = std::chrono::steady_clock::now();
  vmPoolLog("Applying config: homePage='" + redactedURLForLog(config.homePage) + "' forceDarkMode=" +
      (config.forceDarkMode ? "true" : "false") + " adBlocking=" + (config.enableAdBlocking ? "true" : "false"));
  // Without a socket device the push has no way into the guest. The false result makes prepare
  // release the VM.
  SocketDevice* device = vm.vm->socketDevice();
  if (!device) {
    vmPoolLog("ERROR: no vsock device available for config agent");
    lastClaimError_ = std::make_exception_ptr(SandboxError::vmStartFailed("the VM has no socket device"));
    co_return false;
  }

  SessionConfigInputs inputs;
  inputs.profileID = request.profileID;
  inputs.hasProfileDisk = request.profileImageDir.has_value();
  inputs.profileDiskKey = request.profileDiskKey;
  inputs.restoreSession = request.restoreSession;
  inputs.bootedNetworkMode = vm.bootedNetworkMode;
  if (vm.graphicsSession) inputs.primaryGraphicsBackend = vm.graphicsSession->backendName();
  inputs.graphicsSessionCount = static_cast<std::int64_t>(vm.graphicsSessions().size());
  // Without a profile ID the mTLS data and the managed settings are left out, even if the request
  // carries the former.
  if (request.profileID) inputs.mtls = request.mtls;
  if (request.profileID && env_.managedProfiles) {
    inputs.managedSettings = env_.managedProfiles->settings(*request.profileID);
    inputs.traceEndpoint = env_.managedProfiles->traceEndpoint();
  }
  // The camera query blocks while it opens the camera: it runs on a worker,
  // and the document gets its answer.
  if (config.enableWebcam && webcamResolutionProbe()) {
    using Size = std::pair<std::int64_t, std::int64_t>;
    auto probe = webcamResolutionProbe();
    auto asked = awaitCallback<Size>(
        env_.executor, [probe, device = config.webcamDeviceID, quality = config.webcamQuality](
                           std::function<void(Size)> resume) {
          asio::post(WorkerPool::shared().context(), [probe, device, quality, resume] {
            // This size stands when the probe throws, so a camera that cannot be asked still
            // yields a usable configuration.
            Size size{1280, 720};
            try {
              size = probe(device, quality);
            } catch (const std::exception& error) {
              logLine("VMPool", std::string("webcam probe failed: ") + error.what());
            }
            // Must be reached after a failed probe too: the claim is suspended until it is called.
            resume(size);
          });
        });
    Size size = co_await asked;
    // Hands the stored answer to the document builder and ignores the arguments, so building the
    // document does not open the camera on the main sequence.
    inputs.webcamResolutionProbe = [size](const std::optional<std::string>&, WebcamQuality) { return size; };
  }
  inputs.appVersion = HALCYTE_VERSION;
  inputs.currentTime = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  inputs.debugShell = environmentSwitch("HALCYTE_DEBUG_VUDORE");
  auto document = buildSessionConfigDocument(config, inputs, env_.host, env_.defaults);
  // The -1 gives compact output without line breaks. The replace handler turns invalid UTF-8 into
  // the replacement character, where the default handler would throw and end the claim with an
  // exception.
  std::string text = document.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto outcome = co_await SessionConfigPush::serve(env_.executor, device, std::move(text), env_.push);
  bool delivered = outcome == PushOutcome::delivered;
  if (!delivered) {
    vmPoolLog(std::string("ERROR: session configuration not delivered: ") + pushOutcomeText(outcome));
    lastClaimError_ = std::make_exception_ptr(SandboxError::vmStartFailed(pushOutcomeText(outcome)));
  } else {
    std::vector<VsockPort> rejected;
    // Ports of features that are off go on the list: with file transfer off and the link sender
    // and webcam on, it holds just 5100. This happens only after a delivered push, since a VM
    // whose push failed is released.
    if (!config.enableFileTransfer) rejected.push_back(5100);
    if (!document.linkSenderOn) rejected.push_back(5300);
    if (!config.enableWebcam) rejected.push_back(5400);
    SessionConfigPush::openRejectWindow(env_.executor, vm.vm, rejected, env_.push);
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  vmPoolLog(std::string("applyConfig total: ") + seconds + "s");
  co_return delivered;
}

// ---------------------------------------------------------------- release

Task<bool> VMPool::releaseResources(WarmVM vm) {
  // Copies of a WarmVM share one retirement record. The first call starts the task, a later call
  // for the same VM only waits for it, and a call after completion returns true at once.
  if (vm.retirement->completed) co_return true;
  auto self = shared_from_this();
  auto& executor = env_.executor;
  if (!vm.retirement->started) {
    vm.retirement->started = true;
    // Spawned, not awaited, so that it can go on past the deadline below. A false result means the
    // VM still holds its resources and the task is still at work.
    spawn(retirementTask(vm));
  }
  auto deadline = executor.now() + env_.releaseLimit;
  while (!vm.retirement->completed && executor.now() < deadline) co_await sleepFor(executor, env_.pollInterval);
  if (vm.retirement->completed) co_return true;
  vmPoolLog("Cleanup timed out; owner will reap after VM stops");
  co_return false;
}

Task<void> VMPool::retirementTask(WarmVM vm) {
  // Runs on its own until the VM stops, which may be after the owner let the pool go.
  auto self = shared_from_this();
  auto& executor = env_.executor;
  // The stop under way: its completion runs on the main sequence, between polls.
  struct StopAttempt {
    bool pending = false;
    bool refused = false;
  };
  auto attempt = std::make_shared<StopAttempt>();
  int attempts = 0;
  bool mayAsk = true;  // no stop asked yet, or the last one was refused
  bool forced = false;  // the process was told to end (SIGKILL)
  auto askAfter = executor.now();
  // The loop ends only on the machine's own state, not on a stop reported as successful; such a
  // report merely clears pending. An error state counts as ended.
  for (;;) {
    auto state = vm.vm->state();
    if (state == VirtualMachineState::stopped || state == VirtualMachineState::error) break;
    // With stopAttempts at 3, the first and second refusals each lead to another stop after
    // stopRetryInterval, and the third leads to forceStop. Once forced is set no further stop is
    // asked, and the loop just polls.
    if (attempt->refused) {
      attempt->refused = false;
      if (forced) {
        // Nothing of the VM is free while its process may run: the address,
        // the filter and the clone stay held until it does stop.
        vmPoolLog("The VM's process could not be ended; its resources stay held until it stops");
      } else if (attempts >= env_.stopAttempts) {
        vmPoolLog("Stop failed " + std::to_string(attempts) + " times; ending the VM's process");
        forced = true;
        attempt->pending = true;
        vm.vm->forceStop([attempt](Result<void, VirtualMachineFailure> result) {
          attempt->pending = false;
          if (result) return;
          vmPoolLog("Forced stop failed: " + result.error().description());
          attempt->refused = true;
        });
      } else {
        mayAsk = true;
        askAfter = executor.now() + env_.stopRetryInterval;
      }
    }
    // A machine in another state, such as one still starting, is polled until it can be stopped or
    // has ended. Clearing mayAsk keeps an accepted stop from being repeated on the next poll.
    if (mayAsk && !attempt->pending && executor.now() >= askAfter &&
        (state == VirtualMachineState::running || state == VirtualMachineState::paused)) {
      mayAsk = false;
      ++attempts;
      attempt->pending = true;
      vm.vm->stop([attempt](Result<void, VirtualMachineFailure> result) {
        attempt->pending = false;
        if (result) return;
        vmPoolLog("Stop failed; retaining ownership: " + result.error().description());
        attempt->refused = true;
      });
    }
    co_await sleepFor(executor, env_.pollInterval);
  }
  // The VM's process has ended: its resources go back.
  // Here the pool may be all that is left of its owner: the address goes back
  // at once, without waiting on a worker for a main sequence that may be gone.
  if (vm.macAddress) env_.macPool.release(*vm.macAddress);
  if (vm.networkFilter) vm.networkFilter->stop();
  for (auto& session : vm.graphicsSessions()) session->stop();
  if (vm.console) vm.console->close();
  if (vm.ephemeralDisk) vm.ephemeralDisk->destroy();
  // Set last, because releaseResources returns true as soon as it sees this, and its callers then
  // take the VM's resources to be free.
  vm.retirement->completed = true;
}

Task<void> VMPool::retire(WarmVM vm) { (void)co_await releaseResources(std::move(vm)); }

Task<void> VMPool::discardWarmVM() {
  if (!warmVM_) co_return;
  WarmVM vm = *warmVM_;
  // Emptied before the release is awaited, so a claim arriving meanwhile cannot take a VM that is
  // being stopped.
  warmVM_.reset();
  cancelSuspendTimer();
  (void)co_await releaseResources(vm);
}

Task<void> VMPool::shutdown() {
  auto self = shared_from_this();
  cancelSuspendTimer();
  // Set before the first await, so that a warm-up or claim still in the middle of a boot releases
  // its VM when it resumes.
  shutdownRequested_ = true;
  if (!warmVM_) co_return;
  WarmVM vm = *warmVM_;
  // A paused guest could not run the command, so it is released without the settling time.
  if (vm.vm->state() == VirtualMachineState::running && vm.console) {
    // The guest's DHCP client gives its lease back before the VM goes.
    vm.console->type("udhcpc -R -i eth0 2>/dev/null");
    co_await sleepFor(env_.executor, env_.shutdownSettle);
  }
  // warmVM_ is emptied only once the release is complete. A VM that outlasts the limit stays
  // there, so a second shutdown() waits for it again; claims are already turned away by the flag.
  if (co_await releaseResources(vm)) warmVM_.reset();
}

}  // namespace halcyte
