/*
 * Starts child processes, connects their standard streams through pipes and collects their exit
 * status. Subprocess::spawn prepares descriptors, environment and arguments, then starts the child
 * through posix_spawnp or, for dieWithParent, through spawnTiedToParent's own fork and exec. The
 * resulting Subprocess holds the pid and the parent's pipe ends; a reaped status is kept in
 * status_, because a child can be reaped only once. runSubprocess builds on this to feed input and
 * gather both outputs in one poll loop, under an optional time limit.
 */
#include "Platform/core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace halcyte {
namespace {

// Resets the number to -1, so a second call does nothing and cannot hit a descriptor that was
// reused meanwhile.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The executable file `program` names, looked up on PATH when it has no slash.
std::optional<std::string> findExecutable(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? std::optional<std::string>(program) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // `<=` lets a trailing colon yield one last empty entry, which, like any empty PATH entry, means
  // the current directory: "/bin:" searches /bin and then ".".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
    start = end + 1;
  }
  return std::nullopt;
}

// Starts `path` in a forked child that dies with the calling thread and
// leads its own process group; the descriptor steps are posix_spawn's. Only
// async-signal-safe calls run between fork and exec. Answers the pid, or the
// errno of the failed fork or exec.
Result<pid_t, int> spawnTiedToParent(const std::string& path, char* const argv[], char* const envp[],
                                     const std::vector<std::pair<int, int>>& dups, const std::vector<int>& closes,
                                     int closeFrom, const char* workingDirectory) {
  // This pipe tells exec success from failure: both ends close on exec, so the parent reads end of
  // file when exec worked and an errno when a step failed.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);
  // The failure report's end sits above every number the child is given, so
  // neither the descriptor steps nor the closing touch it before exec.
  if (int above = ::fcntl(report[1], F_DUPFD_CLOEXEC, closeFrom); above >= 0) {
    ::close(report[1]);
    report[1] = above;
  } else {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(error);
  }
  // Taken before fork so that the child can compare it with getppid.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(error);
  }
  if (pid == 0) {
    // Sends the errno to the parent and leaves with _exit, which skips the exit handlers and stdio
    // buffers copied from the parent.
    auto abandon = [&](int error) {
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    // The signal follows the death of the thread that forked, so the child also ends when only
    // that thread does.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) abandon(errno);
    // The parent may have ended before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    // The child inherits the forking thread's signal mask and exec keeps it, so it is emptied
    // here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (auto [from, to] : dups) {
      // A descriptor already at its number keeps it, open across exec.
      if (from == to ? ::fcntl(to, F_SETFD, 0) != 0 : ::dup2(from, to) < 0) abandon(errno);
    }
    for (int fd : closes) ::close(fd);
    // The rest close at exec (the report's end too).
    ::syscall(SYS_close_range, static_cast<unsigned>(closeFrom), ~0u, CLOSE_RANGE_CLOEXEC);
    if (workingDirectory && ::chdir(workingDirectory) != 0) abandon(errno);
    ::execve(path.c_str(), argv, envp);
    abandon(errno);
  }
  ::close(report[1]);
  // The parent's write end is closed by now; while it stayed open this read could not see end of
  // file.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // An errno arrived, so the child is already exiting; reaping it here leaves no zombie, and the
  // caller gets no pid.
  if (n == sizeof error) {
    ::waitpid(pid, nullptr, 0);
    return fail(error);
  }
  return pid;
}

ExitStatus statusFrom(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.exitCode = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

}  // namespace

std::string SubprocessFailure::description() const {
  switch (error) {
    case SubprocessError::programNotFound:
      return "Program not found: " + detail;
    case SubprocessError::spawnFailed:
      return "Could not start program: " + detail;
    case SubprocessError::ioFailed:
      return "Could not talk to program: " + detail;
  }
  return detail;
}

std::string ExitStatus::description() const {
  if (signal != 0) return std::string("killed by signal ") + ::strsignal(signal);
  return "exit code " + std::to_string(exitCode);
}

Result<Subprocess, SubprocessFailure> Subprocess::spawn(const SubprocessOptions& options) {
  if (options.argv.empty()) return fail(SubprocessFailure{SubprocessError::programNotFound, "(empty command)"});
  const std::string& program = options.argv[0];
  // The tied start needs a full path because execve does not search PATH; looking early also
  // reports a missing program before any pipe exists.
  const auto executable = findExecutable(program);
  if (!executable) return fail(SubprocessFailure{SubprocessError::programNotFound, program});

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closePipes = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  auto makePipe = [&](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
  if ((options.pipeStdin && !makePipe(in)) || (options.pipeStdout && !makePipe(out)) ||
      (options.pipeStderr && !options.stderrToStdout && !makePipe(err))) {
    // The message is built before closePipes, whose calls could change errno. Pipes not yet made
    // hold -1 and are skipped.
    auto failure = SubprocessFailure{SubprocessError::spawnFailed, std::string("pipe: ") + std::strerror(errno)};
    closePipes();
    return fail(failure);
  }

  // The child's descriptors, in order: the pipes, then the inherited ones.
  std::vector<std::pair<int, int>> dups;
  if (options.pipeStdin) dups.emplace_back(in[0], 0);
  if (options.pipeStdout) dups.emplace_back(out[1], 1);
  // Both streams share one pipe, so their output arrives interleaved in the order written.
  if (options.stderrToStdout && options.pipeStdout) {
    dups.emplace_back(out[1], 2);
  } else if (options.pipeStderr) {
    dups.emplace_back(err[1], 2);
  }
  int highest = 2;
  for (auto [from, to] : options.inheritedDescriptors) {
    dups.emplace_back(from, to);
    highest = std::max(highest, to);
  }
  // Nothing else reaches the child: a socket opened without close-on-exec
  // elsewhere in the process would otherwise stay open as long as the child.
  // (Closing a descriptor that is not open is no error here.)
  std::vector<int> closes;
  // Finds the gaps between inherited numbers: with targets 4 and 7, highest is 7, so 3, 5 and 6
  // are listed here, and those from 8 on are handled as a range.
  for (int fd = 3; fd < highest; ++fd) {
    bool handed = std::any_of(options.inheritedDescriptors.begin(), options.inheritedDescriptors.end(),
                              [fd](auto pair) { return pair.second == fd; });
    if (!handed) closes.push_back(fd);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so inherited descriptors survive exec.
  for (auto [from, to] : dups) posix_spawn_file_actions_adddup2(&actions, from, to);
  for (int fd : closes) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  if (options.workingDirectory)
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal dispositions (this process ignores SIGPIPE).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // An empty mask keeps signals blocked in the calling thread from staying blocked in the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (auto& [name, value] : options.environment) {
      // Comparing with the "=" included keeps an override of PATH from also removing PATH_EXTRA.
      if (entry.compare(0, name.size() + 1, name + "=") == 0) overridden = true;
    }
    if (!overridden) envStrings.push_back(std::move(entry));
  }
  for (auto& [name, value] : options.environment) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, since growing the vector can move its
  // strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (options.dieWithParent) {
    auto started = spawnTiedToParent(*executable, argv.data(), envp.data(), dups, closes, highest + 1,
                                     options.workingDirectory ? options.workingDirectory->c_str() : nullptr);
    if (started) pid = *started;
    else rc = started.error();
  } else {
    rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    closePipes();
    auto kind = (rc == ENOENT || rc == EACCES) ? SubprocessError::programNotFound : SubprocessError::spawnFailed;
    return fail(SubprocessFailure{kind, program + ": " + std::strerror(rc)});
  }

  Subprocess child;
  child.pid_ = pid;
  child.ownGroup_ = options.dieWithParent;
  // The parent drops the child's ends; with its own copy of an output's write end open it would
  // never read end of file.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  child.stdin_ = in[1];
  child.stdout_ = out[0];
  child.stderr_ = err[0];
  return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept { *this = std::move(other); }

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be ended and reaped before its pid is overwritten. A grace of 0
    // sends SIGTERM and then SIGKILL at once.
    if (running()) terminate(std::chrono::milliseconds(0));
    closeAll();
    pid_ = std::exchange(other.pid_, -1);
    ownGroup_ = std::exchange(other.ownGroup_, false);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Subprocess::~Subprocess() {
  if (running()) {
    ::kill(target(), SIGKILL);
    wait();
  }
  closeAll();
}

void Subprocess::closeAll() {
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
}

void Subprocess::closeStdin() { closeFd(stdin_); }

std::optional<ExitStatus> Subprocess::poll() {
  // After reaping, the kernel may reuse the pid, so a known status is returned without asking
  // again.
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = statusFrom(raw);
  return status_;
}

ExitStatus Subprocess::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  // If waitpid fails, a default status is stored, so later calls do not wait again.
  status_ = r == pid_ ? statusFrom(raw) : ExitStatus{};
  return *status_;
}

void Subprocess::kill(int signal) {
  if (running()) ::kill(target(), signal);
}

ExitStatus Subprocess::terminate(std::chrono::milliseconds grace) {
  if (!running()) return status_.value_or(ExitStatus{});
  ::kill(target(), SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  // Polls every 10 ms so that a child that obeys SIGTERM returns early; SIGKILL follows only after
  // the grace has run out.
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll()) return *status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(target(), SIGKILL);
  return wait();
}

Result<SubprocessOutput, SubprocessFailure> runSubprocess(std::vector<std::string> argv, std::string input,
                                                          std::chrono::milliseconds timeLimit) {
  SubprocessOptions options;
  options.argv = std::move(argv);
  options.pipeStdin = true;
  options.pipeStdout = true;
  options.pipeStderr = true;
  auto spawned = Subprocess::spawn(options);
  if (!spawned) return fail(spawned.error());
  Subprocess child = std::move(spawned).value();

  SubprocessOutput output;
  int inFd = child.releaseStdin();
  int outFd = child.releaseStdout();
  int errFd = child.releaseStderr();
  // Without input the pipe is closed at once so that a child reading it sees end of file.
  if (input.empty()) closeFd(inFd);
  // A blocking write of large input could hang here while the child waits for its own full output
  // pipe to be drained.
  if (inFd >= 0) ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
  std::size_t inputSent = 0;
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  char buffer[65536];
  // Runs until both outputs are closed, the limit passes or poll fails; unsent input alone does
  // not keep it going.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    int outIndex = -1, errIndex = -1, inIndex = -1;
    if (outFd >= 0) outIndex = n, fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) errIndex = n, fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) inIndex = n, fds[n++] = {inFd, POLLOUT, 0};
    int waitMs = -1;
    if (timeLimit.count() > 0) {
      // Rounds down to whole milliseconds, so with 0.4 ms left the run already counts as timed
      // out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        output.timedOut = true;
        break;
      }
      waitMs = static_cast<int>(left.count());
    }
    int ready = ::poll(fds, nfds_t(n), waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    auto drain = [&](int index, int& fd, std::string& sink) {
      // A hang-up is still followed by reads, because data may remain in the pipe; only a read of
      // 0 or a real error closes it.
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, std::size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);
      }
    };
    drain(outIndex, outFd, output.standardOutput);
    drain(errIndex, errFd, output.standardError);
    if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t sent = ::write(inFd, input.data() + inputSent, input.size() - inputSent);
      if (sent > 0) inputSent += std::size_t(sent);
      // A failed write, such as EPIPE from a child that stopped reading, ends only the input;
      // output is still collected.
      if ((sent < 0 && errno != EAGAIN && errno != EINTR) || inputSent == input.size()) closeFd(inFd);
    }
  }
  // Closing the input before waiting lets a child that still reads it see end of file and finish.
  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);
  output.status = output.timedOut ? child.terminate(std::chrono::milliseconds(0)) : child.wait();
  return output;
}

}  // namespace halcyte
