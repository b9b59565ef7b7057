/*
 * A subclass hands its machine to attach(), and from then on the state follows two paths:
 * completions of verbs that this object asked for, and stop callbacks when the machine ends by
 * itself. Callbacks that capture this also hold a weak reference to alive_, which dies with the
 * object, so a late one returns before it touches a member. Failures of machine verbs travel as
 * VirtualMachineFailureError, either thrown or passed to a completion.
 */
#include "SandboxEngine/vm/standalone_vm.h"

#include "Platform/core/uuid.h"
#include "SandboxEngine/base/sandbox_error.h"

namespace halcyte {

const char* StandaloneVM::rawValue(State state) {
  switch (state) {
    case State::created: return "created";
    case State::starting: return "starting";
    case State::running: return "running";
    case State::stopped: return "stopped";
    case State::error: return "error";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // still warn about a state that was added and not handled.
  return "error";
}

std::optional<StandaloneVM::State> StandaloneVM::stateFromRawValue(std::string_view text) {
  for (State state : {State::created, State::starting, State::running, State::stopped, State::error}) {
    if (text == rawValue(state)) return state;
  }
  return std::nullopt;
}

StandaloneVM::StandaloneVM(MainExecutor& executor, VMConfig config, std::filesystem::path storageDir,
                           std::filesystem::path baseImage, std::optional<std::filesystem::path> persistAt,
                           DiskCloner cloner, std::string statusPrefix, std::string notPreparedText)
    : executor_(executor),
      config_(std::move(config)),
      storageDir_(std::move(storageDir)),
      disk_(std::make_unique<EphemeralDisk>(std::move(baseImage), UUID::random().string(), std::move(persistAt),
                                            std::move(cloner))),
      statusPrefix_(std::move(statusPrefix)),
      notPreparedText_(std::move(notPreparedText)) {}

void StandaloneVM::attach(std::shared_ptr<VirtualMachine> vm) {
  vm_ = std::move(vm);
  std::weak_ptr<bool> alive = alive_;
  vm_->setGuestDidStopHandler([this, alive] {
    if (alive.lock()) machineStopped(nullptr);
  });
  vm_->setStopWithErrorHandler([this, alive](const VirtualMachineFailure& failure) {
    if (alive.lock()) machineStopped(std::make_exception_ptr(VirtualMachineFailureError(failure)));
  });
}

// The only place that calls onStopped: the machine ended on its own.
void StandaloneVM::machineStopped(std::exception_ptr error) {
  // The state and the clone are settled before the handler runs, so onStopped_ already sees the
  // final state, and a throw-away clone has been destroyed by then.
  state_ = error ? State::error : State::stopped;
  if (!disk_->persist()) disk_->destroy();
  if (onStopped_) onStopped_(error);
}

Task<Result<void, VirtualMachineFailure>> StandaloneVM::onMachine(
    std::function<void(VirtualMachine&, VirtualMachine::Completion)> verb) {
  // The copy keeps the machine alive while the coroutine is suspended. It is dereferenced
  // unchecked, so attach() must have run before.
  auto vm = vm_;
  auto waiting = awaitCallback<Result<void, VirtualMachineFailure>>(
      executor_, [vm, verb](std::function<void(Result<void, VirtualMachineFailure>)> resume) {
        verb(*vm, std::move(resume));
      });
  co_return co_await waiting;
}

Task<void> StandaloneVM::stopMachine() {
  auto stopping = onMachine([](VirtualMachine& vm, VirtualMachine::Completion done) { vm.stop(std::move(done)); });
  auto stopped = co_await stopping;
  if (!stopped) throw VirtualMachineFailureError(stopped.error());
  // Set here and not through machineStopped(), so a requested stop neither calls onStopped_ nor
  // touches the clone. After a failure the throw above leaves the state as it was.
  state_ = State::stopped;
}

void StandaloneVM::start(Completion done) {
  if (!vm_) {
    auto error = std::make_exception_ptr(SandboxError::vmStartFailed(notPreparedText_));
    // Posted, so `done` does not run inside start() on this path.
    executor_.post([done = std::move(done), error] {
      if (done) done(error);
    });
    return;
  }
  state_ = State::starting;
  std::weak_ptr<bool> alive = alive_;
  vm_->start([this, alive, done = std::move(done)](Result<void, VirtualMachineFailure> started) {
    if (!alive.lock()) return;
    std::exception_ptr error;
    if (!started) error = std::make_exception_ptr(VirtualMachineFailureError(started.error()));
    state_ = error ? State::error : State::running;
    if (done) done(error);
  });
}

void StandaloneVM::requestShutdown() {
  if (!vm_ || state_ != State::running) return;
  if (auto requested = vm_->requestStop(); !requested) throw VirtualMachineFailureError(requested.error());
}

std::string StandaloneVM::statusDescription() const {
  // Both shifts round down: 6.5 GiB of memory is 6656 MiB and prints as mem=6GB.
  std::string text = "[" + statusPrefix_ + rawValue(state_) + "] cpus=" + std::to_string(config_.cpuCount) +
                     " mem=" + std::to_string(config_.memorySize >> 30) + "GB";
  if (state_ == State::running || state_ == State::stopped)
    text += ", " + std::to_string(disk_->divergedBytes() >> 20) + " MB diverged from base";
  return text;
}

}  // namespace halcyte
