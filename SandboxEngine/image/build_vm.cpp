/*
 * Runs one guest from its pipes to its teardown: the main sequence types and waits, while a reader
 * thread carries console output through feed_ towards the buffer that waitFor() watches. Two pipes
 * join host and guest, and a third, wake_, tells the reader to stop. start() comes before any
 * dialogue, and an object is good for one machine only, since released_ is never cleared and a
 * later release() would do nothing.
 */
#include "SandboxEngine/image/build_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/core/cancellable_sleep.h"
#include "Platform/core/log.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/operation_cancelled.h"
#include "SandboxEngine/vm/warm_vm.h"

namespace halcyte {
namespace {

// Leaves `ends` untouched on failure, with errno set for the caller's message. O_CLOEXEC keeps the
// ends from leaking into programs the process executes.
bool makePipe(UniqueFd (&ends)[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return true;
}

}  // namespace

// feed_ takes the member progress_, as the parameter has been moved from by then; this relies on
// progress_ and buffer_ being declared before feed_.
BuildVM::BuildVM(MainExecutor& executor, Progress progress, CancellationToken cancellation)
    : executor_(executor),
      progress_(std::move(progress)),
      cancellation_(std::move(cancellation)),
      buffer_(executor),
      feed_(buffer_, progress_) {}

// Also joins the reader: destroying a std::thread that is still joinable would terminate the
// process.
BuildVM::~BuildVM() { release(); }

Task<void> BuildVM::sleep(MainExecutor& executor, Duration duration, CancellationToken cancellation,
                          bool ignoreCancellation) {
  if (!ignoreCancellation && cancellation.isCancelled()) throw OperationCancelled();
  auto sleeping = sleepFor(executor, duration, ignoreCancellation ? CancellationToken::none() : cancellation);
  // The check after the wait turns a sleep cut short into OperationCancelled, and also catches a
  // cancellation that arrives just as the timer runs out.
  co_await sleeping;
  if (!ignoreCancellation && cancellation.isCancelled()) throw OperationCancelled();
}

Task<void> BuildVM::start(VirtualMachineConfiguration configuration, const BuildMachineFactory& factory) {
  if (!makePipe(consoleIn_) || !makePipe(consoleOut_) || !makePipe(wake_))
    throw SandboxError::vmStartFailed(std::string("console pipes: ") + std::strerror(errno));
  // A guest that stops reading must not block the main sequence's typing.
  ::fcntl(consoleIn_[1].get(), F_SETFL, ::fcntl(consoleIn_[1].get(), F_GETFL) | O_NONBLOCK);
  // The configuration gets bare descriptor numbers, and this object keeps all four ends open until
  // release(). A guest's exit therefore brings no end of file on consoleOut_[0], which is why the
  // reader needs wake_, and typing to an ended guest raises no SIGPIPE.
  configuration.serialPorts = {{consoleIn_[0].get(), consoleOut_[1].get()}};
  if (auto valid = configuration.validate(); !valid) throw SandboxError::vmStartFailed(valid.error().description());
  auto created = factory(configuration);
  if (!created) throw SandboxError::vmStartFailed(created.error().description());
  machine_ = std::move(created->machine);
  shareIsVirtiofs_ = std::move(created->shareIsVirtiofs);

  // Everything the guest prints from its first byte on.
  reader_ = std::thread([this] { readConsole(); });

  VirtualMachine* machine = machine_.get();
  auto starting = awaitCallback<Result<void, VirtualMachineFailure>>(
      executor_, [machine](std::function<void(Result<void, VirtualMachineFailure>)> resume) {
        machine->start(std::move(resume));
      });
  auto started = co_await starting;
  if (!started) {
    // Ends the reader and the machine before the error leaves; `started` is a local value, so its
    // description survives this.
    release();
    throw SandboxError::vmStartFailed(started.error().description());
  }
}

// Runs on the reader thread. A chunk is whatever one read returned, at most 16384 bytes, so a line
// or a UTF-8 character can be split between two feed() calls.
void BuildVM::readConsole() {
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{consoleOut_[0].get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      // Released: what the guest wrote before it ended still counts.
      for (;;) {
        // The zero timeout matters: our own write end is still open, so a read on the empty pipe
        // would block and release() would never finish its join.
        pollfd ready{consoleOut_[0].get(), POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLIN)) break;
        ssize_t n = ::read(consoleOut_[0].get(), buffer, sizeof buffer);
        if (n <= 0) break;
        feed_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      break;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(consoleOut_[0].get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    feed_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  feed_.finish();
}

void BuildVM::type(std::string_view line) {
  if (line.size() > ConsolePipes::kMaxLineBytes) {
    // The guest's terminal would drop the excess and still end the line:
    // the shell would run a cut command, or wait inside an open quote.
    logLine("BuildVM", "a console line of " + std::to_string(line.size()) + " bytes refused (at most " +
                           std::to_string(ConsolePipes::kMaxLineBytes) + ")");
    throw SandboxError::diskCreationFailed("A line of " + std::to_string(line.size()) +
                                           " bytes is longer than the build VM's console takes (" +
                                           std::to_string(ConsolePipes::kMaxLineBytes) + " bytes).");
  }
  // After release() the descriptor is gone and the line is silently dropped; an overlong line
  // still throws, as its length is checked first.
  if (!consoleIn_[1]) return;
  std::string bytes(line);
  bytes += '\n';
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(consoleIn_[1].get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // 64 KiB of typed input unread: the guest has stopped reading, and the
      // wait that follows ends on its silence. The main sequence never blocks.
      // A line with its feed is at most PIPE_BUF bytes, so the pipe took all
      // of it or none.
      logLine("BuildVM", "the guest's console input is full; a typed line was not written");
      return;
    }
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Task<void> BuildVM::waitFor(std::string marker, double timeoutSeconds,
                            std::vector<ConsoleBuffer::FailMarker> failMarkers) {
  auto waiting = buffer_.waitFor(std::move(marker), timeoutSeconds, progress_, std::move(failMarkers), cancellation_);
  co_await waiting;
}

// No machine, before start() or after release(), counts as stopped, and so does the error state,
// so powerOff() does not wait on a dead guest.
bool BuildVM::stopped() const {
  if (!machine_) return true;
  auto state = machine_->state();
  return state == VirtualMachineState::stopped || state == VirtualMachineState::error;
}

// machine_ is tested first because the stored function may point into the machine, as the one from
// qemuBuildMachines does, and must not be called once that is destroyed.
bool BuildVM::shareIsVirtiofs(std::size_t index) const { return machine_ && shareIsVirtiofs_ && shareIsVirtiofs_(index); }

Task<void> BuildVM::hardStop() {
  if (stopped()) co_return;
  VirtualMachine* machine = machine_.get();
  auto stopping = awaitCallback<Result<void, VirtualMachineFailure>>(
      executor_, [machine](std::function<void(Result<void, VirtualMachineFailure>)> resume) {
        machine->stop(std::move(resume));
      });
  auto ignored = co_await stopping;
  (void)ignored;
}

Task<bool> BuildVM::powerOff(Duration pause, Duration limit, bool pauseIgnoresCancellation) {
  type("poweroff");
  auto pausing = sleep(executor_, pause, cancellation_, pauseIgnoresCancellation);
  co_await pausing;
  // The limit starts after the pause: a 2 s pause and a 10 s limit give about 12 s before the hard
  // stop. A guest that stopped during the pause skips the loop, so a cancellation ignored until
  // then does not throw.
  auto deadline = executor_.now() + limit;
  while (!stopped() && executor_.now() < deadline) {
    auto polling = sleep(executor_, kPollInterval, cancellation_);
    co_await polling;
  }
  if (stopped()) co_return true;
  auto stopping = hardStop();
  co_await stopping;
  co_return false;
}

// The order matters. The machine goes first, so its last output is in the pipe before the reader
// is woken to drain it. The join precedes closing the pipes, or the reader could poll a closed or
// reused descriptor. The join also blocks the caller, so the progress callback must not wait for
// the main sequence.
void BuildVM::release() {
  if (released_) return;
  released_ = true;
  // Destroying the machine ends and reaps a guest that still runs.
  machine_.reset();
  if (reader_.joinable()) {
    char byte = 1;
    (void)!::write(wake_[1].get(), &byte, 1);
    reader_.join();
  }
  if (proxy_) proxy_->stop();
  if (network_) network_->stop();
  for (auto* ends : {&consoleIn_, &consoleOut_, &wake_}) {
    (*ends)[0].reset();
    (*ends)[1].reset();
  }
}

}  // namespace halcyte
