#pragma once

// Failures of the shared-window code and of the session window's release
// wait: the domain "HalcyteSharedWindows" with an integer code and, for some
// codes, a description shown to the user. The session self-checks use the
// same type with their own domains ("HalcyteLiquidTabs", "HistoryCompletion").
// A code without a description shows a generic line naming domain and code.

#include <exception>
#include <string>

namespace halcyte {

class SharedWindowError : public std::exception {
 public:
  static constexpr const char* domain = "HalcyteSharedWindows";

  // The controller channel: the message is the description, for example
  // "Shared-window controller timed out".
  static constexpr int channelFailure = 1;
  // The guest refused a command: the reply's "error", or
  // "Guest rejected shared-window operation".
  static constexpr int guestRefused = 2;
  // No graphics session, or fewer than two outputs (no description).
  static constexpr int tooFewOutputs = 3;
  // A "list" reply without the "outputs" or "windows" arrays it needs (no description).
  static constexpr int malformedList = 4;
  // An output without an integer "scanout" in range or a text "output", or one
  // index named twice (no description).
  static constexpr int malformedOutput = 5;
  // The graphics session does not offer per-output display (no description).
  static constexpr int noOutputDisplay = 6;
  // "No free display output".
  static constexpr int noFreeOutput = 7;
  // No output session for the index, or a reply without "windowId" (no description).
  static constexpr int noOutputSession = 8;
  // The session cannot own shared windows: no VM, no graphics session, fewer
  // than two outputs or no socket device (no description).
  static constexpr int cannotShare = 9;
  // "rootPixelLimit" missing or not the value sent (no description).
  static constexpr int rootPixelLimitMismatch = 10;
  // "This tab cannot be detached from its source window", or, at the browser
  // stop, "Chromium exit was not observed".
  static constexpr int detachRefused = 11;
  static constexpr int exitNotObserved = 11;
  // "Chromium could not move this tab into a new window", or, at the release
  // wait, "VM cleanup did not complete".
  static constexpr int detachFailed = 12;
  static constexpr int vmCleanupIncomplete = 12;
  // A guest window that cannot be shown ("Chromium window … could not be
  // displayed: …"), or one holding a torn-off tab on another output.
  static constexpr int windowNotDisplayable = 13;

  SharedWindowError(int code, std::string description, std::string errorDomain = domain)
      : code_(code), domain_(std::move(errorDomain)), description_(std::move(description)) {
    if (description_.empty()) {
      description_ = "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
    } else {
      hasDescription_ = true;
    }
  }
  explicit SharedWindowError(int code) : SharedWindowError(code, std::string()) {}

  static SharedWindowError cleanupDidNotComplete() { return {vmCleanupIncomplete, "VM cleanup did not complete"}; }
  static SharedWindowError channel(std::string message) { return {channelFailure, std::move(message)}; }

  int code() const { return code_; }
  const std::string& errorDomain() const { return domain_; }
  // The user-facing text: the description, or the generic line.
  const std::string& description() const { return description_; }
  bool hasDescription() const { return hasDescription_; }
  // Domain, code and text, for the log.
  std::string fullDescription() const { return domain_ + " " + std::to_string(code_) + ": " + description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int code_;
  std::string domain_;
  std::string description_;
  bool hasDescription_ = false;
};

}  // namespace halcyte
