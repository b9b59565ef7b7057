/*
 * Runs one QEMU process as a virtual machine and drives it over a QMP socket. create checks the
 * configuration and picks the vsock back end, the constructor fills the launch plan, and launch
 * starts the helper daemons and then QEMU with numbered descriptors. After that the state follows
 * QMP replies and the process exit, which processEnded turns into the outcome. State belongs to
 * the executor's sequence: replies from the QMP client are posted there and dropped once the
 * machine is gone. started_ stays set, so a machine is started or restored once.
 */
#include "Platform/vm/qemu_machine.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/vm/descriptor_util.h"
#include "Platform/vm/hybrid_vsock_protocol.h"
#include "Platform/vm/qmp_client.h"

namespace halcyte {

namespace fs = std::filesystem;

namespace {

constexpr const char* kQemuMachineTag = "QemuVM";
// Numbers inside the child: 0 to 2 are the standard streams, 3 is QMP, and network and then GPU
// descriptors follow from 4. Two network devices and one GPU get 4, 5 and 6.
constexpr int kQmpChildDescriptor = 3;
constexpr int kFirstNetworkChildDescriptor = 4;
constexpr std::size_t kLogTailBytes = 2048;

Failure<VirtualMachineFailure> qemuMachineFailure(VirtualMachineError error, std::string detail) {
  return fail(VirtualMachineFailure{error, std::move(detail)});
}

VirtualMachineFailure controlFailure(const QmpFailure& qmp) {
  return VirtualMachineFailure{VirtualMachineError::controlFailed, qmp.description()};
}

// Returns an empty descriptor on failure. The path must leave room for its terminating zero:
// sun_path has 108 bytes on Linux, so 107 characters fit and 108 are refused. bind fails when the
// path exists already, which a fresh private directory rules out.
UniqueFd qemuMachineListenUnix(const fs::path& path, int backlog = 1) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd || path.native().size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), backlog) != 0)
    return {};
  return fd;
}

}  // namespace

// Opening for reading and writing tests the user's permission as well as the presence of the
// device.
bool QemuMachine::kvmUsable() {
  UniqueFd kvm(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
  return kvm && ::ioctl(kvm.get(), KVM_GET_API_VERSION, 0) == KVM_API_VERSION;
}

bool QemuMachine::renderNodeAvailable() {
  std::error_code error;
  // With the error_code overload a host without /dev/dri gives an empty loop and false instead of
  // an exception.
  for (const auto& entry : fs::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().native().starts_with("renderD") && ::access(entry.path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

// Most refusals come before the constructor, which allocates a guest CID. The KVM check has to
// follow it, because the accelerator is chosen there; a machine refused at that point is destroyed
// and so gives its CID back.
Result<std::unique_ptr<QemuMachine>, VirtualMachineFailure> QemuMachine::create(VirtualMachineConfiguration configuration,
                                                                                MainExecutor& executor,
                                                                                QemuMachineOptions options) {
  if (auto valid = configuration.validate(); !valid)
    return qemuMachineFailure(VirtualMachineError::invalidConfiguration, valid.error().description());
  if (!configuration.bootLoader) return qemuMachineFailure(VirtualMachineError::unsupported, "a QEMU machine needs a Linux kernel");
  if (configuration.serialPorts.size() > 1)
    return qemuMachineFailure(VirtualMachineError::unsupported, "a QEMU machine has one console port at most");
  using Backend = QemuMachineOptions::VsockBackend;
  bool userSpace = false;
  if (configuration.socketDevice) {
    // Automatic prefers the kernel's vhost-vsock and falls back to the user-space device when the
    // host lacks it.
    bool kernel = options.vsockBackend == Backend::kernel ||
                  (options.vsockBackend == Backend::automatic && VsockMultiplexer::hostSupportsVsock());
    // Automatic has asked the host already, so this concerns just an explicit choice of the
    // kernel. With a launcher set, the host is not asked.
    if (kernel && options.vsockBackend == Backend::kernel && !options.launcher && !VsockMultiplexer::hostSupportsVsock())
      return qemuMachineFailure(VirtualMachineError::unsupported,
                     "virtio sockets need /dev/vhost-vsock (load the vhost_vsock kernel module)");
    userSpace = !kernel;
    if (userSpace) {
      fs::path program = options.vsockDeviceProgram.value_or(vsockDeviceProgram());
      if (::access(program.c_str(), X_OK) != 0)
        return qemuMachineFailure(VirtualMachineError::unsupported, "the virtual socket device " + program.string() +
                                                             " is missing; reinstall Halcyte or load the vhost_vsock kernel module");
      // startVsockDevice dereferences this optional, so the default path has to be stored as well.
      options.vsockDeviceProgram = program;
    }
  }
  // The configuration and the options are moved from here on; later checks must read the machine's
  // members.
  std::unique_ptr<QemuMachine> machine(new QemuMachine(std::move(configuration), executor, std::move(options)));
  // QEMU 7.2 realizes vhost-user-gpu-pci only with ioeventfd, which it
  // offers with KVM alone ("vhost initialization failed: requires kvm").
  if (!machine->configuration_.gpuDevices.empty() && machine->plan_.accelerator != QemuLaunchPlan::Accelerator::kvm)
    return qemuMachineFailure(VirtualMachineError::unsupported, "the paravirtual GPU needs KVM: QEMU serves it only with KVM");
  if (userSpace) {
    // The host side exists before start, so that listeners can be set up
    // first; it lives in the private directory.
    if (auto made = machine->makePrivateDirectory(); !made) return fail(made.error());
    // Tells launch to start the device process.
    machine->userSpaceVsock_ = true;
    machine->hybridDevice_ = std::make_unique<HybridVsockDevice>(machine->directory_, machine->pool_);
  } else if (machine->plan_.guestCID) {
    machine->device_ = std::make_unique<VsockDevice>(*machine->plan_.guestCID, machine->multiplexer_, machine->pool_);
  }
  return machine;
}

// /proc/self/exe names the running binary whatever argv[0] says, and the helper is expected beside
// it.
fs::path QemuMachine::vsockDeviceProgram() {
  std::error_code ec;
  auto executable = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path() : executable.parent_path()) / "halcyte-vsock-device";
}

pid_t QemuMachine::vsockDeviceProcessID() const {
  return vsockDaemon_ && vsockDaemon_->running() ? vsockDaemon_->pid() : -1;
}

// Does nothing when the directory exists: create makes it early for the user-space vsock device,
// and launch calls here again.
Result<void, VirtualMachineFailure> QemuMachine::makePrivateDirectory() {
  if (!directory_.empty()) return {};
  fs::path root;
  if (options_.socketRoot) {
    root = *options_.socketRoot;
  } else {
    auto runtime = runtimeDirectory();
    if (!runtime) return qemuMachineFailure(VirtualMachineError::startFailed, runtime.error().description());
    root = *runtime;
  }
  std::string pattern = (root / "qemu-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable buffer, and creates the directory for
  // its owner alone.
  if (!::mkdtemp(pattern.data()))
    return qemuMachineFailure(VirtualMachineError::startFailed, "mkdtemp " + pattern + ": " + std::strerror(errno));
  directory_ = pattern;
  return {};
}

// The machine makes both listening sockets and hands them over, so that
// neither QEMU's connect nor a host connect races the device's start.
Result<void, VirtualMachineFailure> QemuMachine::startVsockDevice() {
  fs::path deviceSocket = directory_ / "vsock-device.sock";
  UniqueFd control = qemuMachineListenUnix(deviceSocket);
  UniqueFd hostSide = qemuMachineListenUnix(directory_ / hybrid_vsock::hostConnectSocketName, hybrid_vsock::listenBacklog);
  if (!control || !hostSide) return qemuMachineFailure(VirtualMachineError::startFailed, "socket " + deviceSocket.string());
  // inheritedDescriptors holds bare numbers, so these copies must stay open until spawn has
  // returned.
  UniqueFd controlCopy = descriptor::duplicateAbove(control.get());
  UniqueFd hostSideCopy = descriptor::duplicateAbove(hostSide.get());
  SubprocessOptions daemon;
  // The 3 and 4 named here must match the mapping in the next statement. The device serves the CID
  // itself, so it gets the number that the plan holds.
  daemon.argv = {options_.vsockDeviceProgram->string(), "--guest-cid", std::to_string(*plan_.guestCID),
                 "--vhost-user-fd", "3", "--vsock-fd", "4"};
  daemon.inheritedDescriptors = {{controlCopy.get(), 3}, {hostSideCopy.get(), 4}};
  auto spawned = Subprocess::spawn(daemon);
  if (!spawned) return qemuMachineFailure(VirtualMachineError::startFailed, "vsock device: " + spawned.error().description());
  vsockDaemon_.emplace(std::move(spawned).value());
  // On failure the daemon is already in vsockDaemon_; failStart ends it through releaseResources.
  if (!vsockExitWatch_.watch(vsockDaemon_->pid(), [this] { vsockDeviceEnded(); }))
    return qemuMachineFailure(VirtualMachineError::startFailed, "pidfd_open failed");
  // This path makes qemuArguments choose the vhost-user device and shared guest memory, so it has
  // to be set before launch builds the arguments.
  plan_.vsockDeviceSocket = deviceSocket;
  return {};
}

// The device ended on its own. A clean exit follows QEMU closing its end
// (QEMU is on its way out and reports that itself); any other end is the
// guest breaking a ring or a crash: the VM's channels are gone, so the
// machine stops with an error.
void QemuMachine::vsockDeviceEnded() {
  ExitStatus status = vsockDaemon_ ? vsockDaemon_->wait() : ExitStatus{};
  vsockDaemon_.reset();
  if (!process_ || hardStopRequested_ || guestShutdown_ || status.success()) return;
  // Ends QEMU and keeps this failure, which processEnded then reports in place of the kill.
  controlLost({VirtualMachineError::processEnded, "the virtual socket device ended: " + status.description()});
}

// Fills in the part of the plan that is known before the start; launch adds the virtiofs and vsock
// sockets. pool_ and multiplexer_ read options_ rather than the moved-from parameter, so options_
// must be declared ahead of them.
QemuMachine::QemuMachine(VirtualMachineConfiguration configuration, MainExecutor& executor, QemuMachineOptions options)
    : configuration_(std::move(configuration)),
      executor_(executor),
      options_(std::move(options)),
      pool_(options_.pool ? *options_.pool : WorkerPool::shared()),
      multiplexer_(options_.multiplexer ? *options_.multiplexer : VsockMultiplexer::shared()),
      exitWatch_(pool_, executor),
      vsockExitWatch_(pool_, executor) {
  struct utsname host {};
  ::uname(&host);
  // An aarch64 host gets qemu-system-aarch64 with the virt machine; another host gets q35 and a
  // binary named after it, such as qemu-system-x86_64.
  bool arm = std::strcmp(host.machine, "aarch64") == 0;
  plan_.binary = options_.binary.empty() ? std::string("qemu-system-") + host.machine : options_.binary;
  plan_.machineType = arm ? "virt" : "q35";
  // An explicit request for KVM is taken without a probe, so a host that lacks it shows up as a
  // QEMU that fails to start. Automatic probes and falls back to TCG.
  bool kvm = options_.accelerator == QemuMachineOptions::Accelerator::kvm ||
             (options_.accelerator == QemuMachineOptions::Accelerator::automatic && kvmUsable());
  plan_.accelerator = kvm ? QemuLaunchPlan::Accelerator::kvm : QemuLaunchPlan::Accelerator::tcg;
  if (arm) plan_.tcgCPU = "max";
  plan_.qmpDescriptor = kQmpChildDescriptor;
  plan_.audioDriver = options_.audioDriver;
  // A bridged device gets a number too, though launch hands nothing over for it, so that index i
  // means the same device in both lists. A bridged device, a stream device and a GPU get 4
  // (unused), 5 and 6.
  int next = kFirstNetworkChildDescriptor;
  for (auto& device : configuration_.networkDevices) {
    plan_.networkDescriptors.push_back(next++);
    // QEMU would give every VM the same default address.
    plan_.macAddresses.push_back(device.macAddress.value_or(VirtualMachineConfiguration::randomMACAddress()));
  }
  for (std::size_t i = 0; i < configuration_.gpuDevices.size(); ++i) plan_.gpuDescriptors.push_back(next++);
  // The CID belongs to the machine object, not to the process: the destructor gives it back.
  if (configuration_.socketDevice) plan_.guestCID = multiplexer_.allocateCID();
  // The target is the memory left to the guest, so the full size means an empty balloon.
  balloonTarget_ = configuration_.memorySize;
  // The GPU devices' display changes travel over the D-Bus display too.
  if (!configuration_.displays.empty() || !configuration_.gpuDevices.empty()) {
    plan_.dbusDisplay = true;
    display_ = std::make_unique<DBusDisplayClient>(
        executor, DBusDisplayOptions{.handshakeTimeLimit = options_.displayHandshakeTimeLimit});
  }
}

// The order matters. Dropping alive_ first turns posted tasks and timers into no-ops, and
// cancelling the watch keeps the kill below from reaching processEnded. The CID goes back last,
// once no QEMU of this machine can still use it.
QemuMachine::~QemuMachine() {
  alive_.reset();
  exitWatch_.cancel();
  process_.reset();  // kills and reaps
  releaseResources();
  if (plan_.guestCID) multiplexer_.releaseCID(*plan_.guestCID);
}

pid_t QemuMachine::processID() const { return process_ && process_->running() ? process_->pid() : -1; }

void QemuMachine::post(std::function<void()> task) { poster()(std::move(task)); }

// For callbacks from other queues: they must not touch `this` before the
// posted task finds the machine still alive.
std::function<void(std::function<void()>)> QemuMachine::poster() {
  return [executor = &executor_, alive = std::weak_ptr<bool>(alive_)](std::function<void()> task) {
    if (alive.expired()) return;  // the machine is gone; its executor may be too
    // alive is tested again inside the task, because the machine may be destroyed between the
    // posting and the run.
    executor->post([alive, task = std::move(task)] {
      if (alive.lock()) task();
    });
  };
}

// state_ changes at once but the handler runs later, so state_ may have moved on by the time the
// handler gets this value. Setting the same state again notifies nobody.
void QemuMachine::setState(VirtualMachineState state) {
  if (state_ == state) return;
  state_ = state;
  post([this, state] {
    if (stateChanged_) stateChanged_(state);
  });
}

// Posting keeps a completion from running inside the very call that was given it. The task does
// not depend on alive_, so it is still delivered when the machine is destroyed first.
void QemuMachine::complete(Completion done, Result<void, VirtualMachineFailure> result) {
  if (!done) return;
  executor_.post([done = std::move(done), result = std::move(result)] { done(result); });
}

// Gives the last 2048 bytes without trailing line ends, ready to append to a message: a log of
// 5000 bytes loses its first 2952. The result is empty when there is no directory or no readable
// log.
std::string QemuMachine::logTail() const {
  if (directory_.empty()) return {};
  std::ifstream log(directory_ / "qemu.log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(log)), {});
  if (text.size() > kLogTailBytes) text.erase(0, text.size() - kLogTailBytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The reply goes through poster, so done runs on the executor while the machine lives and may
// capture this; if the machine goes first, done is not called. Without a control channel done runs
// at once, inside this call.
void QemuMachine::command(std::string name, nlohmann::json arguments,
                          std::function<void(Result<nlohmann::json, VirtualMachineFailure>)> done) {
  if (!qmp_) return done(qemuMachineFailure(VirtualMachineError::invalidState, "no control channel"));
  qmp_->execute(std::move(name), std::move(arguments), [post = poster(), done = std::move(done)](QmpClient::Reply reply) mutable {
    post([done = std::move(done), reply = std::move(reply)] {
      if (reply) return done(reply.value());
      done(fail(controlFailure(reply.error())));
    });
  });
}

// A machine that has run and stopped is refused as well, because started_ stays set.
void QemuMachine::start(Completion done) {
  if (started_ || state_ != VirtualMachineState::stopped)
    return complete(std::move(done), qemuMachineFailure(VirtualMachineError::invalidState,
                                             std::string("start in state ") + virtualMachineStateName(state_)));
  launch(std::move(done), UniqueFd());
}

void QemuMachine::restoreState(int stateFile, Completion done) {
  if (started_ || state_ != VirtualMachineState::stopped)
    return complete(std::move(done), qemuMachineFailure(VirtualMachineError::invalidState,
                                             std::string("restoreState in state ") + virtualMachineStateName(state_)));
  if (configuration_.socketDevice || !configuration_.directoryShares.empty())
    return complete(std::move(done), qemuMachineFailure(VirtualMachineError::unsupported,
                                             "a machine with a socket device or shares cannot be restored"));
  // The duplicate lets the caller close its own descriptor as soon as this returns. Close-on-exec
  // keeps it out of the processes that launch spawns.
  UniqueFd state(::fcntl(stateFile, F_DUPFD_CLOEXEC, 0));
  if (!state)
    return complete(std::move(done), qemuMachineFailure(VirtualMachineError::startFailed, std::string("dup: ") + std::strerror(errno)));
  launch(std::move(done), std::move(state));
}

// A held descriptor means a restore, an empty one a fresh boot. Helper daemons come first because
// their sockets go into plan_, which has to be complete when qemuArguments reads it. Early
// failures leave through failStart, which undoes whatever exists so far and answers the
// completion.
void QemuMachine::launch(Completion done, UniqueFd incomingState) {
  bool restoring = static_cast<bool>(incomingState);
  started_ = true;
  startCompletion_ = std::move(done);
  plan_.incomingDeferred = restoring;
  setState(restoring ? VirtualMachineState::restoring : VirtualMachineState::starting);

  if (auto made = makePrivateDirectory(); !made) return failStart(made.error());

  // Directory shares: a virtiofsd for each writable share when the daemon
  // exists. The host makes the listening socket and hands it over, so QEMU's
  // connect never races the daemon's start.
  // The C daemon needs root to serve files with their owners' rights.
  fs::path virtiofsd = options_.virtiofsd.value_or("/usr/lib/qemu/virtiofsd");
  // An explicitly empty path in the options turns the daemon off; the shares then go over 9p.
  bool haveVirtiofsd = !virtiofsd.empty() && ::access(virtiofsd.c_str(), X_OK) == 0 && ::geteuid() == 0;
  for (std::size_t i = 0; i < configuration_.directoryShares.size(); ++i) {
    const auto& share = configuration_.directoryShares[i];
    if (!haveVirtiofsd || share.readOnly) {
      // The empty entry keeps the sockets aligned with the shares: writable, read-only, writable
      // gives fs0.sock, an empty path, fs2.sock.
      plan_.virtiofsSockets.emplace_back();
      continue;
    }
    fs::path socketPath = directory_ / ("fs" + std::to_string(i) + ".sock");
    UniqueFd listener = qemuMachineListenUnix(socketPath);
    if (!listener) return failStart({VirtualMachineError::startFailed, "socket " + socketPath.string()});
    UniqueFd handed = descriptor::duplicateAbove(listener.get());
    SubprocessOptions daemon;
    // --fd=3 is the number that the mapping below gives the listener in the daemon.
    daemon.argv = {virtiofsd.string(), "--fd=3", "-o", "source=" + share.hostPath.string(), "-o", "cache=auto"};
    daemon.inheritedDescriptors = {{handed.get(), 3}};
    daemon.dieWithParent = true;
    auto spawned = Subprocess::spawn(daemon);
    if (!spawned) return failStart({VirtualMachineError::startFailed, "virtiofsd: " + spawned.error().detail});
    daemons_.push_back(std::move(spawned).value());
    plan_.virtiofsSockets.push_back(socketPath);
  }

  if (userSpaceVsock_) {
    if (auto device = startVsockDevice(); !device) return failStart(device.error());
  }

  // An unnamed pair is connected from the outset, so there is no path to guard and no connect to
  // wait for.
  int qmpPair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qmpPair) != 0)
    return failStart({VirtualMachineError::startFailed, std::string("socketpair: ") + std::strerror(errno)});
  UniqueFd qmpHost(qmpPair[0]), qmpChild(qmpPair[1]);

  SubprocessOptions spawn;
  // The arguments name descriptors by their numbers in the child; the calls to hand below must map
  // the same numbers.
  spawn.argv = qemuArguments(configuration_, plan_);
  // QEMU ends with the command, even when the command is killed: it is tied
  // to the starting thread, the main sequence's (the application's main
  // thread, or an image engine's sequence thread, which outlives its VMs).
  spawn.dieWithParent = true;
  // Holds the copies open until the spawn is over, since the spawn options carry plain numbers.
  std::vector<UniqueFd> keep;
  bool handed = true;
  // Maps a copy of fd to childNumber in the child. After a first false the remaining steps are
  // skipped and the start fails.
  auto hand = [&](int fd, int childNumber) {
    UniqueFd copy = descriptor::duplicateAbove(fd);
    if (!copy) return false;
    spawn.inheritedDescriptors.emplace_back(copy.get(), childNumber);
    keep.push_back(std::move(copy));
    return true;
  };
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // QEMU's standard error goes here, and logTail quotes its end in failure messages. If the file
  // cannot be opened, /dev/null takes its place below.
  UniqueFd log(::open((directory_ / "qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!configuration_.serialPorts.empty()) {
    // 0 and 1 are what the stdio chardev reads from and writes to, so the guest's input pipe must
    // come first.
    handed = hand(configuration_.serialPorts[0].guestInput, 0) && hand(configuration_.serialPorts[0].guestOutput, 1);
  } else {
    handed = hand(devNull.get(), 0) && hand(devNull.get(), 1);
  }
  handed = handed && hand(log ? log.get() : devNull.get(), 2) && hand(qmpChild.get(), kQmpChildDescriptor);
  // A bridged device matches neither kind: QEMU opens the tap interface by name, and its reserved
  // number stays unused.
  for (std::size_t i = 0; handed && i < configuration_.networkDevices.size(); ++i) {
    const auto& attachment = configuration_.networkDevices[i].attachment;
    if (auto* file = std::get_if<VirtualMachineConfiguration::FileHandleNetworkAttachment>(&attachment))
      handed = hand(file->descriptor, plan_.networkDescriptors[i]);
    else if (auto* stream = std::get_if<VirtualMachineConfiguration::StreamNetworkAttachment>(&attachment))
      handed = hand(stream->descriptor, plan_.networkDescriptors[i]);
  }
  for (std::size_t i = 0; handed && i < configuration_.gpuDevices.size(); ++i)
    handed = hand(configuration_.gpuDevices[i].descriptor, plan_.gpuDescriptors[i]);
  if (!handed) return failStart({VirtualMachineError::startFailed, std::string("descriptors: ") + std::strerror(errno)});

  if (halcyteDebug()) {
    std::string line;
    for (auto& argument : spawn.argv) line += (line.empty() ? "" : " ") + argument;
    logLine(kQemuMachineTag, "starting: " + line);
  }
  auto child = options_.launcher ? options_.launcher(spawn) : Subprocess::spawn(spawn);
  if (!child) return failStart({VirtualMachineError::startFailed, child.error().description()});
  process_.emplace(std::move(child).value());
  // Copies of QEMU's end that stay open here would keep the host end from seeing the end of the
  // stream when QEMU exits. This one closes now, the one in keep when launch returns.
  qmpChild.reset();
  if (!exitWatch_.watch(process_->pid(), [this] { processEnded(); }))
    return failStart({VirtualMachineError::startFailed, "pidfd_open failed"});

  qmp_ = QmpClient::create(std::move(qmpHost), pool_, options_.controlTimeLimit);
  auto post = poster();
  // UniqueFd can only be moved, while the posted task has to be copyable, so the state descriptor
  // travels in a shared pointer.
  qmp_->start(
      [this, post, state = std::make_shared<UniqueFd>(std::move(incomingState))](Result<void, QmpFailure> ready) {
        post([this, ready, state] {
          // A stop during the handshake has answered the start already; processEnded does the
          // rest.
          if ((state_ != VirtualMachineState::starting && state_ != VirtualMachineState::restoring) ||
              hardStopRequested_)
            return;
          if (!ready) return controlLost(controlFailure(ready.error()));
          if (*state) return continueRestore(std::move(*state));
          continueBoot();
        });
      },
      [this, post](const std::string& event, const nlohmann::json& data) {
        bool guest = qmpBoolMember(data, "guest").value_or(false);
        // Remembered because the channel closes next: controlLost must not take a guest's own
        // power-off for a failure.
        if (event == "SHUTDOWN" && guest) post([this] { guestShutdown_ = true; });
      },
      [this, post](const QmpFailure& closed) { post([this, closed] { controlLost(controlFailure(closed)); }); });
}

// QEMU was started with -S, so its processors stand still until cont. The start succeeds only once
// query-status confirms that the machine runs.
void QemuMachine::continueBoot() {
  command("cont", nullptr, [this](Result<nlohmann::json, VirtualMachineFailure> continued) {
    if (!continued) return controlLost(continued.error());
    command("query-status", nullptr, [this](Result<nlohmann::json, VirtualMachineFailure> status) {
      // A stop may come between command and reply. It has taken over the state and the completion,
      // so the late reply is dropped.
      if (state_ != VirtualMachineState::starting) return;
      if (!status) return controlLost(status.error());
      if (qmpStringMember(*status, "status") != "running")
        return controlLost({VirtualMachineError::startFailed, "the machine did not start running"});
      setState(VirtualMachineState::running);
      connectDisplay();
      // Emptying startCompletion_ marks the start as over: from now on processEnded reports an end
      // as the machine's own, not as a failed start.
      complete(std::exchange(startCompletion_, nullptr), {});
    });
  });
}

// The machine waits under -incoming defer: it reads the state from the
// handed-over descriptor and stays paused (-S) once it has.
void QemuMachine::continueRestore(UniqueFd state) {
  // getfd passes the descriptor over the QMP socket and stores it under a name; migrate-incoming
  // finds it by that same name, so the two strings must agree.
  auto post = poster();
  qmp_->executeWithDescriptor(
      "getfd", {{"fdname", "halcyte-state"}}, std::move(state), [this, post](QmpClient::Reply reply) {
        post([this, reply] {
          if (state_ != VirtualMachineState::restoring) return;
          if (!reply) return controlLost(controlFailure(reply.error()));
          command("migrate-incoming", {{"uri", "fd:halcyte-state"}},
                  [this](Result<nlohmann::json, VirtualMachineFailure> started) {
                    if (state_ != VirtualMachineState::restoring) return;
                    if (!started) return controlLost(started.error());
                    awaitMigration(VirtualMachineState::restoring, [this](Result<void, VirtualMachineFailure> loaded) {
                      // A stream QEMU cannot load ends the process, which reports it.
                      if (!loaded) return controlLost(loaded.error());
                      setState(VirtualMachineState::paused);
                      connectDisplay();
                      complete(std::exchange(startCompletion_, nullptr), {});
                    });
                  });
        });
      });
}

// Accepted only while paused, so the guest does not run on while its state is written, and the
// machine is paused again afterwards. The caller keeps its own descriptor, as in restoreState.
void QemuMachine::saveState(int stateFile, Completion done) {
  if (state_ != VirtualMachineState::paused || !qmp_)
    return complete(std::move(done), qemuMachineFailure(VirtualMachineError::invalidState,
                                             std::string("saveState in state ") + virtualMachineStateName(state_)));
  if (configuration_.socketDevice || !configuration_.directoryShares.empty())
    return complete(std::move(done), qemuMachineFailure(VirtualMachineError::unsupported,
                                             "a machine with a socket device or shares cannot be saved"));
  UniqueFd state(::fcntl(stateFile, F_DUPFD_CLOEXEC, 0));
  if (!state)
    return complete(std::move(done), qemuMachineFailure(VirtualMachineError::controlFailed, std::string("dup: ") + std::strerror(errno)));
  setState(VirtualMachineState::saving);
  // Success and failure both lead back to paused, but a stop that has changed the state meanwhile
  // keeps its own.
  auto finish = [this, done = std::move(done)](Result<void, VirtualMachineFailure> result) mutable {
    if (state_ == VirtualMachineState::saving) setState(VirtualMachineState::paused);
    complete(std::move(done), std::move(result));
  };
  auto post = poster();
  qmp_->executeWithDescriptor(
      "getfd", {{"fdname", "halcyte-state"}}, std::move(state),
      [this, post, finish = std::move(finish)](QmpClient::Reply reply) mutable {
        post([this, reply, finish = std::move(finish)]() mutable {
          if (state_ != VirtualMachineState::saving)
            return finish(qemuMachineFailure(VirtualMachineError::invalidState, "stopped while saving"));
          if (!reply) return finish(fail(controlFailure(reply.error())));
          command("migrate", {{"uri", "fd:halcyte-state"}},
                  [this, finish = std::move(finish)](Result<nlohmann::json, VirtualMachineFailure> started) mutable {
                    if (!started) return finish(fail(started.error()));
                    awaitMigration(VirtualMachineState::saving, std::move(finish));
                  });
        });
      });
}

// Polls query-migrate until it reports an end, for saving and restoring alike. The state is
// compared before each query and again after its reply, since a stop can change it in between;
// done then gets an error rather than waiting on.
void QemuMachine::awaitMigration(VirtualMachineState during,
                                 std::function<void(Result<void, VirtualMachineFailure>)> done) {
  if (state_ != during) return done(qemuMachineFailure(VirtualMachineError::invalidState, "stopped during the migration"));
  command("query-migrate", nullptr, [this, during, done = std::move(done)](Result<nlohmann::json, VirtualMachineFailure> reply) mutable {
    if (state_ != during) return done(qemuMachineFailure(VirtualMachineError::invalidState, "stopped during the migration"));
    if (!reply) return done(fail(reply.error()));
    // A reply without a status reads as not begun and leads to another poll.
    std::string status = qmpStringMember(*reply, "status").value_or("");
    if (status == "completed") return done({});
    if (status == "failed" || status == "cancelled") {
      // QEMU's own explanation is preferred; the bare status, such as cancelled, stands in when
      // there is none.
      std::string why = qmpStringMember(*reply, "error-desc").value_or(status);
      return done(qemuMachineFailure(VirtualMachineError::controlFailed, "migration " + why));
    }
    // Not begun ("none", "setup") or under way: look again shortly.
    migrationPoll_ = ScopedTimer(executor_, executor_.startTimer(options_.migrationPollInterval,
        [this, alive = std::weak_ptr<bool>(alive_), during, done = std::move(done)]() mutable {
          if (alive.lock()) awaitMigration(during, std::move(done));
        }));
  });
}

// QEMU takes one peer-to-peer display client: our end of a socketpair
// becomes it. The client's handshake limit also covers a QEMU that never
// completes add_client.
void QemuMachine::connectDisplay() {
  // The display is optional to the running machine: a failure below is logged and closes the
  // display client, while the VM keeps running.
  if (!display_ || !qmp_) return;
  attachGPUDisplays();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    logLine(kQemuMachineTag, std::string("display socketpair: ") + std::strerror(errno));
    return;
  }
  display_->start(UniqueFd(pair[0]));
  auto post = poster();
  auto failed = [this, post](const std::string& step, const QmpFailure& why) {
    post([this, step, why] {
      logLine(kQemuMachineTag, "display " + step + " failed: " + why.detail);
      if (display_) display_->close();
    });
  };
  // The callback holds the client weakly: a strong pointer would let a pending reply keep its own
  // client alive after qmp_ is dropped.
  qmp_->executeWithDescriptor(
      "getfd", {{"fdname", "dbus-display"}}, UniqueFd(pair[1]),
      [qmp = std::weak_ptr<QmpClient>(qmp_), failed](QmpClient::Reply reply) {
        if (!reply) return failed("getfd", reply.error());
        auto client = qmp.lock();
        if (!client) return;
        client->execute("add_client", {{"protocol", "@dbus-display"}, {"fdname", "dbus-display"}},
                        [failed](QmpClient::Reply added) {
                          if (!added) failed("add_client", added.error());
                        });
      });
}

// Each GPU scanout is a console of its own, numbered after the display's
// outputs in device order; a display change is its UI info.
void QemuMachine::attachGPUDisplays() {
  // With one display and GPUs of 1 and 4 scanouts, the display has console 0, the first GPU
  // console 1 and the second consoles 2 to 5.
  std::uint32_t console = static_cast<std::uint32_t>(configuration_.displays.size());
  for (auto& gpu : configuration_.gpuDevices) {
    if (gpu.link) {
      // first copies console by value, because console moves on with the next device while this
      // callback lives on.
      gpu.link->attachDisplay([post = poster(), this, first = console](const std::vector<GPUDeviceLink::Output>& outputs) {
        post([this, first, outputs] {
          if (!display_) return;
          // A disabled output is sent with width and height 0 and keeps its position.
          for (const auto& o : outputs)
            display_->setUIInfo(first + o.scanout, 0, 0, o.x, o.y, o.enabled ? o.width : 0, o.enabled ? o.height : 0);
        });
        return true;
      });
    }
    console += gpu.scanoutCount;
  }
}

void QemuMachine::setGPUPauseRequested(bool requested) {
  for (auto& gpu : configuration_.gpuDevices)
    if (gpu.link) gpu.link->setPauseRequested(requested);
}

// A start's failure goes back to whoever started the machine, who reports
// it; the log repeats it only under HALCYTE_DEBUG.
static void logStartFailure(const VirtualMachineFailure& why) {
  if (halcyteDebug()) logLine(kQemuMachineTag, "start failed: " + why.detail);
}

// Usable at any stage of launch, since members not yet set are skipped. The exit watch is
// cancelled first; otherwise the kill would reach processEnded and the failed start would be
// handled twice.
void QemuMachine::failStart(VirtualMachineFailure why) {
  logStartFailure(why);
  exitWatch_.cancel();
  if (qmp_) qmp_->close();
  qmp_.reset();
  process_.reset();
  releaseResources();
  setState(VirtualMachineState::error);
  complete(std::exchange(startCompletion_, nullptr), fail(std::move(why)));
}

// The control channel failed or spoke garbage. A guest that powered off
// closes it on the way out; otherwise the machine can no longer be driven
// and is ended. The process exit then reports the outcome.
void QemuMachine::controlLost(VirtualMachineFailure why) {
  // When a stop was requested or the guest powered off, losing the channel is expected and the
  // exit alone decides the outcome.
  if (!process_ || hardStopRequested_ || guestShutdown_) return;
  // The first failure is kept; later ones tend to be its consequences.
  if (!controlFailure_) {
    controlFailure_ = why;
    // While starting, the loss is the start's failure.
    if (!startCompletion_ || halcyteDebug()) logLine(kQemuMachineTag, "control channel lost: " + why.detail);
  }
  if (qmp_) qmp_->close();
  // The exit watch then runs processEnded, which prefers controlFailure_ to the status of this
  // kill.
  if (process_->running()) process_->kill(SIGKILL);
}

// The state passes through pausing, so a second pause or a resume is refused until QEMU has
// answered. A refused stop command takes the GPU request back and returns to running.
void QemuMachine::pause(Completion done) {
  if (state_ != VirtualMachineState::running)
    return complete(std::move(done), qemuMachineFailure(VirtualMachineError::invalidState,
                                             std::string("pause in state ") + virtualMachineStateName(state_)));
  setState(VirtualMachineState::pausing);
  // QEMU stops the GPU rings while it handles "stop": the back ends must
  // know this is a pause, not a guest reset.
  setGPUPauseRequested(true);
  command("stop", nullptr, [this, done = std::move(done)](Result<nlohmann::json, VirtualMachineFailure> reply) mutable {
    // Something else, such as a stop, has changed the state; it must not be overwritten here.
    if (state_ != VirtualMachineState::pausing) return complete(std::move(done), qemuMachineFailure(VirtualMachineError::invalidState, "stopped while pausing"));
    if (!reply) {
      setGPUPauseRequested(false);
      setState(VirtualMachineState::running);
      return complete(std::move(done), fail(reply.error()));
    }
    // The GPU pause request stays set for as long as the machine is paused; resume withdraws it.
    setState(VirtualMachineState::paused);
    complete(std::move(done), {});
  });
}

void QemuMachine::resume(Completion done) {
  if (state_ != VirtualMachineState::paused)
    return complete(std::move(done), qemuMachineFailure(VirtualMachineError::invalidState,
                                             std::string("resume in state ") + virtualMachineStateName(state_)));
  setState(VirtualMachineState::resuming);
  // Withdrawn before cont, so that once the guest runs, a stopped ring counts as a guest reset
  // again.
  setGPUPauseRequested(false);
  command("cont", nullptr, [this, done = std::move(done)](Result<nlohmann::json, VirtualMachineFailure> reply) mutable {
    if (state_ != VirtualMachineState::resuming) return complete(std::move(done), qemuMachineFailure(VirtualMachineError::invalidState, "stopped while resuming"));
    if (!reply) {
      setState(VirtualMachineState::paused);
      return complete(std::move(done), fail(reply.error()));
    }
    setState(VirtualMachineState::running);
    complete(std::move(done), {});
  });
}

// Success means that the request was sent, not that the machine stopped. system_powerdown acts
// like a power button, which the guest may ignore; the state stays running, and an actual
// power-off arrives through processEnded.
Result<void, VirtualMachineFailure> QemuMachine::requestStop() {
  if (state_ != VirtualMachineState::running)
    return qemuMachineFailure(VirtualMachineError::invalidState,
                   std::string("requestStop in state ") + virtualMachineStateName(state_));
  command("system_powerdown", nullptr, [](Result<nlohmann::json, VirtualMachineFailure> reply) {
    if (!reply) logLine(kQemuMachineTag, "power-down request failed: " + reply.error().detail);
  });
  return {};
}

void QemuMachine::stop(Completion done) {
  if (!canStop() || !process_)
    return complete(std::move(done), qemuMachineFailure(VirtualMachineError::invalidState,
                                             std::string("stop in state ") + virtualMachineStateName(state_)));
  // Further calls join the list and send no second quit; processEnded answers them all together.
  stopCompletions_.push_back(std::move(done));
  if (hardStopRequested_) return;
  // Set before quit is sent, so that controlLost ignores the channel closing and processEnded
  // counts the exit as requested.
  hardStopRequested_ = true;
  if (startCompletion_)
    complete(std::exchange(startCompletion_, nullptr), qemuMachineFailure(VirtualMachineError::startFailed, "stopped while starting"));
  setState(VirtualMachineState::stopping);
  command("quit", nullptr, [](Result<nlohmann::json, VirtualMachineFailure>) {});
  // QEMU may be stuck and not act on quit, so it is killed once the grace period is over.
  // processEnded cancels the timer when it exits in time.
  killTimer_ = ScopedTimer(executor_, executor_.startTimer(options_.stopGrace, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock() && process_ && process_->running()) process_->kill(SIGKILL);
  }));
}

// Needs nothing but a process, whatever the state. After an unfinished stop it cuts the grace
// period short: its completion joins those waiting, the timer is cancelled and QEMU is killed at
// once.
void QemuMachine::forceStop(Completion done) {
  if (!process_)
    return complete(std::move(done), qemuMachineFailure(VirtualMachineError::invalidState,
                                             std::string("no process to end in state ") + virtualMachineStateName(state_)));
  stopCompletions_.push_back(std::move(done));
  hardStopRequested_ = true;
  if (startCompletion_)
    complete(std::exchange(startCompletion_, nullptr), qemuMachineFailure(VirtualMachineError::startFailed, "stopped while starting"));
  setState(VirtualMachineState::stopping);
  killTimer_.cancel();
  if (process_->running()) process_->kill(SIGKILL);
}

Result<void, VirtualMachineFailure> QemuMachine::setMemoryBalloonTarget(std::uint64_t bytes) {
  if (!configuration_.memoryBalloon) return qemuMachineFailure(VirtualMachineError::unsupported, "no memory balloon device");
  if (state_ != VirtualMachineState::running && state_ != VirtualMachineState::paused)
    return qemuMachineFailure(VirtualMachineError::invalidState, "the machine is not running");
  // Limited to the configured size: on a 4 GiB machine a request for 8 GiB becomes 4 GiB. The
  // value is the memory left to the guest, not the size of the balloon.
  balloonTarget_ = std::min(bytes, configuration_.memorySize);
  // Returns before QEMU has answered; a refusal is only logged and balloonTarget_ keeps the new
  // value.
  command("balloon", {{"value", balloonTarget_}}, [](Result<nlohmann::json, VirtualMachineFailure> reply) {
    if (!reply) logLine(kQemuMachineTag, "balloon request failed: " + reply.error().detail);
  });
  return {};
}

// Decides the outcome by the first case that fits: a requested stop, a start not yet completed, a
// successful exit, and last an error. Moving a case changes who is told, since each has its own
// receiver: the stop completions, the start completion, guestDidStop_ or stoppedWithError_.
void QemuMachine::processEnded() {
  ExitStatus status = process_ ? process_->wait() : ExitStatus{};  // already ended: returns at once
  process_.reset();
  killTimer_.cancel();
  // Must come before releaseResources, which deletes the directory with the log in it.
  std::string log = logTail();
  releaseResources();

  // The exit status is not looked at: after a requested stop even a SIGKILL is a success.
  if (hardStopRequested_) {
    setState(VirtualMachineState::stopped);
    for (auto& done : std::exchange(stopCompletions_, {})) complete(std::move(done), {});
    return;
  }
  if (startCompletion_) {
    // An earlier control failure names the cause, while the exit status would show just the kill
    // that controlLost sent.
    VirtualMachineFailure why = controlFailure_.value_or(
        VirtualMachineFailure{VirtualMachineError::startFailed, "QEMU ended: " + status.description()});
    if (!log.empty()) why.detail += ": " + log;
    logStartFailure(why);
    setState(VirtualMachineState::error);
    complete(std::exchange(startCompletion_, nullptr), fail(std::move(why)));
    return;
  }
  // QEMU ended by itself and without an error: the guest powered off, or rebooted, which
  // -no-reboot turns into an exit.
  if (!controlFailure_ && status.success()) {
    setState(VirtualMachineState::stopped);
    post([this] {
      if (guestDidStop_) guestDidStop_();
    });
    return;
  }
  VirtualMachineFailure why = controlFailure_.value_or(
      VirtualMachineFailure{VirtualMachineError::processEnded, "QEMU ended: " + status.description()});
  if (!log.empty()) why.detail += ": " + log;
  // Logged here because no completion is waiting to carry the reason to a caller.
  logLine(kQemuMachineTag, why.detail);
  setState(VirtualMachineState::error);
  post([this, why] {
    if (stoppedWithError_) stoppedWithError_(why);
  });
}

// Runs after a failed start or an exit and again from the destructor, so each step has to bear a
// second call.
void QemuMachine::releaseResources() {
  // Detached before the display client closes, so that the GPU back ends stop sending it changes.
  for (auto& gpu : configuration_.gpuDevices)
    if (gpu.link) gpu.link->detachDisplay();
  if (display_) display_->close();
  if (qmp_) qmp_->close();
  qmp_.reset();
  if (device_) device_->shutdown();
  if (hybridDevice_) hybridDevice_->shutdown();
  // Cancelled before the daemon is ended, so that vsockDeviceEnded does not take this for a crash.
  vsockExitWatch_.cancel();
  if (vsockDaemon_) {
    // QEMU's exit has usually ended it already; this reaps it either way.
    vsockDaemon_->terminate(std::chrono::milliseconds(500));
    vsockDaemon_.reset();
  }
  for (auto& daemon : daemons_) daemon.terminate(std::chrono::milliseconds(500));
  daemons_.clear();
  if (!directory_.empty()) {
    std::error_code ec;
    // The daemons' sockets lie in here, so it goes after them. The error_code overload keeps a
    // failed removal from throwing, which the destructor could not let out.
    fs::remove_all(directory_, ec);
    directory_.clear();
  }
}

}  // namespace halcyte
