/*
 * Runs a guest program as an ordinary child process and presents it as a virtual machine. create()
 * checks the configuration and makes the private directory; start() or restoreState() then
 * prepares the guest memory and calls launch(), which passes the child its descriptors and
 * arguments. Pausing, resuming and stopping are done with signals, except that a restored guest is
 * first let go through a pipe. The end of the process arrives through the exit watch in
 * processEnded(), which settles the final state and cleans up. An object launches at most one
 * guest, and completions and state callbacks are posted to the executor, not called directly.
 */
#include "Platform/vm/loopback_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "Platform/core/descriptor_io.h"
#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/vm/descriptor_util.h"
#include "Platform/vm/hybrid_vsock_protocol.h"

namespace halcyte {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoopbackMachineTag = "LoopbackVM";

Failure<VirtualMachineFailure> loopbackMachineFailure(VirtualMachineError error, std::string detail) {
  return fail(VirtualMachineFailure{error, std::move(detail)});
}

// Returns an empty descriptor on failure and leaves the reason in errno, which launch() puts in
// its message. A leftover socket file at the path is removed first, because bind() refuses a name
// that exists.
UniqueFd listenUnix(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminator has to fit too: with the 108-byte sun_path of Linux, a path of 107 bytes passes
  // and one of 108 is refused.
  if (path.native().size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  if (::listen(fd.get(), hybrid_vsock::listenBacklog) != 0) return {};
  return fd;
}

}  // namespace

// The configuration and the guest program are checked before the directory is made, so a refused
// configuration leaves nothing on disk.
Result<std::unique_ptr<LoopbackMachine>, VirtualMachineFailure> LoopbackMachine::create(
    VirtualMachineConfiguration configuration, MainExecutor& executor, LoopbackMachineOptions options) {
  if (auto valid = configuration.validate(); !valid)
    return loopbackMachineFailure(VirtualMachineError::invalidConfiguration, valid.error().description());
  for (auto& device : configuration.networkDevices) {
    if (!std::holds_alternative<VirtualMachineConfiguration::FileHandleNetworkAttachment>(device.attachment))
      return loopbackMachineFailure(VirtualMachineError::unsupported, "a loopback machine has datagram networking only");
  }
  if (configuration.serialPorts.size() > 1)
    return loopbackMachineFailure(VirtualMachineError::unsupported, "a loopback machine has one console port at most");
  // The simulated guest has no virtio-gpu driver: loopback pools keep the software path.
  if (!configuration.gpuDevices.empty())
    return loopbackMachineFailure(VirtualMachineError::unsupported, "a loopback machine has no paravirtual GPU");
  // Catches a missing or non-executable program here, where the caller gets the path in the error,
  // instead of at the later spawn.
  if (options.guestProgram.empty() || ::access(options.guestProgram.c_str(), X_OK) != 0)
    return loopbackMachineFailure(VirtualMachineError::startFailed, "guest program not found: " + options.guestProgram.string());

  fs::path root;
  if (options.socketRoot) {
    root = *options.socketRoot;
  } else {
    auto runtime = runtimeDirectory();
    if (!runtime) return loopbackMachineFailure(VirtualMachineError::startFailed, runtime.error().description());
    root = *runtime;
  }
  // mkdtemp() replaces the six X characters in place, so the string must be writable and holds the
  // real directory name afterwards. The machine takes over that directory and deletes it in
  // releaseResources().
  std::string pattern = (root / "vm-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))  // mkdtemp creates it 0700
    return loopbackMachineFailure(VirtualMachineError::startFailed, "mkdtemp " + pattern + ": " + std::strerror(errno));
  return std::unique_ptr<LoopbackMachine>(
      new LoopbackMachine(std::move(configuration), executor, std::move(options), fs::path(pattern)));
}

// The initialiser of exitWatch_ reads options_, not the moved-from parameter, so options_ must
// stay declared before exitWatch_ in the class. The socket device and the display exist only if
// configured, and the rest of the code tests their pointers. The balloon target starts at the full
// memory size, which is also its upper limit.
LoopbackMachine::LoopbackMachine(VirtualMachineConfiguration configuration, MainExecutor& executor,
                                 LoopbackMachineOptions options, fs::path directory)
    : configuration_(std::move(configuration)),
      executor_(executor),
      options_(std::move(options)),
      directory_(std::move(directory)),
      exitWatch_(options_.pool ? *options_.pool : WorkerPool::shared(), executor) {
  if (configuration_.socketDevice)
    device_ = std::make_unique<HybridVsockDevice>(directory_, options_.pool ? *options_.pool : WorkerPool::shared());
  if (!configuration_.displays.empty()) display_ = std::make_unique<LoopbackDisplay>(executor);
  balloonTarget_ = configuration_.memorySize;
}

// The order matters. Dropping alive_ first turns callbacks already posted with a weak pointer into
// no-ops, and cancelling the watch before the guest is killed keeps processEnded() from being
// called for an object that is going away.
LoopbackMachine::~LoopbackMachine() {
  alive_.reset();
  exitWatch_.cancel();
  guest_.reset();  // kills and reaps a guest that still runs
  releaseResources();
}

// Gives -1 before launch and after the process has ended.
pid_t LoopbackMachine::guestProcessID() const { return guest_ && guest_->running() ? guest_->pid() : -1; }

// The state changes at once but its callback is posted, so an observer gets the value of that
// transition while state_ may have moved on. After a successful start() it is told starting and
// then running, though state_ is already running at the first call. Setting the current state
// again posts nothing.
void LoopbackMachine::setState(VirtualMachineState state) {
  if (state_ == state) return;
  state_ = state;
  executor_.post([alive = std::weak_ptr<bool>(alive_), this, state] {
    if (alive.lock() && stateChanged_) stateChanged_(state);
  });
}

// Posting means that a completion doesn't run inside the call that was given it, even when that
// call fails immediately. An empty completion is allowed and ignored.
void LoopbackMachine::complete(Completion done, Result<void, VirtualMachineFailure> result) {
  if (!done) return;
  executor_.post([done = std::move(done), result = std::move(result)] { done(result); });
}

void LoopbackMachine::start(Completion done) {
  if (started_ || state_ != VirtualMachineState::stopped)
    return complete(std::move(done), loopbackMachineFailure(VirtualMachineError::invalidState,
                                             std::string("start in state ") + virtualMachineStateName(state_)));
  // Set before anything can fail and not cleared again, so after a failed attempt a new machine is
  // needed.
  started_ = true;
  setState(VirtualMachineState::starting);
  // The guest memory is an anonymous file, so host and child can share it through a descriptor.
  // ftruncate() extends it with zero bytes.
  memory_.reset(::memfd_create("halcyte-guest-memory", MFD_CLOEXEC));
  if (!memory_ || ::ftruncate(memory_.get(), kGuestMemoryBytes) != 0) {
    setState(VirtualMachineState::error);
    releaseResources();
    return complete(std::move(done), loopbackMachineFailure(VirtualMachineError::startFailed,
                                             std::string("guest memory: ") + std::strerror(errno)));
  }
  auto launched = launch(false);
  // launch() has already set the error state and released the resources, so only the error is
  // passed on.
  if (!launched) return complete(std::move(done), fail(launched.error()));
  setState(VirtualMachineState::running);
  complete(std::move(done), {});
}

// Collects descriptors and arguments first and spawns only if all of it worked. Expects memory_ to
// be filled. With restored set, the child also gets the read end of a pipe that resume() later
// writes to. On failure the state is error and the directory is gone.
Result<void, VirtualMachineFailure> LoopbackMachine::launch(bool restored) {
  // Descriptors for the child, first moved above the numbers they take there.
  std::vector<UniqueFd> keep;
  SubprocessOptions spawn;
  spawn.argv.push_back(options_.guestProgram.string());
  // Duplicating to a high number avoids clashes while the child's numbers are assigned: if one
  // source were 4 and wanted 3 while another were 3 and wanted 4, the first move would overwrite
  // the second source. The copies stay in keep until launch() returns, so they are open during the
  // spawn.
  auto hand = [&](int fd, int childNumber) -> bool {
    UniqueFd copy = descriptor::duplicateAbove(fd);
    if (!copy) return false;
    spawn.inheritedDescriptors.emplace_back(copy.get(), childNumber);
    keep.push_back(std::move(copy));
    return true;
  };

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  bool handed = true;
  if (!configuration_.serialPorts.empty()) {
    handed = hand(configuration_.serialPorts[0].guestInput, 0) && hand(configuration_.serialPorts[0].guestOutput, 1);
  } else {
    handed = hand(devNull.get(), 0) && hand(devNull.get(), 1);
  }
  // Numbers 0 to 2 are the standard streams. With a socket device, one network device and a
  // display, a fresh start gives vsock 3, memory 4, network 5 and display 6; a restore puts the
  // gate at 5 and moves the last two up by one.
  int next = 3;
  UniqueFd vsockListener;
  if (handed && device_) {
    // The host binds and listens before the child exists, so a connect made before the guest
    // accepts waits in the backlog instead of finding no socket.
    vsockListener = listenUnix(directory_ / hybrid_vsock::hostConnectSocketName);
    handed = vsockListener && hand(vsockListener.get(), next);
    spawn.argv.insert(spawn.argv.end(), {"--vsock-fd", std::to_string(next++)});
  }
  handed = handed && hand(memory_.get(), next);
  spawn.argv.insert(spawn.argv.end(), {"--memory-fd", std::to_string(next++)});
  UniqueFd gateGuest;
  if (handed && restored) {
    int gate[2];
    handed = ::pipe2(gate, O_CLOEXEC) == 0;
    if (handed) {
      // The child inherits the read end only. The write end stays in resumeGate_, whose presence
      // tells resume() that the guest hasn't been let go yet.
      gateGuest.reset(gate[0]);
      resumeGate_.reset(gate[1]);
      handed = hand(gateGuest.get(), next);
      spawn.argv.insert(spawn.argv.end(), {"--resume-fd", std::to_string(next++)});
    }
  }
  for (auto& device : configuration_.networkDevices) {
    // The assignment below overwrites handed, so without this break a later success would hide an
    // earlier failure.
    if (!handed) break;
    int fd = std::get<VirtualMachineConfiguration::FileHandleNetworkAttachment>(device.attachment).descriptor;
    handed = hand(fd, next);
    spawn.argv.insert(spawn.argv.end(), {"--net-fd", std::to_string(next++)});
  }
  UniqueFd displayHost, displayGuest;
  // The display's number travels in the environment, unlike the others, which are arguments. The
  // host's end is handed to display_ only after the spawn has succeeded.
  if (handed && display_) {
    int pair[2];
    handed = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
    if (handed) {
      displayHost.reset(pair[0]);
      displayGuest.reset(pair[1]);
      handed = hand(displayGuest.get(), next);
      spawn.environment.emplace_back("HALCYTE_SIM_DISPLAY_FD", std::to_string(next++));
    }
  }
  // Shared exit for failures: callers of launch() rely on it for the error state and the cleanup.
  auto failed = [&](std::string detail) {
    setState(VirtualMachineState::error);
    releaseResources();
    return loopbackMachineFailure(VirtualMachineError::startFailed, std::move(detail));
  };
  if (!handed) return failed(std::string("descriptors: ") + std::strerror(errno));
  // The guest reaches its shares and disks as host paths.
  for (auto& share : configuration_.directoryShares)
    spawn.argv.insert(spawn.argv.end(), {"--share", share.tag + "=" + share.hostPath.string()});
  for (auto& disk : configuration_.blockDevices) spawn.argv.insert(spawn.argv.end(), {"--disk", disk.path.string()});
  // The caller's own arguments come last, after those built from the configuration.
  spawn.argv.insert(spawn.argv.end(), options_.guestArguments.begin(), options_.guestArguments.end());

  auto child = Subprocess::spawn(spawn);
  if (!child) return failed(child.error().detail);
  guest_.emplace(std::move(child).value());
  if (display_) display_->start(std::move(displayHost));
  // guest_ must be set before the watch begins, because processEnded() collects the exit status
  // from it. If the watch can't be set up the guest is ended at once, since nothing would report
  // its exit.
  if (!exitWatch_.watch(guest_->pid(), [this] { processEnded(); })) {
    guest_.reset();
    return failed("pidfd_open failed");
  }
  if (halcyteDebug()) logLine(kLoopbackMachineTag, "guest started (pid " + std::to_string(guest_->pid()) + ")");
  return {};
}

// Writes the header followed by the whole memory image, the layout restoreState() checks for. Only
// a paused guest is accepted, so that the memory doesn't change while it is copied.
void LoopbackMachine::saveState(int stateFile, Completion done) {
  if (state_ != VirtualMachineState::paused || !guest_)
    return complete(std::move(done), loopbackMachineFailure(VirtualMachineError::invalidState,
                                             std::string("saveState in state ") + virtualMachineStateName(state_)));
  setState(VirtualMachineState::saving);
  std::string state(kStateHeader);
  state.resize(kStateHeader.size() + kGuestMemoryBytes);
  bool saved = ::pread(memory_.get(), state.data() + kStateHeader.size(), kGuestMemoryBytes, 0) ==
                   static_cast<ssize_t>(kGuestMemoryBytes) &&
               writeAll(stateFile, state);
  // The machine returns to paused whether or not the write worked, so the caller can still resume
  // it or save again.
  setState(VirtualMachineState::paused);
  if (!saved)
    return complete(std::move(done),
                    loopbackMachineFailure(VirtualMachineError::controlFailed, std::string("writing the state: ") + std::strerror(errno)));
  complete(std::move(done), {});
}

void LoopbackMachine::restoreState(int stateFile, Completion done) {
  if (started_ || state_ != VirtualMachineState::stopped)
    return complete(std::move(done), loopbackMachineFailure(VirtualMachineError::invalidState,
                                             std::string("restoreState in state ") + virtualMachineStateName(state_)));
  started_ = true;
  setState(VirtualMachineState::restoring);
  // The whole file must be one header and one memory image, nothing else.
  std::string state(kStateHeader.size() + kGuestMemoryBytes + 1, '\0');
  std::size_t got = 0;
  // The buffer is one byte larger than a valid file. A short file ends the loop with too few bytes
  // and a longer one fills the extra byte, so an exact comparison of got rejects both.
  for (;;) {
    ssize_t n = ::read(stateFile, state.data() + got, state.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == state.size()) break;
  }
  if (got != kStateHeader.size() + kGuestMemoryBytes || std::string_view(state).substr(0, kStateHeader.size()) != kStateHeader) {
    setState(VirtualMachineState::error);
    releaseResources();
    return complete(std::move(done), loopbackMachineFailure(VirtualMachineError::startFailed, "not a saved state of this machine"));
  }
  memory_.reset(::memfd_create("halcyte-guest-memory", MFD_CLOEXEC));
  // Writing the image also grows the empty file to its full size, so no ftruncate() is needed
  // here.
  if (!memory_ || ::pwrite(memory_.get(), state.data() + kStateHeader.size(), kGuestMemoryBytes, 0) !=
                      static_cast<ssize_t>(kGuestMemoryBytes)) {
    setState(VirtualMachineState::error);
    releaseResources();
    return complete(std::move(done), loopbackMachineFailure(VirtualMachineError::startFailed,
                                             std::string("guest memory: ") + std::strerror(errno)));
  }
  auto launched = launch(true);
  if (!launched) return complete(std::move(done), fail(launched.error()));
  // No SIGSTOP was sent: this paused state rests on the gate pipe, which the first resume() opens.
  setState(VirtualMachineState::paused);
  complete(std::move(done), {});
}

// SIGSTOP can't be caught or ignored, so the guest has no part in the pause and isn't told of it.
void LoopbackMachine::pause(Completion done) {
  if (state_ != VirtualMachineState::running || !guest_)
    return complete(std::move(done), loopbackMachineFailure(VirtualMachineError::invalidState,
                                             std::string("pause in state ") + virtualMachineStateName(state_)));
  setState(VirtualMachineState::pausing);
  ::kill(guest_->pid(), SIGSTOP);
  setState(VirtualMachineState::paused);
  complete(std::move(done), {});
}

void LoopbackMachine::resume(Completion done) {
  if (state_ != VirtualMachineState::paused || !guest_)
    return complete(std::move(done), loopbackMachineFailure(VirtualMachineError::invalidState,
                                             std::string("resume in state ") + virtualMachineStateName(state_)));
  setState(VirtualMachineState::resuming);
  if (resumeGate_) {
    // A restored guest's first resume opens its gate.
    char go = 1;
    (void)writeAll(resumeGate_.get(), std::string_view(&go, 1));
    // Closing the write end also marks the gate as used, so after a later pause() the next resume
    // takes the SIGCONT branch.
    resumeGate_.reset();
  } else {
    ::kill(guest_->pid(), SIGCONT);
  }
  setState(VirtualMachineState::running);
  complete(std::move(done), {});
}

// Only asks: the state stays running until the process really exits, and processEnded() then
// decides between a clean stop and an error by the exit status. A paused guest is refused, as a
// stopped process wouldn't handle SIGTERM until it is continued.
Result<void, VirtualMachineFailure> LoopbackMachine::requestStop() {
  if (state_ != VirtualMachineState::running || !guest_)
    return loopbackMachineFailure(VirtualMachineError::invalidState,
                   std::string("requestStop in state ") + virtualMachineStateName(state_));
  ::kill(guest_->pid(), SIGTERM);
  return {};
}

void LoopbackMachine::stop(Completion done) {
  if (!canStop() || !guest_)
    return complete(std::move(done), loopbackMachineFailure(VirtualMachineError::invalidState,
                                             std::string("stop in state ") + virtualMachineStateName(state_)));
  // Tells processEnded() that the coming death by SIGKILL is wanted; otherwise its status would be
  // reported as an error. The completion is kept until then, so it runs after the process is gone.
  hardStopRequested_ = true;
  stopCompletions_.push_back(std::move(done));
  setState(VirtualMachineState::stopping);
  ::kill(guest_->pid(), SIGKILL);  // also ends a stopped (paused) process
}

// Needs only a process and doesn't ask canStop(), so it can also be called while a stop is under
// way. Each caller's completion is added to the same list and runs when the process ends.
void LoopbackMachine::forceStop(Completion done) {
  if (!guest_)
    return complete(std::move(done), loopbackMachineFailure(VirtualMachineError::invalidState,
                                                            std::string("no process to end in state ") +
                                                                virtualMachineStateName(state_)));
  hardStopRequested_ = true;
  stopCompletions_.push_back(std::move(done));
  setState(VirtualMachineState::stopping);
  ::kill(guest_->pid(), SIGKILL);
}

Result<void, VirtualMachineFailure> LoopbackMachine::setMemoryBalloonTarget(std::uint64_t bytes) {
  if (!configuration_.memoryBalloon) return loopbackMachineFailure(VirtualMachineError::unsupported, "no memory balloon device");
  if (state_ != VirtualMachineState::running && state_ != VirtualMachineState::paused)
    return loopbackMachineFailure(VirtualMachineError::invalidState, "the machine is not running");
  // A request above the configured size is cut to it: with 4 GiB configured, asking for 6 GiB
  // stores 4 GiB.
  balloonTarget_ = std::min(bytes, configuration_.memorySize);
  return {};
}

// Called by the exit watch. It reaps the process and cleans up before it announces a state, then
// takes one of three ways: a requested stop runs the waiting completions, a successful exit
// reports that the guest stopped by itself, and anything else becomes an error with the exit
// status in its text.
void LoopbackMachine::processEnded() {
  ExitStatus status = guest_ ? guest_->wait() : ExitStatus{};  // already ended: returns at once
  guest_.reset();
  releaseResources();
  if (hardStopRequested_) {
    setState(VirtualMachineState::stopped);
    // Moving the list out empties the member before the completions are handed over.
    auto completions = std::move(stopCompletions_);
    for (auto& done : completions) complete(std::move(done), {});
    return;
  }
  if (status.success()) {
    setState(VirtualMachineState::stopped);
    executor_.post([alive = std::weak_ptr<bool>(alive_), this] {
      if (alive.lock() && guestDidStop_) guestDidStop_();
    });
  } else {
    VirtualMachineFailure error{VirtualMachineError::processEnded, "the guest process ended: " + status.description()};
    logLine(kLoopbackMachineTag, error.detail);
    setState(VirtualMachineState::error);
    executor_.post([alive = std::weak_ptr<bool>(alive_), this, error] {
      if (alive.lock() && stoppedWithError_) stoppedWithError_(error);
    });
  }
}

// Runs on failed launches, at process end and again in the destructor, so each step must bear
// repetition. The device shuts down before its directory is deleted, and the error_code form of
// remove_all() reports a failed deletion without throwing, as the destructor needs. The guest
// memory isn't released here.
void LoopbackMachine::releaseResources() {
  resumeGate_.reset();
  if (device_) device_->shutdown();
  if (display_) display_->close();
  if (!directory_.empty()) {
    std::error_code ec;
    fs::remove_all(directory_, ec);
  }
}

}  // namespace halcyte
