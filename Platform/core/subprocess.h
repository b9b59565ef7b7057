#pragma once

// Child processes started from an argument vector (never through a shell).
// `Subprocess` owns a running child (QEMU, passt, virtiofsd) and its pipes;
// `runSubprocess` runs a short command to completion with a time limit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/core/result.h"

namespace halcyte {

enum class SubprocessError {
  programNotFound,  // no such file, or not executable
  spawnFailed,      // fork/exec or pipe creation failed
  ioFailed,         // reading or writing the child's pipes failed
};

struct SubprocessFailure {
  SubprocessError error;
  std::string detail;
  std::string description() const;
};

struct SubprocessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it contains '/'
  std::optional<std::filesystem::path> workingDirectory;
  std::vector<std::pair<std::string, std::string>> environment;  // added to the parent's
  bool pipeStdin = false;
  bool pipeStdout = false;
  bool pipeStderr = false;
  bool stderrToStdout = false;  // merge stderr into the stdout pipe
  // Descriptors handed to the child: {descriptor in this process, number in the child}.
  std::vector<std::pair<int, int>> inheritedDescriptors;
  // The child is killed (SIGKILL) when the thread that started it ends, the
  // process's end included, and leads a process group of its own: a
  // terminal's signals reach the command alone, and kill() and terminate()
  // signal the whole group. The signal follows the starting thread, so start
  // such children from a long-lived one (the main thread).
  bool dieWithParent = false;
};

struct ExitStatus {
  int exitCode = -1;  // when the child exited
  int signal = 0;     // when a signal ended it
  bool exited() const { return signal == 0 && exitCode >= 0; }
  bool success() const { return signal == 0 && exitCode == 0; }
  std::string description() const;
};

class Subprocess {
 public:
  static Result<Subprocess, SubprocessFailure> spawn(const SubprocessOptions& options);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Kills (SIGKILL) and reaps a child that is still running.
  ~Subprocess();

  pid_t pid() const { return pid_; }
  // Pipe ends in this process (-1 when not piped). Ownership stays here;
  // release*() hands it over.
  int stdinFd() const { return stdin_; }
  int stdoutFd() const { return stdout_; }
  int stderrFd() const { return stderr_; }
  int releaseStdin() { return std::exchange(stdin_, -1); }
  int releaseStdout() { return std::exchange(stdout_, -1); }
  int releaseStderr() { return std::exchange(stderr_, -1); }
  void closeStdin();

  // Non-blocking check; the status once the child has ended.
  std::optional<ExitStatus> poll();
  // Blocks until the child ends.
  ExitStatus wait();
  // Sends `signal`; then `wait()` for the status.
  void kill(int signal);
  // SIGTERM, then SIGKILL after `grace`; reaps and returns the status.
  ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  bool running() const { return pid_ > 0 && !status_; }

 private:
  Subprocess() = default;
  void closeAll();

  // The pid, or the process group (negative) when the child leads one.
  pid_t target() const { return ownGroup_ ? -pid_ : pid_; }

  pid_t pid_ = -1;
  bool ownGroup_ = false;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::optional<ExitStatus> status_;
};

struct SubprocessOutput {
  ExitStatus status;
  bool timedOut = false;  // the child was killed at the time limit
  std::string standardOutput;
  std::string standardError;
};

// Runs a command to completion, feeding `input` to its standard input and
// collecting both outputs. A zero `timeLimit` means none; at the limit the
// child is killed and `timedOut` is set.
Result<SubprocessOutput, SubprocessFailure> runSubprocess(std::vector<std::string> argv, std::string input = {},
                                                          std::chrono::milliseconds timeLimit = {});

}  // namespace halcyte
