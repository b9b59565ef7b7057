/*
 * Turns an error's case and values into the sentence the user reads, and recognises network
 * failures by type and case. The constructor calls the formatting while the object is still being
 * built, so it may read just the code, the text and the megabyte count.
 */
#include "SandboxEngine/base/sandbox_error.h"

namespace halcyte {

std::string SandboxError::description() const {
  switch (code_) {
    case Code::corruptMetadata:
      return "Base image metadata is corrupt: " + text_;
    case Code::downloadFailed:
      return "Failed to download macOS restore image: " + text_;
    case Code::diskCreationFailed:
      return "Failed to create disk image: " + text_;
    case Code::cloneFailed:
      return "Failed to create ephemeral disk clone: " + text_;
    case Code::vmStartFailed:
      return "Failed to start virtual machine: " + text_;
    case Code::diskFull:
      return "Not enough free disk space at " + text_ + " (" + std::to_string(availableMB_) +
             " MB available). Free up space and try again.";
    case Code::unsupportedHardware:
      return "This computer does not support macOS virtualization. Apple Silicon is required.";
    case Code::baseImageNotFound:
      return "No base image found. Run 'halcyte init' first to create one.";
    case Code::networkFilterFailed:
      return "Couldn't set up networking. Check your network connection and try again.";
    case Code::macPoolExhausted:
      return "Too many browser sessions. Close some windows and try again.";
  }
  // Reached only for a value outside the enumeration, as each case above returns.
  return {};
}

bool SandboxError::isNetworkFailure(const std::exception* error) {
  // dynamic_cast gives null for a null pointer as well as for another exception type, so both end
  // up false.
  auto* sandbox = dynamic_cast<const SandboxError*>(error);
  return sandbox && sandbox->code() == Code::networkFilterFailed;
}

}  // namespace halcyte
