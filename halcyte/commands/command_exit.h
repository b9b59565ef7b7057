#pragma once

// How a subcommand ends the process. A subcommand returns normally (status 0),
// or throws one of these; anything else it throws ends the process with
// status 1 and "Error: <description>" on standard error.

#include <stdexcept>
#include <string>

namespace halcyte {

enum ExitCode : int {
  exitSuccess = 0,
  exitFailure = 1,
  exitUsage = 64,  // the arguments do not parse, or an option value is invalid
};

// The subcommand has printed its own message: status 1, nothing further.
struct CommandFailure : std::exception {
  const char* what() const noexcept override { return "command failed"; }
};

// An option value the subcommand refuses: status 64 with the message and usage.
struct CommandValidationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A condition of the host the subcommand cannot run under ("KVM is not usable
// on this host"): status 1 with "Error: <description>", without the usage,
// since no argument was wrong.
struct HostConditionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace halcyte
