#pragma once

// The alert that asks for the verification code the system password manager
// shows: a text field in an informational alert with "Connect" and
// "Cancel", a sheet on the window when there is one, application-modal
// otherwise. It answers the field's text on "Connect" and none on any other
// ending; the caller trims and judges it. No time limit.

#include <functional>
#include <optional>
#include <string>

#include "BrowserBridges/credentials/window_handle.h"

namespace halcyte {

struct PasswordCodeAlertTexts {
  static constexpr const char* messageText = "Enter iCloud Passwords Code";
  static constexpr const char* informativeText =
      "Open the Passwords app or System Settings \u2192 Passwords to see your verification code.";
  static constexpr const char* connectButton = "Connect";
  static constexpr const char* cancelButton = "Cancel";
  static constexpr const char* placeholder = "000000";
};

class PasswordCodePrompt {
 public:
  using Done = std::function<void(std::optional<std::string> code)>;  // main sequence
  virtual ~PasswordCodePrompt() = default;
  virtual void requestCode(std::optional<WindowHandle> window, Done done) = 0;
};

}  // namespace halcyte
