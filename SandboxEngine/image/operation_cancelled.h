#pragma once

// The error of a long image operation that stopped because its cancellation
// token was cancelled. Callers tell it apart from real failures: a cancelled
// install is neither retried nor followed by the local build.

#include <exception>
#include <string>

namespace halcyte {

class OperationCancelled : public std::exception {
 public:
  std::string description() const { return "The operation was cancelled."; }
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

}  // namespace halcyte
