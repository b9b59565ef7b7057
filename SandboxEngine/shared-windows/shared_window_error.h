#pragma once

// Failures of the shared-window code and of the session window's release
// wait: the domain "HalcyteSharedWindows" with an integer code and, for some
// codes, a description shown to the user.

#include <exception>
#include <string>

namespace halcyte {

class SharedWindowError : public std::exception {
 public:
  static constexpr const char* domain = "HalcyteSharedWindows";

  // The session's VM was not released in time.
  static constexpr int vmCleanupIncomplete = 12;

  SharedWindowError(int code, std::string description) : code_(code), description_(std::move(description)) {}

  static SharedWindowError cleanupDidNotComplete() { return {vmCleanupIncomplete, "VM cleanup did not complete"}; }

  int code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int code_;
  std::string description_;
};

}  // namespace halcyte
