#pragma once

// One build VM (installer, post-install, provisioner or boot check) driven
// over its serial console: the runner adds the console port to a prepared
// configuration, creates and starts the machine, feeds everything the guest
// prints into a ConsoleBuffer (and the progress callback), types lines,
// waits for markers with silence limits, powers the guest off and releases
// the console reader, the package proxy, the network and the machine on
// every path (the destructor does it for paths that end in an exception).
// Each caller keeps its own dialogue, markers, texts and errors.
//
// Lives on the main sequence; its waits are timers of the executor, so a
// manual clock drives them in tests. The console reader is a thread of its
// own and touches only the buffer and the progress callback.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/result.h"
#include "Platform/core/task.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/virtual_machine.h"
#include "Platform/vm/virtual_machine_configuration.h"
#include "SandboxEngine/base/progress_event.h"
#include "SandboxEngine/image/alpine_package_proxy.h"
#include "SandboxEngine/image/console_buffer.h"
#include "SandboxEngine/image/console_feed.h"
#include "SandboxEngine/image/provisioner_network.h"

namespace halcyte {

struct BuildMachine {
  std::unique_ptr<VirtualMachine> machine;
  // Whether the guest mounts directory share `index` of the configuration
  // as virtiofs (else 9p); asked once the machine has started. None: 9p.
  std::function<bool(std::size_t index)> shareIsVirtiofs;
};

// Creates (does not start) the machine of a validated configuration.
using BuildMachineFactory =
    std::function<Result<BuildMachine, VirtualMachineFailure>(const VirtualMachineConfiguration& configuration)>;

class BuildVM {
 public:
  using Progress = std::function<void(const ProgressEvent&)>;
  using Duration = MainExecutor::Duration;

  static constexpr Duration kPollInterval = std::chrono::milliseconds(500);

  BuildVM(MainExecutor& executor, Progress progress, CancellationToken cancellation = CancellationToken::none());
  ~BuildVM();  // release()
  BuildVM(const BuildVM&) = delete;
  BuildVM& operator=(const BuildVM&) = delete;

  // Stopped by release(), after the machine.
  void adoptProxy(std::unique_ptr<AlpinePackageProxy> proxy) { proxy_ = std::move(proxy); }
  void adoptNetwork(ProvisionerNetwork network) { network_ = std::move(network); }

  // Adds the console port, validates, creates and starts the machine, and
  // starts reading the console. Throws SandboxError::vmStartFailed with the
  // backend's description when the configuration, the machine or its start
  // fails (the machine is not left running).
  Task<void> start(VirtualMachineConfiguration configuration, const BuildMachineFactory& factory);

  // Writes the text and a line feed into the guest's console. A line over
  // ConsolePipes::kMaxLineBytes is refused whole (logged, nothing written):
  // throws SandboxError::diskCreationFailed.
  void type(std::string_view line);

  // ConsoleBuffer::waitFor on this VM's console, with its cancellation.
  Task<void> waitFor(std::string marker, double timeoutSeconds, std::vector<ConsoleBuffer::FailMarker> failMarkers = {});

  // Types "poweroff", pauses `pause`, then looks at the machine every 0.5 s
  // until it stopped or `limit` has passed since the pause, and then stops it
  // hard (ignoring that stop's failure). Returns false when it had to.
  // A cancellation during the pause throws unless `pauseIgnoresCancellation`;
  // one during the polls always throws (the machine is then released as it is).
  Task<bool> powerOff(Duration pause, Duration limit, bool pauseIgnoresCancellation = false);

  // A hard stop of a machine that has not stopped; its failure is ignored.
  Task<void> hardStop();

  bool stopped() const;
  // Whether directory share `index` of the configuration is mounted as virtiofs.
  bool shareIsVirtiofs(std::size_t index) const;

  ConsoleBuffer& console() { return buffer_; }
  MainExecutor& executor() { return executor_; }
  const CancellationToken& cancellation() const { return cancellation_; }
  // The machine while it exists (tests look at it).
  VirtualMachine* machine() { return machine_.get(); }

  // Destroys the machine (which ends a guest still running), ends the
  // console reader, stops the proxy and the network. Idempotent.
  void release();

  // Sleeps `duration` on the executor's clock; a cancellation ends it early
  // with OperationCancelled unless `ignoreCancellation`.
  static Task<void> sleep(MainExecutor& executor, Duration duration, CancellationToken cancellation,
                          bool ignoreCancellation = false);

 private:
  void readConsole();

  MainExecutor& executor_;
  Progress progress_;
  CancellationToken cancellation_;
  UniqueFd consoleIn_[2];   // guest reads [0], host writes [1]
  UniqueFd consoleOut_[2];  // guest writes [1], host reads [0]
  UniqueFd wake_[2];        // ends the reader
  ConsoleBuffer buffer_;
  ConsoleFeed feed_;
  std::thread reader_;
  std::unique_ptr<VirtualMachine> machine_;
  std::function<bool(std::size_t)> shareIsVirtiofs_;
  std::unique_ptr<AlpinePackageProxy> proxy_;
  std::optional<ProvisionerNetwork> network_;
  bool released_ = false;
};

}  // namespace halcyte
